#include "reactor/study.hpp"

#include "reactor/columns.hpp"
#include "text/decimal.hpp"
#include "text/numbers.hpp"
#include "text/split.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>

namespace morvel::reactor::study {

namespace draws {

// The generator of the design's draws: xoshiro256** seeded through
// splitmix64 (Blackman and Vigna), identical on every system.
class Xoshiro {
public:
  explicit Xoshiro(std::uint64_t seed) {
    for (std::uint64_t &w : s_) {
      seed += 0x9e3779b97f4a7c15u;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
      w = z ^ (z >> 31);
    }
  }
  std::uint64_t next() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // Uniform in [0, 1): the top 53 bits as a fraction, exact in a double.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Uniform in 0 .. bound - 1, by rejection: no bias.
  std::uint64_t below(std::uint64_t bound) {
    const std::uint64_t limit = -bound % bound; // 2^64 mod bound
    for (;;) {
      const std::uint64_t x = next();
      if (x >= limit)
        return x % bound;
    }
  }

private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t s_[4];
};

} // namespace draws

using draws::Xoshiro;

namespace {

using text::parse_number;
using text::split;

bool number(std::string_view s, double &v) { return text::parse_number(s, v); }

std::string field_names() {
  std::string names;
  for (const Field &f : fields())
    names += (names.empty() ? "" : ", ") + f.name();
  return names;
}

std::string text_of(double v) { return text::shortest(v); }

// Edge k of n strata of [a, b], the ends exact.
double edge(double a, double b, std::size_t k, std::size_t n) {
  if (k == 0)
    return a;
  if (k == n)
    return b;
  return a + (b - a) * static_cast<double>(k) / static_cast<double>(n);
}

// The point offset u into stratum m of n of [a, b], the far edge open
// (it belongs to the next stratum, or ends the range).
double in_stratum(double a, double b, std::size_t m, std::size_t n, double u) {
  const double lo = edge(a, b, m, n), hi = edge(a, b, m + 1, n);
  const double y = std::clamp(lo + (hi - lo) * u, std::min(lo, hi), std::max(lo, hi));
  return y == hi && hi != lo ? std::nextafter(hi, lo) : y;
}

} // namespace

double Vary::value(std::size_t m) const {
  if (listed)
    return values[m];
  if (m == 0)
    return low;
  if (m + 1 == count)
    return high;
  const double share = static_cast<double>(m) / static_cast<double>(count - 1);
  if (log) {
    const double a = std::log(low), b = std::log(high);
    return std::exp(a + (b - a) * share);
  }
  return low + (high - low) * share;
}

namespace {

Refusal refused(Refusal::Item item, std::size_t index, std::string text, std::string why,
                std::optional<Refusal::Item> with = {}, std::string after = {}) {
  return Refusal{item, index, std::move(text), std::move(why), with, std::move(after)};
}

// Why x is no value of v's field where the field takes whole numbers.
std::string whole_fault(const Vary &v, double x) {
  if (!v.field->whole || x == std::floor(x))
    return "";
  return v.field->name() + " takes whole numbers, and this gives " + text_of(x) +
         (v.listed ? std::string()
                   : "; choose the ends and the count so that the step is whole, or list the "
                     "values");
}

} // namespace

bool parse_vary(std::string_view text, Vary &out, Refusal &refusal) {
  out = Vary{};
  out.text = std::string(text);
  auto refuse = [&](std::string why) {
    refusal = refused(Refusal::Item::vary, 0, out.text, std::move(why));
    return false;
  };
  const std::size_t eq = text.find('=');
  const std::string_view name = text.substr(0, eq);
  const std::size_t dot = name.find('.');
  out.field = dot == name.npos ? nullptr : find_field(name.substr(0, dot), name.substr(dot + 1));
  if (!out.field)
    return refuse((name.empty() ? std::string("no field named")
                                : "'" + std::string(name) + "' is not a numeric case field") +
                  "; the fields are " + field_names());
  if (eq == text.npos || eq + 1 == text.size())
    return refuse("give the values as " + std::string(name) + "=A:B:N, " + std::string(name) +
                  "=A:B:N:log or " + std::string(name) + "=v1,v2,...");
  const std::string_view given = text.substr(eq + 1);
  if (given.find(':') == given.npos) {
    out.listed = true;
    for (std::string_view part : split(given, ',')) {
      double v;
      if (!number(part, v))
        return refuse("'" + std::string(part) + "' is not a finite number");
      if (std::string why = whole_fault(out, v); !why.empty())
        return refuse(std::move(why));
      out.values.push_back(v);
    }
    return true;
  }
  const std::vector<std::string_view> parts = split(given, ':');
  if (parts.size() < 3 || parts.size() > 4 || (parts.size() == 4 && parts[3] != "log"))
    return refuse("a range is A:B:N or A:B:N:log");
  double n;
  if (!number(parts[0], out.low) || !number(parts[1], out.high))
    return refuse("'" + std::string(number(parts[0], n) ? parts[1] : parts[0]) +
                  "' is not a finite number");
  if (!number(parts[2], n) || n != std::floor(n) || n < 2 || n > 1e9)
    return refuse("the count N = '" + std::string(parts[2]) +
                  "' must be a whole number from 2 to 1000000000");
  out.count = static_cast<std::size_t>(n);
  out.log = parts.size() == 4;
  if (out.log && !(out.low > 0 && out.high > 0))
    return refuse("a :log range needs both ends above zero");
  return true;
}

// The strata of a Latin hypercube: per field the shuffle of the n strata
// and the states of the draws of the offsets inside them, every 256th.
struct Design::Strata {
  static constexpr std::size_t mark_every = 256;
  std::size_t n = 0;
  std::vector<Vary> ranges;
  std::vector<std::vector<std::uint32_t>> stratum; // [field][point]
  std::vector<std::vector<Xoshiro>> marks;         // [field][point / mark_every]

