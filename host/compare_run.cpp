#include "host/compare_run.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "host/call_routines.hpp"
#include "host/ulp.hpp"

namespace morvel::host {

namespace {

constexpr std::size_t chunk_states = 4096;

// Entries of KIN and KOUT beyond a routine's own, and of NIN and NOUT
// beyond the first: positions of a guard, and empty sizes.  A routine
// that reads them finds a guard; one that writes through them hits one.
constexpr std::size_t list_len = 8;
constexpr std::int64_t spare_position = 1; // every frame starts with a guard

// Every element that is not an input or an output holds a NaN whose
// payload names its library and position: a routine that reads one
// returns it, one that writes over one is caught.
double guard(int lib, std::size_t pos) {
  return std::bit_cast<double>(0x7ff4a00000000000u | std::uint64_t(lib) << 32 | pos);
}

std::string input_name(Input q) {
  switch (q) {
  case Input::T: return "T";
  case Input::P: return "P";
  case Input::y: return "y";
  case Input::c: return "c";
  }
  return "?";
}

// The frames of one routine of one library for one chunk: quantities at
// shuffled 1-based positions with one to three guards before, between and
// after them.
struct Frame {
  const RoutineInfo *info = nullptr;
  int lib = 0;
  std::vector<std::int64_t> in_len, out_len; // reserved elements per entry
  std::vector<double> xin, xin_want, yout, yout_want;
  // KIN, KOUT, NIN and NOUT end to end, so that one comparison checks them.
  enum List { KIN, KOUT, NIN, NOUT };
  static constexpr const char *list_names[] = {"KIN", "KOUT", "NIN", "NOUT"};
  std::array<std::int64_t, 4 * list_len> lists{}, lists_want{};
  std::int64_t *list(List l) { return &lists[l * list_len]; }
  std::int64_t *want(List l) { return &lists_want[l * list_len]; }
  const std::int64_t *want(List l) const { return &lists_want[l * list_len]; }
  std::size_t width = 0; // output elements kept per state

  // 1-based starts for quantities of these lengths, and the vector length.
  static std::size_t place(const std::vector<std::int64_t> &len, std::mt19937_64 &rng,
                           std::int64_t *start) {
    std::vector<std::size_t> order(len.size());
    for (std::size_t i = 0; i < order.size(); ++i)
      order[i] = i;
    for (std::size_t i = order.size(); i > 1; --i) // Fisher-Yates, our own
      std::swap(order[i - 1], order[rng() % i]);
    std::int64_t pos = 1 + 1 + static_cast<std::int64_t>(rng() % 3);
    for (std::size_t q : order) {
      start[q] = pos;
      pos += len[q] + 1 + static_cast<std::int64_t>(rng() % 3);
    }
    return static_cast<std::size_t>(pos - 1);
  }

  void lay_out(const RoutineInfo &r, int library, std::int64_t m_reserved,
               std::mt19937_64 &rng) {
    info = &r;
    lib = library;
    in_len.clear();
    out_len.clear();
    for (int j = 0; j < r.n_inputs; ++j)
      in_len.push_back(r.inputs[j] == Input::y ? n_high : 1);
    width = 0;
    for (int k = 0; k < r.n_outputs; ++k) {
      out_len.push_back(r.outputs[k].count ? r.outputs[k].count : m_reserved);
      width += static_cast<std::size_t>(out_len.back());
    }
    for (std::size_t i = 0; i < list_len; ++i) {
      want(KIN)[i] = want(KOUT)[i] = spare_position;
      want(NIN)[i] = want(NOUT)[i] = 0;
    }
    xin_want.resize(place(in_len, rng, want(KIN)));
    yout_want.resize(place(out_len, rng, want(KOUT)));
    for (std::size_t p = 0; p < xin_want.size(); ++p)
      xin_want[p] = guard(lib, p + 1);
    for (std::size_t p = 0; p < yout_want.size(); ++p)
      yout_want[p] = guard(lib, p + 1);
    xin = xin_want, yout = yout_want;
    lists = lists_want;
  }

