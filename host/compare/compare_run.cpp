#include "host/compare/compare_run.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <type_traits>

#include "host/call_routines.hpp"
#include "host/compare/ulp.hpp"

namespace morvel::host {

namespace {

constexpr std::size_t chunk_states = 4096;

static_assert(std::is_trivially_copyable_v<State>, "states cross the pipe as bytes");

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

// A quantity array handed to a library: its frame at the very end of
// guarded memory, so that an access past the end faults at once; the room
// before the frame holds a poison value, checked after each chunk.
template <class T> struct Room {
  process::GuardedMemory memory;
  T *at = nullptr; // the frame
  std::size_t n = 0;
  T poison{};

  bool lay(std::size_t count, T fill) {
    if (!memory.reserve(std::max<std::size_t>(count, 1) * sizeof(T)))
      return false;
    n = count, poison = fill;
    at = reinterpret_cast<T *>(memory.end()) - n;
    for (T *p = reinterpret_cast<T *>(memory.begin()); p < at; ++p)
      *p = poison;
    return true;
  }
  // The 1-based position of the first changed element before the frame
  // (0 or less), or 1 if there is none; the room is restored.
  std::int64_t check_before() {
    std::int64_t first = 1;
    for (T *p = reinterpret_cast<T *>(memory.begin()); p < at; ++p)
      if (std::memcmp(p, &poison, sizeof(T)) != 0) {
        if (first == 1)
          first = -(at - p) + 1;
        *p = poison;
      }
    return first;
  }
};

// The frames of one routine of one library for one chunk: quantities at
// shuffled 1-based positions with one to three guards before, between and
// after them.
struct Frame {
  const RoutineInfo *info = nullptr;
  int lib = 0;
  std::vector<std::int64_t> in_len, out_len; // reserved elements per entry
  std::vector<double> xin_want, yout_want;
  Room<double> xin_room, yout_room;
  Room<std::int64_t> list_room;
  double *xin = nullptr, *yout = nullptr;
  // KIN, KOUT, NIN and NOUT end to end, so that one comparison checks them.
  enum List { KIN, KOUT, NIN, NOUT };
  static constexpr const char *list_names[] = {"KIN", "KOUT", "NIN", "NOUT"};
  std::int64_t *lists = nullptr;
  std::array<std::int64_t, 4 * list_len> lists_want{};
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
    // One to three guards before the first quantity: the spare entries of
    // KIN and KOUT point at XIN(1) and YOUT(1), never at a quantity.
    std::int64_t pos = 1 + 1 + static_cast<std::int64_t>(rng() % 3);
    for (std::size_t q : order) {
      start[q] = pos;
      pos += len[q] + 1 + static_cast<std::int64_t>(rng() % 3);
    }
    return static_cast<std::size_t>(pos - 1);
  }