  Strata(std::size_t n, std::size_t k, std::uint64_t seed) : n(n), stratum(k), marks(k) {
    Xoshiro rng(seed);
    for (std::size_t j = 0; j < k; ++j) {
      std::vector<std::uint32_t> &s = stratum[j];
      s.resize(n);
      for (std::size_t m = 0; m < n; ++m)
        s[m] = static_cast<std::uint32_t>(m);
      // Fisher-Yates, from the top.
      for (std::size_t m = n; m > 1; --m)
        std::swap(s[m - 1], s[rng.below(m)]);
      // One draw a point for its offset: keep where each run of them starts.
      marks[j].reserve(n / mark_every + 1);
      for (std::size_t i = 0; i < n; ++i) {
        if (i % mark_every == 0)
          marks[j].push_back(rng);
        rng.next();
      }
    }
  }
  // Point i's offset inside its stratum of field j, in [0, 1).
  double offset(std::size_t i, std::size_t j) const {
    Xoshiro rng = marks[j][i / mark_every];
    for (std::size_t r = i % mark_every; r > 0; --r)
      rng.next();
    return rng.uniform();
  }
};

namespace {

// Point u into stratum m of n of the range v, as latin_hypercube describes.
double hypercube_value(const Vary &v, std::size_t m, std::size_t n, double u) {
  double y;
  if (v.log) {
    // Evenly in the logarithm, the strata's edges then mapped back and
    // the point kept inside them.
    const double a = std::log(v.low), b = std::log(v.high);
    const double lo = m == 0 ? v.low : std::exp(edge(a, b, m, n));
    const double hi = m + 1 == n ? v.high : std::exp(edge(a, b, m + 1, n));
    y = std::clamp(std::exp(in_stratum(a, b, m, n, u)), std::min(lo, hi), std::max(lo, hi));
    if (y == hi && hi != lo)
      y = std::nextafter(hi, lo);
  } else {
    y = in_stratum(v.low, v.high, m, n, u);
  }
  return v.field->whole ? std::floor(y + 0.5) : y;
}

// The points of a Latin hypercube in order, each field's draws followed
// from its first state: the whole design in one pass, no draw repeated.
class HypercubeWalk {
public:
  explicit HypercubeWalk(const Design::Strata &s) : s_(s) {
    for (const std::vector<Xoshiro> &m : s.marks)
      rng_.push_back(m.front());
  }
  // Point i's value of field j, i taken in order from 0 for each j.
  double value(std::size_t i, std::size_t j) {
    return hypercube_value(s_.ranges[j], s_.stratum[j][i], s_.n, rng_[j].uniform());
  }

private:
  const Design::Strata &s_;
  std::vector<Xoshiro> rng_;
};

} // namespace

double Design::value(std::size_t i, std::size_t j) const {
  if (listed_)
    return (*listed_)[i * fields.size() + j];
  if (strata_)
    return hypercube_value(strata_->ranges[j], strata_->stratum[j][i], strata_->n,
                           strata_->offset(i, j));
  std::size_t stride = 1;
  for (std::size_t a = axes_.size(); --a > j;)
    stride *= axes_[a].size();
  return axes_[j].value(i / stride % axes_[j].size());
}

std::vector<double> Design::point(std::size_t i) const {
  std::vector<double> p(fields.size());
  if (strata_ || listed_) {
    for (std::size_t j = 0; j < p.size(); ++j)
      p[j] = value(i, j);
    return p;
  }
  std::size_t rest = i;
  for (std::size_t j = axes_.size(); j-- > 0;) {
    const std::size_t m = axes_[j].size();
    p[j] = axes_[j].value(rest % m);
    rest /= m;
  }
  return p;
}

Design listed_design(std::vector<const Field *> fields, std::vector<std::string> texts,
                     std::vector<double> values) {
  Design d;
  d.fields = std::move(fields);
  d.texts = std::move(texts);
  d.count = d.fields.empty() ? 0 : values.size() / d.fields.size();
  d.listed_ = std::make_shared<const std::vector<double>>(std::move(values));
  return d;
}

bool grid(const std::vector<Vary> &vary, Design &out, Refusal &refusal) {
  out = Design{};
  double total = 1;
  for (const Vary &v : vary) {
    out.fields.push_back(v.field);
    out.texts.push_back(v.text);
    total *= static_cast<double>(v.size());
  }
  if (total > static_cast<double>(max_grid_cases)) {
    refusal = refused(Refusal::Item::vary, 0, "",
                      "the grid has " + text_of(total) + " cases, more than " +
                          std::to_string(max_grid_cases));
    return false;
  }
  // A whole-number field takes only whole values: its values are few (its
  // range is) unless they are refused, which ends the loop early.
  for (std::size_t j = 0; j < vary.size(); ++j) {
    const Vary &v = vary[j];
    if (v.listed || !v.field->whole)
      continue;
    for (std::size_t m = 0; m < v.count; ++m)
      if (std::string why = whole_fault(v, v.value(m)); !why.empty()) {
        refusal = refused(Refusal::Item::vary, j, v.text, std::move(why));
        return false;
      }
  }
  out.count = vary.empty() ? 0 : static_cast<std::size_t>(total);
  out.axes_ = vary;
  return true;
}

std::vector<double> unit_hypercube(std::size_t n, std::size_t k, std::uint64_t seed) {
  const Design::Strata s(n, k, seed);
  std::vector<double> u(n * k);
  for (std::size_t j = 0; j < k; ++j) {
    Xoshiro rng = s.marks[j].empty() ? Xoshiro(seed) : s.marks[j].front();
    for (std::size_t i = 0; i < n; ++i)
      u[i * k + j] = in_stratum(0, 1, s.stratum[j][i], n, rng.uniform());
  }
  return u;
}

bool latin_hypercube(const std::vector<Vary> &vary, std::size_t n, std::uint64_t seed,
                     Design &out, Refusal &refusal) {
  out = Design{};
  for (std::size_t j = 0; j < vary.size(); ++j) {
    const Vary &v = vary[j];
    if (v.listed) {
      refusal = refused(Refusal::Item::vary, j, v.text, "", Refusal::Item::sample,
                        " lhs draws over a range A:B:N, not a list (N is not used)");
      return false;
    }
    out.fields.push_back(v.field);
    out.texts.push_back(v.text);
  }
  if (n == 0 || n > max_sample_points) {
    refusal = refused(Refusal::Item::sample, 0, "lhs:" + std::to_string(n),
                      "the number of points must be from 1 to " +
                          std::to_string(max_sample_points));
    return false;
  }
  auto strata = std::make_shared<Design::Strata>(n, vary.size(), seed);
  strata->ranges = vary;
  out.count = n;
  out.strata_ = std::move(strata);
  return true;
}

Case case_at(const Case &base, const Design &d, std::size_t i) {
  Case c = base;
  const std::vector<double> p = d.point(i);
  for (std::size_t j = 0; j < d.fields.size(); ++j)
    d.fields[j]->set(c, p[j]);
  return c;
}

void add_times(Case &c, std::span<const double> at) {
  for (double t : at)
    if (std::find(c.times.begin(), c.times.end(), t) == c.times.end())
      c.times.insert(std::upper_bound(c.times.begin(), c.times.end(), t), t);
}

namespace {

// A design's case named as its varied values.
std::string values_text(const Design &d, const std::vector<double> &p) {
  std::string values;
  for (std::size_t j = 0; j < d.fields.size(); ++j)
    values += (j ? ", " : "") + d.fields[j]->name() + " = " + text_of(p[j]);
  return values;
}

// The checks of a case and who is named for a fault: a varied field by its
// option, anything else (the feed's sum, a field left as the base has it)
// by the case.
bool check_named(const Design &d, const Case &c, std::size_t i, const std::vector<double> &p,
                 Refusal &refusal) {
  std::string why;
  const Field *at = nullptr;
  if (check_case(c, why, &at))
    return true;
  for (std::size_t j = 0; j < d.fields.size(); ++j)
    if (d.fields[j] == at) {
      refusal = refused(Refusal::Item::vary, j, d.texts[j], why);
      return false;
    }
  refusal = refused(Refusal::Item::design_case, i, values_text(d, p), why);
  return false;
}

// The order in which check_case takes the fields: the feed, the rest but
// the solver's, the solver's.
int check_rank(const Field &f) { return f.section == "feed" ? 0 : f.section == "solver" ? 2 : 1; }

} // namespace

bool check_design(const Case &base, const Design &d, Refusal &refusal) {
  const std::size_t k = d.fields.size();
  if (d.count == 0)
    return true;
  if (d.listed_) { // few points, each checked
    for (std::size_t i = 0; i < d.count; ++i) {
      std::string why;
      if (!check_case(case_at(base, d, i), why)) {
        refusal = refused(Refusal::Item::design_case, i, "", why);
        return false;
      }
    }
    return true;
  }
  // The case the coupled checks are taken on: each varied flow at its least
  // value (the feed's sum is least there, and the flows' tolerance bounded
  // tightest), each other varied field at its first.  A grid's is one of
  // its cases; a hypercube's may be none of its points.
  Case least = base;
  least.keep_profiles = false; // a study keeps none
  std::vector<std::size_t> where(k, 0); // a grid's: its position on each axis
  std::vector<double> least_value(k);
  for (std::size_t j = 0; j < k; ++j) {
    const bool feed = d.fields[j]->section == "feed";
    least_value[j] = d.value(0, j);
    if (d.strata_ && feed) {
      HypercubeWalk walk(*d.strata_);
      for (std::size_t i = 0; i < d.count; ++i)
        least_value[j] = std::min(least_value[j], walk.value(i, j));
    } else if (feed) {
      const Vary &v = d.axes_[j];
      for (std::size_t m = 1; m < v.size(); ++m)
        if (v.value(m) < least_value[j]) {
          least_value[j] = v.value(m);
          where[j] = m;
        }
    }
    if (feed)
      d.fields[j]->set(least, least_value[j]);
  }
  // A fault of the coupled checks: named by the hypercube's first point
  // that fails (none may), or by the grid's case least.
  auto refuse_coupled = [&]() {
    if (d.strata_) {
      HypercubeWalk walk(*d.strata_);
      std::vector<double> p(k);
      for (std::size_t i = 0; i < d.count; ++i) {
        Case c = base;
        c.keep_profiles = false;
        for (std::size_t j = 0; j < k; ++j) {
          p[j] = walk.value(i, j);
          d.fields[j]->set(c, p[j]);
        }
        if (!check_named(d, c, i, p, refusal))
          return false;
      }
      return true;
    }
    std::size_t i = 0;
    for (std::size_t j = 0; j < k; ++j)
      i = i * d.axes_[j].size() + where[j];
    Case c = case_at(base, d, i);
    c.keep_profiles = false;
    return check_named(d, c, i, d.point(i), refusal);
  };

  // Each varied field on each of its values, in the order check_case takes
  // them, the others as in least: for a field whose check stands alone,
  // that is its check in every case.  A range's values run from one end to
  // the other, so that its ends, and the values next to a zero end (a field
  // may be zero or at least some least_nonzero), decide for all; its first
  // value at fault is then looked for.
  std::vector<std::size_t> order(k);
  for (std::size_t j = 0; j < k; ++j)
    order[j] = j;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return check_rank(*d.fields[a]) < check_rank(*d.fields[b]);
  });
  bool feed_summed = false;
  for (std::size_t j : order) {
    const Field &f = *d.fields[j];
    if (check_rank(f) > 0 && !feed_summed) {
      // The flows' sum, once each flow is checked: the base case with the
      // least flows fails only there (or at the flows' tolerance, whose
      // turn comes).
      feed_summed = true;
      Case probe = base;
      for (std::size_t a = 0; a < k; ++a)
        if (d.fields[a]->section == "feed")
          d.fields[a]->set(probe, least_value[a]);
      std::string why;
      const Field *at = nullptr;
      if (!check_case(probe, why, &at) && !at && !refuse_coupled())
        return false;
    }
    Case c = least;
    auto fails = [&](double v) {
      f.set(c, v);
      return !field_fault(f, c).empty();
    };
    auto refuse_at = [&](double v) {
      f.set(c, v);
      std::string why;
      const Field *at = nullptr;
      check_case(c, why, &at);
      if (at != &f) // a coupled check of a field the base sets
        return refuse_coupled();
      refusal = refused(Refusal::Item::vary, j, d.texts[j], why);
      return false;
    };
    if (d.strata_) {
      HypercubeWalk walk(*d.strata_);
      for (std::size_t i = 0; i < d.count; ++i) {
        const double v = walk.value(i, j);
        if (!fails(v))
          continue;
        // A fault that couples the field to the flows is the first point's
        // that fails, if any does: least is none of them.
        if (f.high_of) {
          if (!refuse_coupled())
            return false;
          break;
        }
        return refuse_at(v);
      }
    } else {
      const Vary &v = d.axes_[j];
      const std::size_t n = v.size();
      bool any = false;
      if (v.listed || f.whole) {
        for (std::size_t m = 0; m < n && !any; ++m)
          any = fails(v.value(m));
      } else {
        any = fails(v.value(0)) || fails(v.value(n - 1));
        if (!any && f.least_nonzero > 0)
          for (const bool from_low : {true, false}) {
            // Inward from a zero end to the first value that is not zero.
            std::size_t walked = 0;
            while (walked < n && v.value(from_low ? walked : n - 1 - walked) == 0)
              ++walked;
            any = any || (walked < n && fails(v.value(from_low ? walked : n - 1 - walked)));
          }
      }
      if (any) {
        // The first value at fault: where neither end is zero the values
        // at fault lie past a bound, at one end or both.
        std::size_t first = 0;
        if (!fails(v.value(0))) {
          if (!v.listed && !f.whole && v.value(0) != 0 && v.value(n - 1) != 0) {
            std::size_t lo = 0, hi = n - 1; // v(lo) passes, v(hi) fails
            while (hi - lo > 1) {
              const std::size_t mid = lo + (hi - lo) / 2;
              (fails(v.value(mid)) ? hi : lo) = mid;
            }
            first = hi;
          } else {
            while (!fails(v.value(first)))
              ++first;
          }
        }
        return refuse_at(v.value(first));
      }
    }
    f.set(least, least_value[j]);
  }
  // Every varied field passes; what is left couples them to what the base
  // sets.
  std::string why;
  return check_case(least, why) || refuse_coupled();
}

