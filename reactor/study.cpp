#include "reactor/study.hpp"

#include "reactor/columns.hpp"
#include "text/decimal.hpp"
#include "text/numbers.hpp"
#include "text/split.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

namespace morvel::reactor::study {

namespace {

using text::split;

bool number(std::string_view s, double &v) { return text::parse_number(s, v); }

std::string field_names() {
  std::string names;
  for (const Field &f : fields())
    names += (names.empty() ? "" : ", ") + f.name();
  return names;
}

std::string text_of(double v) { return text::shortest(v); }

// The values of a range, the ends exactly as given.
double range_value(const Vary &v, std::size_t i) {
  if (i == 0)
    return v.low;
  if (i + 1 == v.count)
    return v.high;
  const double share = static_cast<double>(i) / static_cast<double>(v.count - 1);
  if (v.log) {
    const double a = std::log(v.low), b = std::log(v.high);
    return std::exp(a + (b - a) * share);
  }
  return v.low + (v.high - v.low) * share;
}

bool whole_ok(const Vary &v, double x, std::string &error) {
  if (!v.field->whole || x == std::floor(x))
    return true;
  error = "--vary " + v.text + ": " + v.field->name() + " takes whole numbers, and this gives " +
          text_of(x) +
          (v.listed ? std::string()
                    : "; choose the ends and the count so that the step is whole, or list the "
                      "values");
  return false;
}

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

// Edge k of n strata of [a, b], the ends exact.
double edge(double a, double b, std::size_t k, std::size_t n) {
  if (k == 0)
    return a;
  if (k == n)
    return b;
  return a + (b - a) * static_cast<double>(k) / static_cast<double>(n);
}

} // namespace

bool parse_vary(std::string_view text, Vary &out, std::string &error) {
  out = Vary{};
  out.text = std::string(text);
  const std::size_t eq = text.find('=');
  const std::string_view name = text.substr(0, eq);
  const std::size_t dot = name.find('.');
  out.field = dot == name.npos ? nullptr : find_field(name.substr(0, dot), name.substr(dot + 1));
  if (!out.field) {
    error = "--vary " + std::string(text) + ": ";
    if (name.empty())
      error += "no field named";
    else
      error.append(1, '\'').append(name).append("' is not a numeric case field");
    error += "; the fields are " + field_names();
    return false;
  }
  if (eq == text.npos || eq + 1 == text.size()) {
    error = "--vary " + std::string(text) + ": give the values as " + std::string(name) +
            "=A:B:N, " + std::string(name) + "=A:B:N:log or " + std::string(name) + "=v1,v2,...";
    return false;
  }
  const std::string_view given = text.substr(eq + 1);
  const std::string at = "--vary " + std::string(text) + ": ";
  if (given.find(':') == given.npos) {
    out.listed = true;
    for (std::string_view part : split(given, ',')) {
      double v;
      if (!number(part, v)) {
        error = at + "'" + std::string(part) + "' is not a finite number";
        return false;
      }
      if (!whole_ok(out, v, error))
        return false;
      out.values.push_back(v);
    }
    return true;
  }
  const std::vector<std::string_view> parts = split(given, ':');
  if (parts.size() < 3 || parts.size() > 4 || (parts.size() == 4 && parts[3] != "log")) {
    error = at + "a range is A:B:N or A:B:N:log";
    return false;
  }
  double n;
  if (!number(parts[0], out.low) || !number(parts[1], out.high)) {
    error = at + "'" + std::string(number(parts[0], n) ? parts[1] : parts[0]) +
            "' is not a finite number";
    return false;
  }
  if (!number(parts[2], n) || n != std::floor(n) || n < 2 || n > 1e9) {
    error = at + "the count N = '" + std::string(parts[2]) +
            "' must be a whole number from 2 to 1000000000";
    return false;
  }
  out.count = static_cast<std::size_t>(n);
  out.log = parts.size() == 4;
  if (out.log && !(out.low > 0 && out.high > 0)) {
    error = at + "a :log range needs both ends above zero";
    return false;
  }
  for (std::size_t i = 0; i < out.count; ++i)
    if (!whole_ok(out, range_value(out, i), error))
      return false;
  return true;
}

bool grid(const std::vector<Vary> &vary, Design &out, std::string &error) {
  out = Design{};
  double total = 1;
  for (const Vary &v : vary) {
    out.fields.push_back(v.field);
    out.texts.push_back(v.text);
    total *= static_cast<double>(v.listed ? v.values.size() : v.count);
  }
  // A grid beyond this is a typing error rather than a study.
  if (total > 1e8) {
    error = "--vary: the grid has " + text_of(total) + " cases, more than 100000000";
    return false;
  }
  out.count = vary.empty() ? 0 : static_cast<std::size_t>(total);
  const std::size_t k = vary.size();
  out.values.resize(out.count * k);
  for (std::size_t i = 0; i < out.count; ++i) {
    std::size_t rest = i;
    for (std::size_t j = k; j-- > 0;) {
      const Vary &v = vary[j];
      const std::size_t m = v.listed ? v.values.size() : v.count;
      const std::size_t at = rest % m;
      rest /= m;
      out.values[i * k + j] = v.listed ? v.values[at] : range_value(v, at);
    }
  }
  return true;
}

namespace {

// The draws of a Latin hypercube: per field a permutation of the n strata
// and a uniform offset inside each, point i at [i * k ...].
struct Draws {
  std::vector<std::size_t> stratum;
  std::vector<double> offset;
};

Draws draws(std::size_t n, std::size_t k, std::uint64_t seed) {
  Xoshiro rng(seed);
  Draws d{std::vector<std::size_t>(n * k), std::vector<double>(n * k)};
  std::vector<std::size_t> strata(n);
  for (std::size_t j = 0; j < k; ++j) {
    for (std::size_t m = 0; m < n; ++m)
      strata[m] = m;
    // Fisher-Yates, from the top.
    for (std::size_t m = n; m > 1; --m)
      std::swap(strata[m - 1], strata[rng.below(m)]);
    for (std::size_t i = 0; i < n; ++i) {
      d.stratum[i * k + j] = strata[i];
      d.offset[i * k + j] = rng.uniform();
    }
  }
  return d;
}

// The point offset u into stratum m of n of [a, b], the far edge open
// (it belongs to the next stratum, or ends the range).
double in_stratum(double a, double b, std::size_t m, std::size_t n, double u) {
  const double lo = edge(a, b, m, n), hi = edge(a, b, m + 1, n);
  const double y = std::clamp(lo + (hi - lo) * u, std::min(lo, hi), std::max(lo, hi));
  return y == hi && hi != lo ? std::nextafter(hi, lo) : y;
}

} // namespace

std::vector<double> unit_hypercube(std::size_t n, std::size_t k, std::uint64_t seed) {
  const Draws d = draws(n, k, seed);
  std::vector<double> u(n * k);
  for (std::size_t i = 0; i < n * k; ++i)
    u[i] = in_stratum(0, 1, d.stratum[i], n, d.offset[i]);
  return u;
}

bool latin_hypercube(const std::vector<Vary> &vary, std::size_t n, std::uint64_t seed,
                     Design &out, std::string &error) {
  out = Design{};
  for (const Vary &v : vary) {
    if (v.listed) {
      error = "--vary " + v.text + ": --sample lhs draws over a range A:B:N, not a list (N is "
              "not used)";
      return false;
    }
    out.fields.push_back(v.field);
    out.texts.push_back(v.text);
  }
  if (n == 0 || n > 100000000) {
    error = "--sample lhs:" + std::to_string(n) + ": the number of points must be from 1 to "
            "100000000";
    return false;
  }
  const std::size_t k = vary.size();
  const Draws dr = draws(n, k, seed);
  out.count = n;
  out.values.resize(n * k);
  for (std::size_t j = 0; j < k; ++j) {
    const Vary &v = vary[j];
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t m = dr.stratum[i * k + j];
      const double u = dr.offset[i * k + j];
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
      out.values[i * k + j] = v.field->whole ? std::floor(y + 0.5) : y;
    }
  }
  return true;
}