  // The state's values into XIN; y(5..n) are zeros, the rest of y's room
  // keeps its guards.
  void load(const State &s) {
    for (int j = 0; j < info->n_inputs; ++j) {
      const auto p = static_cast<std::size_t>(want(KIN)[j] - 1);
      switch (info->inputs[j]) {
      case Input::T: xin_want[p] = s.T; break;
      case Input::P: xin_want[p] = s.P; break;
      case Input::c: xin_want[p] = s.c; break;
      case Input::y:
        for (std::int64_t i = 0; i < n_high; ++i)
          xin_want[p + i] = i < 4 ? s.y[i] : i < s.n ? 0.0 : guard(lib, p + i + 1);
        break;
      }
    }
    for (int j = 0; j < info->n_inputs; ++j) {
      const auto p = static_cast<std::size_t>(want(KIN)[j] - 1);
      for (std::int64_t i = 0; i < in_len[j]; ++i)
        xin[p + static_cast<std::size_t>(i)] = xin_want[p + static_cast<std::size_t>(i)];
    }
    want(NIN)[0] = list(NIN)[0] = s.n;
    want(NOUT)[0] = list(NOUT)[0] = s.m;
  }

  std::int64_t length(int k, const State &s) const {
    return info->outputs[k].count ? info->outputs[k].count
                                  : std::clamp<std::int64_t>(s.m, 0, out_len[k]);
  }

  // Takes the outputs into kept, puts the guards back and checks the rest
  // of the frame; what was changed is named in where.
  void collect(const State &s, double *kept, std::string &outside, std::string &inputs) {
    std::size_t off = 0;
    for (int k = 0; k < info->n_outputs; ++k) {
      const auto p = static_cast<std::size_t>(want(KOUT)[k] - 1);
      const auto len = static_cast<std::size_t>(length(k, s));
      for (std::size_t i = 0; i < len; ++i) { // mostly one element: no memcpy
        kept[off + i] = yout[p + i];
        yout[p + i] = yout_want[p + i];
      }
      off += static_cast<std::size_t>(out_len[k]);
    }
    if (std::memcmp(yout.data(), yout_want.data(), yout.size() * sizeof(double)) != 0) {
      outside = describe_yout(s);
      yout = yout_want;
    }
    if (std::memcmp(xin.data(), xin_want.data(), xin.size() * sizeof(double)) != 0) {
      inputs = describe_xin();
      xin = xin_want;
    }
    if (std::memcmp(lists.data(), lists_want.data(), sizeof lists) != 0) {
      std::size_t i = 0;
      while (lists[i] == lists_want[i])
        ++i;
      if (inputs.empty())
        inputs = std::string(list_names[i / list_len]) + "(" +
                 std::to_string(i % list_len + 1) + ")";
      lists = lists_want;
    }
  }

  // The first changed element of YOUT, named by its place among the outputs.
  std::string describe_yout(const State &s) const {
    std::size_t p = 0;
    while (bits(yout[p]) == bits(yout_want[p]))
      ++p;
    const std::int64_t q = static_cast<std::int64_t>(p) + 1;
    std::string text = "YOUT(" + std::to_string(q) + "), ";
    const Output *before = nullptr;
    std::int64_t distance = 0;
    for (int k = 0; k < info->n_outputs; ++k) {
      const std::int64_t first = want(KOUT)[k], end = first + out_len[k];
      if (q >= first && q < end) // room of the zero-filler beyond m
        return text + std::string(info->outputs[k].name) + "(" +
               std::to_string(q - first + 1) + ") beyond m = " + std::to_string(s.m);
      if (end <= q && (!before || q - end + 1 < distance))
        before = &info->outputs[k], distance = q - end + 1;
    }
    if (!before)
      return text + "before the first output";
    return text + (distance == 1 ? std::string("just") : std::to_string(distance)) +
           " after " + std::string(before->name);
  }