bool parse_shard(std::string_view text, std::size_t &k, std::size_t &n, Refusal &refusal) {
  const std::size_t slash = text.find('/');
  double a = 0, b = 0;
  if (slash == text.npos || !number(text.substr(0, slash), a) ||
      !number(text.substr(slash + 1), b) || a != std::floor(a) || b != std::floor(b) ||
      a < 1 || b < 1 || a > b || b > 1e9) {
    refusal = refused(Refusal::Item::shard, 0, std::string(text),
                      "give K/N, whole numbers with 1 <= K <= N (the K-th of N slices)");
    return false;
  }
  k = static_cast<std::size_t>(a);
  n = static_cast<std::size_t>(b);
  return true;
}

Slice shard(std::size_t count, std::size_t k, std::size_t n) {
  return Slice{.first = k - 1, .step = n, .limit = count};
}

namespace {

class Fnv {
public:
  void add(std::string_view text) {
    for (unsigned char ch : text) {
      h_ ^= ch;
      h_ *= 0x100000001b3u;
    }
  }
  std::string hex() const {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h_));
    return buf;
  }

private:
  std::uint64_t h_ = 0xcbf29ce484222325u;
};

} // namespace

std::string digest(std::string_view text) {
  Fnv h;
  h.add(text);
  return h.hex();
}