Case case_at(const Case &base, const Design &d, std::size_t i) {
  Case c = base;
  const std::span<const double> p = d.point(i);
  for (std::size_t j = 0; j < d.fields.size(); ++j)
    d.fields[j]->set(c, p[j]);
  return c;
}

void add_times(Case &c, std::span<const double> at) {
  for (double t : at)
    if (std::find(c.times.begin(), c.times.end(), t) == c.times.end())
      c.times.insert(std::upper_bound(c.times.begin(), c.times.end(), t), t);
}

bool check_design(const Case &base, const Design &d, std::string &error) {
  for (std::size_t i = 0; i < d.count; ++i) {
    const Case c = case_at(base, d, i);
    std::string why;
    const Field *at = nullptr;
    if (check_case(c, why, &at))
      continue;
    // A varied field at fault is named by its --vary option.
    for (std::size_t j = 0; j < d.fields.size(); ++j)
      if (d.fields[j] == at) {
        error = "--vary " + d.texts[j] + ": " + why;
        return false;
      }
    std::string values;
    for (std::size_t j = 0; j < d.fields.size(); ++j)
      values += (j ? ", " : "") + d.fields[j]->name() + " = " + text_of(d.point(i)[j]);
    error = "case " + std::to_string(i + 1) + " (" + values + "): " + why;
    return false;
  }
  return true;
}

bool parse_shard(std::string_view text, std::size_t &k, std::size_t &n, std::string &error) {
  const std::size_t slash = text.find('/');
  double a = 0, b = 0;
  if (slash == text.npos || !number(text.substr(0, slash), a) ||
      !number(text.substr(slash + 1), b) || a != std::floor(a) || b != std::floor(b) ||
      a < 1 || b < 1 || a > b || b > 1e9) {
    error = "--shard " + std::string(text) +
            ": give K/N, whole numbers with 1 <= K <= N (the K-th of N slices)";
    return false;
  }
  k = static_cast<std::size_t>(a);
  n = static_cast<std::size_t>(b);
  return true;
}