  std::string describe_xin() const {
    std::size_t p = 0;
    while (bits(xin[p]) == bits(xin_want[p]))
      ++p;
    const std::int64_t q = static_cast<std::int64_t>(p) + 1;
    std::string text = "XIN(" + std::to_string(q) + "), ";
    std::string before;
    std::int64_t distance = 0;
    for (int j = 0; j < info->n_inputs; ++j) {
      const std::int64_t first = want(KIN)[j], end = first + in_len[j];
      const std::string name = input_name(info->inputs[j]);
      if (q >= first && q < end)
        return text + (in_len[j] == 1 ? name : name + "(" + std::to_string(q - first + 1) + ")");
      if (end <= q && (before.empty() || q - end + 1 < distance))
        before = name, distance = q - end + 1;
    }
    if (before.empty())
      return text + "a guard before the first input";
    return text + "a guard " + (distance == 1 ? std::string("just") : std::to_string(distance)) +
           " after " + before;
  }
};

void note(FrameFault &f, const std::string &where, const State &s, std::uint64_t index) {
  if (f.states++ == 0)
    f.first = s, f.first_index = index, f.where = where;
}

std::vector<OutputStats> output_rows(const loader::Exports &ours, const loader::Exports &other) {
  std::vector<OutputStats> rows;
  for (const RoutineInfo &r : routine_info) {
    if (!ours[r.routine] || !other[r.routine])
      continue;
    for (int k = 0; k < r.n_outputs; ++k) {
      const Output &o = r.outputs[k];
      const std::string name(o.name);
      if (o.count == 0)
        rows.push_back({r.routine, name + "(1..m)"});
      else if (o.count == 1)
        rows.push_back({r.routine, name});
      else
        for (int i = 1; i <= o.count; ++i)
          rows.push_back({r.routine, name + "(" + std::to_string(i) + ")"});
    }
  }
  return rows;
}

} // namespace

bool compare_libraries(const loader::Exports &ours, const loader::Exports &other,
                       StateSource &source, CompareResult &result,
                       const std::function<bool(const Difference &)> &on_difference,
                       const std::function<void(std::uint64_t, std::uint64_t)> &on_progress) {
  const auto start = std::chrono::steady_clock::now();
  result.outputs = output_rows(ours, other);
  // The frames' layouts come from a stream of their own, so that the states
  // of a seed do not depend on them.
  std::mt19937_64 layout_rng(0x6c61796f7574u);
  std::vector<State> states;
  std::vector<StateKind> kinds;
  std::vector<double> kept[2];
  Frame frame[2];
  std::uint64_t first_index = 1; // of the chunk's first state
  bool going = true;

  while (going && source.fill(states, kinds, chunk_states) > 0) {
    const std::size_t count = states.size();
    std::int64_t m_reserved = 0;
    for (const State &s : states)
      m_reserved = std::max(m_reserved, s.m);
    std::size_t row = 0; // the chunk's first row of the routine

    for (const RoutineInfo &r : routine_info) {
      morvel_routine *fn[2] = {ours[r.routine], other[r.routine]};
      if (!fn[0] || !fn[1])
        continue;
      for (int l = 0; l < 2; ++l) {
        Frame &f = frame[l];
        f.lay_out(r, l, m_reserved, layout_rng);
        kept[l].resize(count * f.width);
        LibraryFaults &faults = result.faults[l];
        std::string outside, inputs;
        for (std::size_t i = 0; i < count; ++i) {
          f.load(states[i]);
          fn[l](f.xin.data(), f.list(Frame::NIN), f.yout.data(), f.list(Frame::NOUT),
                f.list(Frame::KIN), f.list(Frame::KOUT), nullptr);
          f.collect(states[i], kept[l].data() + i * f.width, outside, inputs);
          if (!outside.empty()) {
            note(faults.writes_outside[r.routine], outside, states[i], first_index + i);
            outside.clear();
          }
          if (!inputs.empty()) {
            note(faults.changes_inputs[r.routine], inputs, states[i], first_index + i);
            inputs.clear();
          }
        }
      }
      result.calls += 2 * count;

      // Compare, output by output; the zero-filler's elements of a state
      // count as one.
      const std::size_t width = frame[0].width;
      std::size_t off = 0;
      for (int k = 0; k < r.n_outputs; ++k) {
        const int elements = r.outputs[k].count;
        const int rows_k = elements > 1 ? elements : 1;
        for (int e = 0; e < rows_k; ++e) {
          OutputStats &o = result.outputs[row + static_cast<std::size_t>(e)];
          for (std::size_t i = 0; i < count && going; ++i) {
            const State &s = states[i];
            const std::int64_t len = elements ? 1 : frame[0].length(k, s);
            const double *a = kept[0].data() + i * width + off + static_cast<std::size_t>(e);
            const double *b = kept[1].data() + i * width + off + static_cast<std::size_t>(e);
            std::uint64_t ulp = 0;
            std::int64_t at = 0;
            for (std::int64_t x = 0; x < len; ++x) {
              const std::uint64_t u = ulp_distance(a[x], b[x]);
              if (u > ulp)
                ulp = u, at = x;
            }
            ++o.states;
            if (ulp == 0) {
              ++o.equal;
              continue;
            }
            const double rel = relative_difference(a[at], b[at]);
            if (rel > o.max_relative)
              o.max_relative = rel;
            if (ulp > o.max_ulp)
              o.max_ulp = ulp, o.worst = s;
            const std::int64_t element = elements ? e + 1 : at + 1;
            going = on_difference(
                {o, first_index + i, kinds[i], s, element, a[at], b[at], ulp, rel});
          }
        }
        off += static_cast<std::size_t>(frame[0].out_len[static_cast<std::size_t>(k)]);
        row += static_cast<std::size_t>(rows_k);
      }
    }
    first_index += count;
    result.states += count;
    if (on_progress)
      on_progress(result.states, source.total());
  }
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return going;
}

} // namespace morvel::host