void design_text(const Design &d, const std::function<void(std::string_view)> &piece) {
  const std::size_t k = d.fields.size();
  if (d.listed_) {
    for (double v : *d.listed_)
      piece(text_of(v) + "\n");
  } else if (d.strata_) {
    HypercubeWalk walk(*d.strata_);
    for (std::size_t i = 0; i < d.count; ++i)
      for (std::size_t j = 0; j < k; ++j)
        piece(text_of(walk.value(i, j)) + "\n");
  } else {
    for (std::size_t j = 0; j < k; ++j) {
      piece("axis " + std::to_string(d.axes_[j].size()) + "\n");
      for (std::size_t m = 0; m < d.axes_[j].size(); ++m)
        piece(text_of(d.axes_[j].value(m)) + "\n");
    }
  }
}

std::string digest(std::string_view head, const Design &d) {
  Fnv h;
  h.add(head);
  design_text(d, [&h](std::string_view text) { h.add(text); });
  return h.hex();
}

namespace {

// Thrown through the solve by its progress call once a cancel is asked for.
struct Cancelled {};

} // namespace

namespace {

// Runs one case into o; false where cancel, when given, was set during its
// solve, which then ends after the pass of the gas under way.
bool run_case(const Case &c, const Exports &e, std::size_t index,
              const std::atomic<bool> *cancel, Outcome &o) {
  o = Outcome{};
  o.index = index;
  Case run = c;
  run.keep_profiles = false;
  Progress stop_if_cancelled;
  if (cancel)
    stop_if_cancelled = [cancel](double, double) {
      if (cancel->load(std::memory_order_relaxed))
        throw Cancelled{};
    };
  try {
    if (!run_reactor(run, e, o.result, o.reason, stop_if_cancelled)) {
      // The bed's own limits: where the model ends, not where the numerics
      // failed.
      o.status = o.result.stopped ? Status::stopped : Status::failed;
    }
  } catch (const Cancelled &) {
    o.result = Result{};
    return false;
  }
  // Whatever the solver keeps, the study holds no profile: its memory stays
  // flat in the number of cases.
  for (Snapshot &s : o.result.snapshots)
    std::vector<Node>().swap(s.profile);
  return true;
}

} // namespace