  bool lay_out(const RoutineInfo &r, int library, std::int64_t m_reserved,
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
    if (!xin_room.lay(xin_want.size(), guard(lib, 0)) ||
        !yout_room.lay(yout_want.size(), guard(lib, 0)) ||
        !list_room.lay(lists_want.size(), spare_position))
      return false;
    xin = xin_room.at, yout = yout_room.at, lists = list_room.at;
    std::memcpy(xin, xin_want.data(), xin_want.size() * sizeof(double));
    std::memcpy(yout, yout_want.data(), yout_want.size() * sizeof(double));
    std::memcpy(lists, lists_want.data(), sizeof lists_want);
    return true;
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

  void call(morvel_routine *fn) {
    fn(xin, list(NIN), yout, list(NOUT), list(KIN), list(KOUT), nullptr);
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
    if (std::memcmp(yout, yout_want.data(), yout_want.size() * sizeof(double)) != 0) {
      outside = describe_yout(s, first_changed(yout, yout_want.data(), yout_want.size()));
      std::memcpy(yout, yout_want.data(), yout_want.size() * sizeof(double));
    }
    if (std::memcmp(xin, xin_want.data(), xin_want.size() * sizeof(double)) != 0) {
      inputs = describe_xin(first_changed(xin, xin_want.data(), xin_want.size()));
      std::memcpy(xin, xin_want.data(), xin_want.size() * sizeof(double));
    }
    if (std::memcmp(lists, lists_want.data(), sizeof lists_want) != 0) {
      std::size_t i = 0;
      while (lists[i] == lists_want[i])
        ++i;
      if (inputs.empty())
        inputs = std::string(list_names[i / list_len]) + "(" +
                 std::to_string(i % list_len + 1) + ")";
      std::memcpy(lists, lists_want.data(), sizeof lists_want);
    }
  }

  // The room before the frames, checked after a chunk: what was changed
  // there, named as collect names it; both empty if nothing.
  void check_before(const State &s, std::string &outside, std::string &inputs) {
    const std::int64_t y = yout_room.check_before(), x = xin_room.check_before(),
                       l = list_room.check_before();
    if (y < 1)
      outside = describe_yout(s, y);
    if (x < 1)
      inputs = describe_xin(x);
    else if (l < 1)
      inputs = "KIN(" + std::to_string(l) + "), before the position lists";
  }

  static std::int64_t first_changed(const double *now, const double *want, std::size_t n) {
    std::size_t p = 0;
    while (p < n && bits(now[p]) == bits(want[p]))
      ++p;
    return static_cast<std::int64_t>(p) + 1;
  }

  // A changed element of YOUT at 1-based q, named by its place among the
  // outputs.
  std::string describe_yout(const State &s, std::int64_t q) const {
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

  std::string describe_xin(std::int64_t q) const {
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

// What the parent and a worker send each other.  Both sides are this
// program, built once: the structures cross as their bytes.
struct RequestHead {
  std::uint32_t routine; // routine_info's index, or new_states; else the worker ends
  std::uint32_t count;   // states: those that follow new_states, then those called
  std::uint32_t lib;     // 0 ours, 1 the other: the guards' payload
  std::uint32_t pad = 0;
  std::uint64_t layout_seed;
  std::int64_t m_reserved;
};

// A chunk's states, sent once for all its routines.
constexpr std::uint32_t new_states = 0xffffu;

// Where a worker keeps what its parent reads after a fault: the state in
// hand, and the extent of each array a library is handed.
enum Slot : std::size_t { slot_state, slot_xin, slot_yout = slot_xin + 4 };

// The figures of a ChunkFault in a reply, its text after both.
struct FaultHead {
  std::uint64_t states, first, length;
};
static_assert(sizeof(FaultHead) % sizeof(double) == 0);

// One kind of frame fault over a chunk, as the worker reports it.
struct ChunkFault {
  std::uint64_t states = 0, first = 0; // first: 0-based within the chunk
  std::string where;
  void mark(std::size_t i, std::vector<char> &seen, std::string &&what) {
    if (!seen[i])
      seen[i] = 1, ++states;
    if (where.empty() || i < first)
      first = i, where = std::move(what);
  }
};

bool send_string(process::WorkerEnd &end, const std::string &text) {
  const auto n = static_cast<std::uint32_t>(text.size());
  return end.write(&n, sizeof n) && end.write(text.data(), n);
}

void publish(process::WorkerShared &shared, std::size_t slot, const process::GuardedMemory &m,
             const void *frame) {
  shared.user[slot].store(m.low());
  shared.user[slot + 1].store(reinterpret_cast<std::uintptr_t>(frame));
  shared.user[slot + 2].store(reinterpret_cast<std::uintptr_t>(m.end()));
  shared.user[slot + 3].store(m.high());
}

std::vector<OutputStats> output_rows(const Libraries &libs) {
  std::vector<OutputStats> rows;
  for (const RoutineInfo &r : routine_info) {
    if (!libs.has[0][r.routine] || !libs.has[1][r.routine])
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

// A fault address that lies in one of the arrays a library was handed, or
// in the inaccessible pages around it, named by its 1-based position.
std::string fault_place(const process::WorkerShared &shared) {
  const std::uint64_t a = shared.fault_address.load();
  if (a == 0)
    return {};
  for (std::size_t slot : {slot_xin, slot_yout}) {
    const std::uint64_t low = shared.user[slot].load(), frame = shared.user[slot + 1].load(),
                        end = shared.user[slot + 2].load(), high = shared.user[slot + 3].load();
    if (a < low || a >= high)
      continue;
    // Position 1 is the frame's first double; the doubles before it are 0,
    // -1, ...: the offset in doubles rounded down, whichever side it lies.
    const std::int64_t bytes = static_cast<std::int64_t>(a) - static_cast<std::int64_t>(frame);
    const auto size = static_cast<std::int64_t>(sizeof(double));
    const std::int64_t q = (bytes >= 0 ? bytes / size : -((-bytes + size - 1) / size)) + 1;
    const std::string name = slot == slot_xin ? "XIN" : "YOUT";
    return name + "(" + std::to_string(q) + ")" +
           (a >= end ? ", past the end of its frame" : a < frame ? ", before its frame" : "");
  }
  return {};
}

// How a worker stopped: its ending and, for a call in hand, the state.
void stopped_how(process::Worker &w, process::Worker::Got got, double limit, Stopped &s,
                 const std::vector<State> *states, std::uint64_t first_index) {
  const process::Ending e = w.wait();
  s.how = got == process::Worker::Got::hung ? Stopped::hung
          : e.kind == process::Ending::exited ? Stopped::ended
                                               : Stopped::crashed;
  s.ending = s.how == Stopped::hung ? shortest(limit) + " s" : e.text();
  const process::WorkerShared &shared = w.shared();
  s.in_call = shared.busy.load() != 0;
  if (s.in_call && states) {
    const auto i = static_cast<std::size_t>(shared.user[slot_state].load());
    if (i < states->size())
      s.state = (*states)[i], s.index = first_index + i;
    else
      s.in_call = false;
  }
  if (s.how == Stopped::crashed)
    s.where = fault_place(shared);
}

// Loads the library while the parent watches (a load that hangs or ends
// the process is the library's), then tells it what came of it: whether
// it loaded, which of the seven it exports, the file they are in and the
// loader's error.  false if the parent is gone.
bool load_and_tell(process::WorkerEnd &end, const std::string &path, loader::Library &lib,
                   loader::Exports &exports, bool &loaded) {
  end.shared->busy.store(1);
  loaded = lib.open(path);
  end.shared->busy.store(0);
  std::uint8_t has = 0;
  std::string file;
  if (loaded) {
    loader::resolve(lib, exports);
    for (const RoutineInfo &r : routine_info)
      if (exports[r.routine]) {
        has |= static_cast<std::uint8_t>(1u << r.routine);
        if (file.empty())
          file = process::module_file(reinterpret_cast<const void *>(exports[r.routine]));
      }
  }
  const std::uint8_t ok = loaded ? 1 : 0;
  return end.write(&ok, 1) && end.write(&has, 1) && send_string(end, lib.error()) &&
         send_string(end, file);
}

// One routine over a chunk's states in a laid-out frame: each state's
// outputs kept, and the two faults (writes outside the outputs, changed
// inputs) marked on the first state that shows each.
class ChunkCalls {
public:
  ChunkCalls(process::WorkerShared &shared, Frame &frame, std::vector<State> &states,
             morvel_routine *fn, std::vector<char> (&seen)[2])
      : shared_(shared), frame_(frame), states_(states), fn_(fn), seen_(seen) {
    for (auto &v : seen_)
      v.assign(states_.size(), 0);
  }

  // Every state's call in turn, its outputs into kept.
  void each_state(std::vector<double> &kept) {
    kept.assign(states_.size() * frame_.width, 0.0);
    for (std::size_t i = 0; i < states_.size(); ++i) {
      call(i);
      frame_.collect(states_[i], kept.data() + i * frame_.width, outside_, inputs_);
      mark(i);
    }
  }

  // The room before the frames, after the chunk: if anything there
  // changed, the chunk again, state by state, to find where.
  void find_writes_before() {
    frame_.check_before(states_[0], outside_, inputs_);
    if (outside_.empty() && inputs_.empty())
      return;
    outside_.clear(), inputs_.clear();
    std::vector<double> scratch(frame_.width);
    std::string ignored[2];
    for (std::size_t i = 0; i < states_.size(); ++i) {
      call(i);
      frame_.collect(states_[i], scratch.data(), ignored[0], ignored[1]);
      ignored[0].clear(), ignored[1].clear();
      frame_.check_before(states_[i], outside_, inputs_);
      mark(i);
    }
  }

  const ChunkFault (&faults() const)[2] { return fault_; }

private:
  // One state's call, seen by the parent: which state, and that a call
  // is under way (a hang or a crash is then the library's, on it).
  void call(std::size_t i) {
    frame_.load(states_[i]);
    shared_.user[slot_state].store(i, std::memory_order_relaxed);
    shared_.steps.fetch_add(1, std::memory_order_relaxed);
    shared_.busy.store(1, std::memory_order_relaxed);
    frame_.call(fn_);
    shared_.busy.store(0, std::memory_order_relaxed);
  }
  void mark(std::size_t i) {
    if (!outside_.empty())
      fault_[0].mark(i, seen_[0], std::move(outside_));
    if (!inputs_.empty())
      fault_[1].mark(i, seen_[1], std::move(inputs_));
    outside_.clear(), inputs_.clear();
  }

  process::WorkerShared &shared_;
  Frame &frame_;
  std::vector<State> &states_;
  morvel_routine *fn_;
  std::vector<char> (&seen_)[2];
  ChunkFault fault_[2]; // writes outside the outputs, changed inputs
  std::string outside_, inputs_;
};

// The outputs and the two faults' figures in one write, their texts after.
// false if the parent is gone.
bool send_chunk(process::WorkerEnd &end, std::vector<double> &kept,
                const ChunkFault (&fault)[2]) {
  for (const ChunkFault &f : fault) {
    const FaultHead h{f.states, f.first, f.where.size()};
    const auto *p = reinterpret_cast<const double *>(&h);
    kept.insert(kept.end(), p, p + sizeof h / sizeof(double));
  }
  const std::string texts = fault[0].where + fault[1].where;
  return end.write(kept.data(), kept.size() * sizeof(double)) &&
         end.write(texts.data(), texts.size());
}

} // namespace

int serve_library(process::WorkerEnd &end, const std::string &path) {
  loader::Library lib;
  loader::Exports exports;
  bool loaded = false;
  if (!load_and_tell(end, path, lib, exports, loaded))
    return 1;
  if (!loaded)
    return 0;

  Frame frame;
  std::vector<State> states;
  std::vector<double> kept;
  std::vector<char> seen[2];
  for (;;) {
    RequestHead head;
    if (!end.read(&head, sizeof head))
      return 0;
    if (head.routine == new_states) {
      states.resize(head.count);
      if (!end.read(states.data(), head.count * sizeof(State)))
        return 0;
      continue;
    }
    if (head.routine >= routine_info.size() || head.count != states.size())
      return 0;
    const RoutineInfo &r = routine_info[head.routine];
    morvel_routine *fn = exports[r.routine];
    std::mt19937_64 rng(head.layout_seed);
    if (!fn || !frame.lay_out(r, static_cast<int>(head.lib), head.m_reserved, rng))
      return 3;
    publish(*end.shared, slot_xin, frame.xin_room.memory, frame.xin);
    publish(*end.shared, slot_yout, frame.yout_room.memory, frame.yout);
    ChunkCalls chunk(*end.shared, frame, states, fn, seen);
    chunk.each_state(kept);
    chunk.find_writes_before();
    if (!send_chunk(end, kept, chunk.faults()))
      return 1;
  }
}

namespace {

bool read_string(process::Worker &w, std::string &text, double limit,
                 process::Worker::Got &got) {
  std::uint32_t n = 0;
  got = w.read(&n, sizeof n, limit);
  if (got != process::Worker::Got::all)
    return false;
  text.resize(n);
  got = n ? w.read(text.data(), n, limit) : process::Worker::Got::all;
  return got == process::Worker::Got::all;
}

} // namespace

bool open_libraries(const std::string path[2], Libraries &libs, const WorkerArgs &args,
                    std::string &error, int &which, Stopped &stopped) {
  for (int l = 0; l < 2; ++l) {
    which = l;
    const std::string p = path[l];
    auto body = [p](process::WorkerEnd &end) { return serve_library(end, p); };
    auto arguments = [&args, p](const std::string &pipes) { return args(p, pipes); };
    if (!libs.worker[l].start(body, arguments, error))
      return false;
  }
  for (int l = 0; l < 2; ++l) {
    which = l;
    process::Worker &w = libs.worker[l];
    std::uint8_t ok = 0, has = 0;
    std::string why;
    auto got = w.read(&ok, 1, libs.limit);
    if (got == process::Worker::Got::all)
      got = w.read(&has, 1, libs.limit);
    if (got == process::Worker::Got::all)
      read_string(w, why, libs.limit, got) && read_string(w, libs.file[l], libs.limit, got);
    if (got != process::Worker::Got::all) {
      stopped.loading = true;
      stopped_how(w, got, libs.limit, stopped, nullptr, 0);
      return false;
    }
    if (!ok) {
      error = loader::load_failure(path[l], why);
      return false;
    }
    for (const RoutineInfo &r : routine_info)
      libs.has[l][r.routine] = (has >> r.routine & 1u) != 0;
  }
  return true;
}

namespace {

using Got = process::Worker::Got;

// One chunk of states, as both libraries are called on it.
struct Chunk {
  std::vector<State> states;
  std::vector<StateKind> kinds;
  std::uint64_t first_index = 1; // of its first state, 1-based
  std::int64_t m_reserved = 0;   // the zero-filler's room: the chunk's largest m
};

// Where a routine's outputs lie in a state's row of a reply: each output's
// length, and the row's.
struct OutputRow {
  std::vector<std::size_t> length;
  std::size_t width = 0;
  OutputRow(const RoutineInfo &r, std::int64_t m_reserved) {
    for (int k = 0; k < r.n_outputs; ++k) {
      length.push_back(r.outputs[k].count ? static_cast<std::size_t>(r.outputs[k].count)
                                          : static_cast<std::size_t>(m_reserved));
      width += length.back();
    }
  }
};

bool both_have(const Libraries &libs, const RoutineInfo &r) {
  return libs.has[0][r.routine] && libs.has[1][r.routine];
}

// The chunk's states to both workers, once for all its routines; a worker
// that is gone fails the write, and its reply tells how it went.
void send_states(Libraries &libs, const Chunk &chunk) {
  const auto count = static_cast<std::uint32_t>(chunk.states.size());
  for (process::Worker &w : libs.worker) {
    const RequestHead head{new_states, count, 0, 0, 0, 0};
    if (w.write(&head, sizeof head))
      w.write(chunk.states.data(), count * sizeof(State));
  }
}

// The frame faults of one reply added to the run's: the first state of
// each kind as the chunk's, the texts after the figures.
void add_faults(const FaultHead (&h)[2], const std::string &where, const Chunk &chunk,
                loader::Routine routine, LibraryFaults &faults) {
  FrameFault *f[2] = {&faults.writes_outside[routine], &faults.changes_inputs[routine]};
  for (int k = 0; k < 2; ++k)
    if (h[k].states > 0 && h[k].first < chunk.states.size()) {
      if (f[k]->states == 0)
        f[k]->first = chunk.states[h[k].first], f[k]->first_index = chunk.first_index + h[k].first,
        f[k]->where = where.substr(k == 0 ? 0 : h[0].length, h[k].length);
      f[k]->states += h[k].states;
    }
}

// Both workers call routine r on the chunk at once, each in frames laid
// out from its own seed; kept[l] gets library l's outputs, a row of
// row.width per state.  False with result.stopped set when a worker
// stopped answering.
bool call_both(Libraries &libs, const RoutineInfo &r, const Chunk &chunk, const OutputRow &row,
               std::mt19937_64 &layout_rng, std::vector<double> (&kept)[2],
               CompareResult &result) {
  const std::size_t count = chunk.states.size();
  for (int l = 0; l < 2; ++l) {
    const RequestHead head{static_cast<std::uint32_t>(r.routine),
                           static_cast<std::uint32_t>(count),
                           static_cast<std::uint32_t>(l),
                           0,
                           layout_rng(),
                           chunk.m_reserved};
    libs.worker[l].write(&head, sizeof head);
  }
  for (int l = 0; l < 2; ++l) {
    process::Worker &w = libs.worker[l];
    const std::size_t heads = 2 * sizeof(FaultHead) / sizeof(double);
    kept[l].resize(count * row.width + heads);
    Got got = w.read(kept[l].data(), kept[l].size() * sizeof(double), libs.limit);
    FaultHead h[2]{};
    std::memcpy(h, kept[l].data() + count * row.width, sizeof h);
    std::string where(got == Got::all ? h[0].length + h[1].length : 0, '\0');
    if (!where.empty())
      got = w.read(where.data(), where.size(), libs.limit);
    if (got != Got::all) {
      result.stopped_library = l;
      result.stopped.routine = r.routine;
      stopped_how(w, got, libs.limit, result.stopped, &chunk.states, chunk.first_index);
      return false;
    }
    add_faults(h, where, chunk, r.routine, result.faults[l]);
  }
  return true;
}

// The two libraries' outputs of routine r compared state by state, into
// the rows from first on: a fixed-size output's elements a row each, the
// zero-filler's elements of a state as one.  on_difference sees each
// differing state; false when it asked to stop.
bool compare_outputs(const RoutineInfo &r, const Chunk &chunk, const OutputRow &row,
                     const std::vector<double> (&kept)[2], std::size_t first,
                     CompareResult &result,
                     const std::function<bool(const Difference &)> &on_difference) {
  std::size_t off = 0;
  for (int k = 0; k < r.n_outputs; ++k) {
    const int elements = r.outputs[k].count;
    const int rows_k = elements > 1 ? elements : 1;
    for (int e = 0; e < rows_k; ++e) {
      OutputStats &o = result.outputs[first + static_cast<std::size_t>(e)];
      for (std::size_t i = 0; i < chunk.states.size(); ++i) {
        const State &s = chunk.states[i];
        const std::int64_t len = elements ? 1 : std::clamp<std::int64_t>(s.m, 0, chunk.m_reserved);
        const double *a = kept[0].data() + i * row.width + off + static_cast<std::size_t>(e);
        const double *b = kept[1].data() + i * row.width + off + static_cast<std::size_t>(e);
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
        if (!on_difference(
                {o, chunk.first_index + i, chunk.kinds[i], s, element, a[at], b[at], ulp, rel}))
          return false;
      }
    }
    off += row.length[static_cast<std::size_t>(k)];
    first += static_cast<std::size_t>(rows_k);
  }
  return true;
}

// The rows of result.outputs that routine r's outputs take.
std::size_t rows_of(const RoutineInfo &r) {
  std::size_t n = 0;
  for (int k = 0; k < r.n_outputs; ++k)
    n += r.outputs[k].count > 1 ? static_cast<std::size_t>(r.outputs[k].count) : 1;
  return n;
}

} // namespace

bool compare_libraries(Libraries &libs, StateSource &source, CompareResult &result,
                       const std::function<bool(const Difference &)> &on_difference,
                       const std::function<bool(std::uint64_t, std::uint64_t)> &on_progress) {
  const auto start = std::chrono::steady_clock::now();
  const auto finish = [&](bool completed) {
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return completed;
  };
  result.outputs = output_rows(libs);
  // The frames' layouts come from a stream of their own, so that the states
  // of a seed do not depend on them.
  std::mt19937_64 layout_rng(0x6c61796f7574u);
  std::vector<double> kept[2];
  Chunk chunk;
  while (source.fill(chunk.states, chunk.kinds, chunk_states) > 0) {
    chunk.m_reserved = 0;
    for (const State &s : chunk.states)
      chunk.m_reserved = std::max(chunk.m_reserved, s.m);
    send_states(libs, chunk);
    std::size_t first_row = 0;
    for (const RoutineInfo &r : routine_info) {
      if (!both_have(libs, r))
        continue;
      const OutputRow row(r, chunk.m_reserved);
      if (!call_both(libs, r, chunk, row, layout_rng, kept, result))
        return finish(false);
      result.calls += 2 * chunk.states.size();
      if (!compare_outputs(r, chunk, row, kept, first_row, result, on_difference))
        return finish(false);
      first_row += rows_of(r);
    }
    chunk.first_index += chunk.states.size();
    result.states += chunk.states.size();
    if (on_progress && !on_progress(result.states, source.total()))
      return finish(false);
  }
  return finish(true);
}

} // namespace morvel::host