std::vector<std::size_t> shard(std::size_t count, std::size_t k, std::size_t n) {
  std::vector<std::size_t> cases;
  for (std::size_t i = k - 1; i < count; i += n)
    cases.push_back(i);
  return cases;
}

std::string digest(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (unsigned char ch : text) {
    h ^= ch;
    h *= 0x100000001b3u;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

Outcome run_one(const Case &c, const Exports &e, std::size_t index) {
  Outcome o;
  o.index = index;
  Case run = c;
  run.keep_profiles = false;
  if (!run_reactor(run, e, o.result, o.reason)) {
    // The bed's own limits: where the model ends, not where the numerics
    // failed.
    o.status = o.result.stopped ? Status::stopped : Status::failed;
  }
  // Whatever the solver keeps, the study holds no profile: its memory stays
  // flat in the number of cases.
  for (Snapshot &s : o.result.snapshots)
    std::vector<Node>().swap(s.profile);
  return o;
}

std::size_t run(const Case &base, const Design &d, std::span<const std::size_t> todo,
                const Exports &e, unsigned threads, const std::atomic<bool> &stop,
                const std::function<void(Outcome &&)> &done,
                const std::function<void()> &waiting, std::chrono::milliseconds tick) {
  std::atomic<std::size_t> next{0};
  std::mutex report; // one done at a time
  std::mutex m;
  std::condition_variable cv;
  std::size_t running = 0, ran = 0;
  auto work = [&] {
    for (;;) {
      if (stop.load())
        break;
      const std::size_t at = next.fetch_add(1);
      if (at >= todo.size())
        break;
      Outcome o = run_one(case_at(base, d, todo[at]), e, todo[at]);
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
  const std::size_t n = std::max<std::size_t>(1, std::min<std::size_t>(threads, todo.size()));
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

namespace {

using text::parse_number;

} // namespace

bool plan(const Request &r, Case &base, Plan &out, std::string &error) {
  out = Plan{};
  if (r.vary.empty()) {
    error = "sweep: give at least one --vary FIELD=VALUES";
    return false;
  }
  std::vector<Vary> vary;
  for (const std::string &text : r.vary) {
    Vary v;
    if (!parse_vary(text, v, error))
      return false;
    for (const Vary &w : vary)
      if (w.field == v.field) {
        error = "--vary " + v.text + ": " + v.field->name() + " is varied twice (--vary " +
                w.text + ")";
        return false;
      }
    out.log_axis.push_back(v.log);
    vary.push_back(std::move(v));
  }
  if (r.has_seed && !r.has_sample) {
    error = "--seed " + r.seed + ": a seed is for --sample lhs:N";
    return false;
  }
  if (r.has_sample) {
    const std::string_view text(r.sample);
    double n = 0;
    if (!text.starts_with("lhs:") || !parse_number(text.substr(4), n) || n != std::floor(n) ||
        n < 1) {
      error = "--sample " + r.sample + ": give lhs:N, N points of a Latin hypercube (N >= 1)";
      return false;
    }
    std::uint64_t seed = 1;
    if (r.has_seed) {
      const auto res = std::from_chars(r.seed.data(), r.seed.data() + r.seed.size(), seed);
      if (r.seed.empty() || res.ec != std::errc() || res.ptr != r.seed.data() + r.seed.size()) {
        error = "--seed " + r.seed + ": must be a whole number from 0 to 18446744073709551615";
        return false;
      }
    }
    out.sampled = true;
    if (!latin_hypercube(vary, static_cast<std::size_t>(std::min(n, 1e9)), seed, out.design,
                         error))
      return false;
  } else if (!grid(vary, out.design, error)) {
    return false;
  }
  // The times reported: those asked for, added to the case's output times
  // where it lacks them; by default its last.
  if (r.has_at) {
    for (std::string_view part : split(r.at, ',')) {
      double t;
      if (!parse_number(part, t) || t < 0) {
        error = "--at " + r.at + ": '" + std::string(part) +
                "' is not a time on stream (a finite number of hours, zero or above)";
        return false;
      }
      if (std::find(out.at.begin(), out.at.end(), t) != out.at.end()) {
        error = "--at " + r.at + ": " + std::string(part) + " is given twice";
        return false;
      }
      out.at.push_back(t);
    }
    std::sort(out.at.begin(), out.at.end());
    add_times(base, out.at);
    if (!check_case(base, error)) {
      error = "--at " + r.at + ": with these times added, " + error;
      return false;
    }
  } else {
    out.at = {base.times.back()};
  }
  return check_design(base, out.design, error);
}

std::vector<std::string> column_names(const Design &d, const std::vector<double> &at) {
  std::vector<std::string> names{"case"};
  for (const Field *f : d.fields)
    names.push_back(f->name());
  names.emplace_back("status");
  for (std::string &name : figure_names(at))
    names.push_back(std::move(name));
  return names;
}

} // namespace morvel::reactor::study