Outcome run_one(const Case &c, const Exports &e, std::size_t index) {
  Outcome o;
  run_case(c, e, index, nullptr, o);
  return o;
}

std::size_t run(const Case &base, const Design &d, const Cases &todo, const Exports &e,
                unsigned threads, const Cancel &cancel,
                const std::function<void(Outcome &&)> &done,
                const std::function<void()> &waiting, std::chrono::milliseconds tick) {
  const std::size_t positions = todo.listed ? todo.list.size() : todo.slice.size();
  std::atomic<std::size_t> next{0};
  std::mutex report; // one done at a time
  std::mutex m;
  std::condition_variable cv;
  std::size_t running = 0, ran = 0;
  auto work = [&] {
    for (;;) {
      if (cancel.stop.load())
        break;
      const std::size_t at = next.fetch_add(1);
      if (at >= positions)
        break;
      const std::size_t i = todo.listed ? todo.list[at] : todo.slice[at];
      if (!todo.listed && todo.skip && todo.skip(i))
        continue;
      Outcome o;
      if (!run_case(case_at(base, d, i), e, i, cancel.interrupt ? &cancel.stop : nullptr, o))
        break;
      {
        const std::lock_guard<std::mutex> lock(report);
        done(std::move(o));
      }
      const std::lock_guard<std::mutex> lock(m);
      ++ran;
    }
    const std::lock_guard<std::mutex> lock(m);
    --running;
    cv.notify_all();
  };
  const std::size_t n = std::max<std::size_t>(1, std::min<std::size_t>(threads, positions));
  std::vector<std::thread> pool;
  running = n;
  for (std::size_t i = 0; i < n; ++i)
    pool.emplace_back(work);
  {
    std::unique_lock<std::mutex> lock(m);
    while (running > 0) {
      cv.wait_for(lock, tick, [&] { return running == 0; });
      if (running > 0 && waiting) {
        lock.unlock();
        waiting();
        lock.lock();
      }
    }
  }
  for (std::thread &t : pool)
    t.join();
  return ran;
}

namespace {

// The outlet columns a row carries for each reported time: all but the
// time itself.  A column the table gains comes into the rows as it is.
std::vector<const Column *> row_columns() {
  std::vector<const Column *> cols;
  for (const Column &c : columns)
    if (c.csv != "t_h")
      cols.push_back(&c);
  return cols;
}

} // namespace

std::string figure_name(std::string_view figure, double t, const std::vector<double> &at) {
  return at.size() > 1 && !own_figure(figure) ? std::string(figure) + "@" + text_of(t) + "h"
                                              : std::string(figure);
}

std::vector<std::string> figure_names(const std::vector<double> &at) {
  std::vector<std::string> names;
  for (double t : at)
    for (const Column *c : row_columns())
      names.push_back(figure_name(c->csv, t, at));
  for (std::string_view name : best_time_names)
    names.emplace_back(name);
  for (const EndFigure &f : end_figures)
    names.emplace_back(f.name);
  names.emplace_back("calls");
  names.emplace_back("wall_s");
  return names;
}

std::vector<double> figures_of(const Result &r, const std::vector<double> &at) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> v;
  const std::vector<const Column *> cols = row_columns();
  for (double t : at) {
    const Snapshot *s = nullptr;
    for (const Snapshot &x : r.snapshots)
      if (x.t == t)
        s = &x;
    for (const Column *c : cols)
      v.push_back(s ? c->of(r, *s) : nan);
  }
  const bool found = r.best.outcome == BestTime::Outcome::found;
  v.push_back(found ? r.best.t : nan);
  v.push_back(found ? r.best.production : nan);
  for (const EndFigure &f : end_figures)
    v.push_back(r.end.by != CycleEnd::Reason::none ? f.of(r.end) : nan);
  v.push_back(static_cast<double>(r.calls));
  v.push_back(r.wall_seconds);
  return v;
}

bool reported_times(std::string_view at, bool given, Case &base, std::vector<double> &out,
                    Refusal &refusal) {
  out.clear();
  if (!given) {
    out.push_back(base.times.back());
    return true;
  }
  std::size_t index = 0;
  for (std::string_view part : split(at, ',')) {
    double t;
    if (!parse_number(part, t) || t < 0) {
      refusal = refused(Refusal::Item::at, index, std::string(at),
                        "'" + std::string(part) +
                            "' is not a time on stream (a finite number of hours, zero or "
                            "above)");
      return false;
    }
    if (std::find(out.begin(), out.end(), t) != out.end()) {
      refusal = refused(Refusal::Item::at, index, std::string(at), std::string(part) + " is given twice");
      return false;
    }
    out.push_back(t);
    ++index;
  }
  std::sort(out.begin(), out.end());
  add_times(base, out);
  std::string error;
  if (!check_case(base, error)) {
    refusal = refused(Refusal::Item::at, 0, std::string(at), "with these times added, " + error);
    return false;
  }
  return true;
}

bool prepare(const Request &r, Case &base, Study &out, Refusal &refusal) {
  using Item = Refusal::Item;
  out = Study{};
  if (r.vary.empty()) {
    refusal = refused(Item::request, 0, "", "give at least one ", Item::vary, " FIELD=VALUES");
    return false;
  }
  std::vector<Vary> vary;
  for (std::size_t j = 0; j < r.vary.size(); ++j) {
    Vary v;
    if (!parse_vary(r.vary[j], v, refusal)) {
      refusal.index = j;
      return false;
    }
    for (const Vary &w : vary)
      if (w.field == v.field) {
        refusal = refused(Item::vary, j, v.text, v.field->name() + " is varied twice (",
                          Item::vary, " " + w.text + ")");
        return false;
      }
    out.log_axis.push_back(v.log);
    vary.push_back(std::move(v));
  }
  if (r.has_seed && !r.has_sample) {
    refusal = refused(Item::seed, 0, r.seed, "a seed is for ", Item::sample, " lhs:N");
    return false;
  }
  if (r.has_sample) {
    const std::string_view text(r.sample);
    double n = 0;
    if (!text.starts_with("lhs:") || !parse_number(text.substr(4), n) || n != std::floor(n) ||
        n < 1) {
      refusal = refused(Item::sample, 0, r.sample,
                        "give lhs:N, N points of a Latin hypercube (N >= 1)");
      return false;
    }
    std::uint64_t seed = 1;
    if (r.has_seed) {
      if (!text::read_seed(r.seed, seed)) {
        refusal = refused(Item::seed, 0, r.seed, text::seed_range);
        return false;
      }
    }
    out.sampled = true;
    if (n > static_cast<double>(max_sample_points)) {
      refusal = refused(Item::sample, 0, r.sample,
                        "the number of points must be from 1 to " +
                            std::to_string(max_sample_points));
      return false;
    }
    if (!latin_hypercube(vary, static_cast<std::size_t>(n), seed, out.design, refusal))
      return false;
  } else if (!grid(vary, out.design, refusal)) {
    return false;
  }
  if (!reported_times(r.at, r.has_at, base, out.at, refusal))
    return false;
  return check_design(base, out.design, refusal);
}

std::string_view best_time_text(BestTime::Outcome o) {
  switch (o) {
  case BestTime::Outcome::found:
    return "found";
  case BestTime::Outcome::still_rising:
    return "still rising";
  case BestTime::Outcome::never_positive:
    return "never positive";
  case BestTime::Outcome::not_sought:
    break;
  }
  return "";
}

std::size_t best_time_position(const std::vector<double> &at) {
  const std::vector<std::string> names = figure_names(at);
  return static_cast<std::size_t>(
      std::find(names.begin(), names.end(), best_time_names[0]) - names.begin());
}

std::vector<std::string> column_names(const std::vector<const Field *> &fields,
                                      const std::vector<double> &at) {
  std::vector<std::string> names{"case"};
  for (const Field *f : fields)
    names.push_back(f->name());
  names.emplace_back("status");
  const std::size_t best = best_time_position(at);
  std::vector<std::string> figures = figure_names(at);
  for (std::size_t j = 0; j < figures.size(); ++j) {
    if (j == best)
      names.emplace_back(best_time_column);
    names.push_back(std::move(figures[j]));
  }
  return names;
}

} // namespace morvel::reactor::study
