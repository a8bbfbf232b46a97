// A case study: one base case with some of its numeric fields varied over
// a grid, a Latin hypercube or a list of given points (a search's, a
// derivative's), the cases run on threads.  The design, its slices for
// separate machines, the run and the rows' figures return values and
// refusals; nothing here prints, and a refusal names its item, not a
// command line's option.
//
// A design holds no list of its cases: case i is computed from i when it
// is taken (a grid from its axes, a Latin hypercube from its strata), so
// that memory stays flat in the number of cases and a design too large is
// refused before anything is built.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reactor/columns.hpp"
#include "reactor/reactor.hpp"

namespace morvel::reactor::study {

// Why a request is refused: the item at fault, which one of its kind, its
// text as given and why.  Each front end words it for its users (a
// command line names the option, --vary TEXT: WHY).
struct Refusal {
  enum class Item {
    request,     // the request as a whole (no field varied)
    vary,        // the index-th FIELD=VALUES; text empty: all of them (the grid's size)
    sample,      // lhs:N
    seed,
    at,          // the reported times; index: the time at fault in the list
    shard,       // K/N
    design_case, // case index of the design; text: its varied values, FIELD = v, ...
    figure,      // the index-th figure of a list (FIGURE,...); text: its name
    field,       // the fields (FIELD,...) as given; text: the list
    step,        // a finite difference's step
  };
  Item item = Item::request;
  std::size_t index = 0;
  std::string text;
  std::string why;
  // A why that names a second option holds it as with: its words are why,
  // that option's name, then after (a seed is for --sample lhs:N).
  std::optional<Item> with;
  std::string after;
};

// How one field varies: from low to high in count steps (both ends
// included), evenly or evenly in its logarithm, or over a list of values.
struct Vary {
  const Field *field = nullptr;
  bool listed = false;         // values given one by one
  std::vector<double> values;  // listed: as given
  double low = 0, high = 0;    // otherwise: the ends
  std::size_t count = 0;
  bool log = false;
  std::string text; // as its user wrote it, FIELD=VALUES

  std::size_t size() const { return listed ? values.size() : count; }
  // Value m of the list or of the range, a range's ends exactly as given.
  double value(std::size_t m) const;
};

// Reads FIELD=VALUES, VALUES being A:B:N, A:B:N:log or v1,v2,...  The field is
// any numeric case field (fields()); a listed value of a whole-number field
// must be whole (a range's values are checked for that by grid, once the
// design's size is known to be sane), and the values are checked against
// the case by check_design.
bool parse_vary(std::string_view text, Vary &out, Refusal &refusal);

// The most cases of a grid and the most points of a Latin hypercube: beyond
// these a design is a typing error rather than a study.
inline constexpr std::size_t max_grid_cases = 100000000;
inline constexpr std::size_t max_sample_points = 100000000;

// The cases' values of the varied fields, point i computed from i.  A copy
// shares the hypercube's strata.
class Design {
public:
  std::vector<const Field *> fields;
  std::vector<std::string> texts; // each field's FIELD=VALUES
  std::size_t count = 0;

  // Whether the points are a Latin hypercube's (scattered) rather than a
  // grid's.
  bool sampled() const { return strata_ != nullptr; }
  // The values of point i, in the order of the fields.
  std::vector<double> point(std::size_t i) const;
  double value(std::size_t i, std::size_t j) const;

  struct Strata; // a hypercube's, the implementation's own

private:
  std::vector<Vary> axes_; // a grid's, the last varying fastest
  std::shared_ptr<const Strata> strata_;
  std::shared_ptr<const std::vector<double>> listed_; // given points, point i at [i * k ...]
  friend Design listed_design(std::vector<const Field *>, std::vector<std::string>,
                              std::vector<double>);
  friend bool grid(const std::vector<Vary> &, Design &, Refusal &);
  friend bool latin_hypercube(const std::vector<Vary> &, std::size_t, std::uint64_t, Design &,
                              Refusal &);
  friend std::vector<double> unit_hypercube(std::size_t, std::size_t, std::uint64_t);
  friend void design_text(const Design &, const std::function<void(std::string_view)> &);
  friend bool check_design(const Case &, const Design &, Refusal &);
};

// The full grid of the values of every Vary, the last varying fastest, as
// nested loops in the order given; more than max_grid_cases is refused
// without a value computed.
bool grid(const std::vector<Vary> &vary, Design &out, Refusal &refusal);

// n points of a Latin hypercube over the ranges of the Vary (each a range,
// not a list): for each field the range is cut into n strata of equal
// width (of equal width in the logarithm for a :log range), the edge k at
// low + (high - low) * k / n, and each stratum holds exactly one point,
// drawn uniformly inside it.  The same seed gives the same design on every
// system: the draws come from xoshiro256** seeded by splitmix64, with our
// own conversion to a double and our own shuffle; a :log range maps through
// the C library's exp and log, which may round the last bit differently
// elsewhere.  A whole-number field takes its point rounded to the nearest
// whole number, halves up (its strata then hold one point each only where
// they are wider than one).  The design keeps each field's shuffle of the
// strata, 4 bytes a point, and every 256th state of the draws, so that n is
// limited to max_sample_points (refused before any draw).
bool latin_hypercube(const std::vector<Vary> &vary, std::size_t n, std::uint64_t seed,
                     Design &out, Refusal &refusal);

// A design of given points, point i at values[i * fields.size() ...]: the
// points a search or a derivative asks for, run by the same runner.
Design listed_design(std::vector<const Field *> fields, std::vector<std::string> texts,
                     std::vector<double> values);

// The unit-cube design behind latin_hypercube: n points of k coordinates in
// [0, 1), point i at [i * k ...], coordinate j of the n points a random
// permutation of the n strata [m / n, (m + 1) / n).
std::vector<double> unit_hypercube(std::size_t n, std::size_t k, std::uint64_t seed);

// The base case with point i of the design in its fields.
Case case_at(const Case &base, const Design &d, std::size_t i);

// Adds to the case's output times those of at it lacks, in order.
void add_times(Case &c, std::span<const double> at);

// Checks that every case of the design passes check_case (profiles aside:
// a study keeps none) without building them one by one: a field whose
// check does not depend on the others on each of its values, the checks
// that couple fields (the feed's sum, the flows' tolerance against the
// feed) on the case of least total feed, which fails them if any case
// does.  On error names the varied field at fault (item vary) or the case
// (item design_case) and why; a Latin hypercube's case so named is its
// first that fails, a grid's one that fails.
bool check_design(const Case &base, const Design &d, Refusal &refusal);

// Reads K/N (1 <= K <= N).
bool parse_shard(std::string_view text, std::size_t &k, std::size_t &n, Refusal &refusal);

// The case indices (0-based) of a slice of the case list: every step-th
// index from first, below limit; a range that holds no list.
class Slice {
public:
  std::size_t first = 0, step = 1, limit = 0;

  std::size_t size() const { return first < limit ? (limit - first - 1) / step + 1 : 0; }
  bool empty() const { return size() == 0; }
  std::size_t operator[](std::size_t position) const { return first + position * step; }
  bool contains(std::size_t i) const {
    return i >= first && i < limit && (i - first) % step == 0;
  }

  class iterator {
  public:
    using value_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(std::size_t i, std::size_t step) : i_(i), step_(step) {}
    std::size_t operator*() const { return i_; }
    iterator &operator++() {
      i_ += step_;
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const iterator &o) const { return i_ == o.i_; }

  private:
    std::size_t i_ = 0, step_ = 1;
  };
  iterator begin() const { return {first, step}; }
  iterator end() const { return {first + size() * step, step}; }
};

// Slice k of n of count cases: every n-th case from the k-th, a fixed slice
// of the list whatever the threads do, and neighbouring cases, which cost
// alike, spread over the slices.
Slice shard(std::size_t count, std::size_t k, std::size_t n);
// Every case of count, as the one slice of one.
inline Slice every_case(std::size_t count) { return shard(count, 1, 1); }

// What makes the cases of d, as text in pieces: a grid's axes (the count,
// then the values of each), a hypercube's or a listed design's every point
// in order, each value as its shortest decimal and a line break.  A grid
// is its axes: the same values on each axis are the same cases, and the
// axes name a grid of 1e8 cases as quickly as one of ten.
void design_text(const Design &d, const std::function<void(std::string_view)> &piece);

// A digest of a text: FNV-1a, 64 bits, as 16 hexadecimal digits.
std::string digest(std::string_view text);
// The same of head followed by design_text: what names a study's cases.
std::string digest(std::string_view head, const Design &d);

// How a case ended: every output time computed; stopped where the bed
// reached a limit of the model (the pressure floor, the temperature range);
// or failed (an integration that could not go on).
enum class Status { ok, stopped, failed };

struct Outcome {
  std::size_t index = 0; // in the design
  Status status = Status::ok;
  std::string reason; // the run's error, for a stop or a failure
  Result result;      // the snapshots computed, without profiles
};

// What ends a run early.  Once stop is set no further case is started;
// with interrupt the cases under way also end after their pass of the gas
// (and give no outcome), without it they finish.
struct Cancel {
  Cancel(const std::atomic<bool> &stop, bool interrupt = false)
      : stop(stop), interrupt(interrupt) {}
  const std::atomic<bool> &stop;
  bool interrupt;
};

// The cases a run takes: a list of indices into the design, or a slice of
// it less those skip says are done.
struct Cases {
  Cases(std::span<const std::size_t> list) : list(list), listed(true) {}
  Cases(const std::vector<std::size_t> &list) : list(list), listed(true) {}
  Cases(Slice slice, std::function<bool(std::size_t)> skip = {})
      : slice(slice), skip(std::move(skip)) {}
  std::span<const std::size_t> list;
  Slice slice;
  std::function<bool(std::size_t)> skip;
  bool listed = false;
};

// Runs the cases todo of base, each with its own solver state, on up to
// threads threads sharing the exports e.  done is called for each case as
// it finishes (not for one a cancel ended), by one thread at a time, from any
// thread.  waiting, when given, is called on the calling thread about
// every tick while the cases run.  Profiles are not kept.  Returns the
// number of cases run to an outcome.
std::size_t run(const Case &base, const Design &d, const Cases &todo, const Exports &e,
                unsigned threads, const Cancel &cancel,
                const std::function<void(Outcome &&)> &done,
                const std::function<void()> &waiting = {},
                std::chrono::milliseconds tick = std::chrono::milliseconds(200));

// The runner's threads for any work: task(i) for each i below count, each
// once and in order of their beginning, on up to threads threads; no task
// begins once stop is set, and a thread whose task returns false takes no
// further one.  waiting, when given, is called on the calling thread
// about every tick while they run.  run's cases run on it, and so do
// other studies' tasks (the optimiser's starts).
void run_tasks(std::size_t count, unsigned threads, const std::atomic<bool> &stop,
               const std::function<bool(std::size_t)> &task,
               const std::function<void()> &waiting = {},
               std::chrono::milliseconds tick = std::chrono::milliseconds(200));

// Runs one case as run does, on this thread.
Outcome run_one(const Case &c, const Exports &e, std::size_t index);

// A case study as its user asks for it: the texts of --vary (one or more
// FIELD=VALUES), --sample (lhs:N), --seed and --at (times, comma-separated)
// as written; an absent option is empty.
struct Request {
  std::vector<std::string> vary;
  std::string sample, seed, at;
  bool has_sample = false, has_seed = false, has_at = false;
};

// The study made of a request over a checked base case: its design, the
// times reported (sorted; added to base's output times), whether it is a
// Latin hypercube, and per varied field whether its values are spread in
// the logarithm.
struct Study {
  Design design;
  std::vector<double> at;
  bool sampled = false;
  std::vector<bool> log_axis;
};

// The times on stream a study reports: those of at (T1,T2,..., zero or
// above, each once) sorted and added to base's output times where it
// lacks them, the case then checked; where at is not given, base's last
// output time.  False with the item (at) and the part at fault.
bool reported_times(std::string_view at, bool given, Case &base, std::vector<double> &out,
                    Refusal &refusal);

// Reads the request in the host's order (fields, design, times, every
// case checked) into the study; false with the item at fault.
bool prepare(const Request &r, Case &base, Study &out, Refusal &refusal);

// The header of a study's rows: the case's number, the varied fields, its
// status, then figure_names with best_time_column, the best time's outcome
// as best_time_text words it, before the best time itself.
std::vector<std::string> column_names(const std::vector<const Field *> &fields,
                                      const std::vector<double> &at);
inline std::vector<std::string> column_names(const Design &d, const std::vector<double> &at) {
  return column_names(d.fields, at);
}
inline constexpr std::string_view best_time_column = "best_time";
// found, still rising, never positive; empty where not sought (no cycle)
// or without a time on stream.
std::string_view best_time_text(BestTime::Outcome o);
// Where best_time_column stands among the figures of figures_of.
std::size_t best_time_position(const std::vector<double> &at);

// The figures a row of a case study holds after the case's values and its
// status, for the reported times at: each outlet column but the time at
// each of them (named as in outlet.csv, with the time after the name when
// there are several: yield@0.1h), then the case's own (case_figures).  NaN
// where a figure is not defined or its time was not reached.
std::vector<std::string> figure_names(const std::vector<double> &at);
// The names of the best time's figures among them: the best time on
// stream, h, and the production there, kmol/h.
inline constexpr std::array<std::string_view, 2> best_time_names{"t_best_h",
                                                                 "best_production_kmol_per_h"};

// A figure a row holds once a case, whatever the times: its name, its
// value of a run, and whether it is a regeneration cycle's (one of the
// case's own figures, taken at a time of its own).
struct CaseFigure {
  std::string_view name;
  double (*of)(const Result &);
  bool cycle;
};

namespace detail {
inline double best_t(const Result &r) {
  return r.best.outcome == BestTime::Outcome::found ? r.best.t
                                                    : std::numeric_limits<double>::quiet_NaN();
}
inline double best_production(const Result &r) {
  return r.best.outcome == BestTime::Outcome::found ? r.best.production
                                                    : std::numeric_limits<double>::quiet_NaN();
}
template <std::size_t i> double end_figure(const Result &r) {
  return r.end.by != CycleEnd::Reason::none ? end_figures[i].of(r.end)
                                            : std::numeric_limits<double>::quiet_NaN();
}
template <std::size_t... i>
constexpr std::array<CaseFigure, 4 + sizeof...(i)> case_figures(std::index_sequence<i...>) {
  return {{{best_time_names[0], best_t, true},
           {best_time_names[1], best_production, true},
           {end_figures[i].name, end_figure<i>, true}...,
           {"calls", [](const Result &r) { return static_cast<double>(r.calls); }, false},
           {"wall_s", [](const Result &r) { return r.wall_seconds; }, false}}};
}
} // namespace detail

// The case's own figures, in the rows' order: the best time on stream and
// the production there (where the case has a cycle and the run found it),
// the figures at the cycle's end (end_figures, where it has one), the
// export calls and the case's wall time in s.  figure_names and figures_of
// both read it.
inline constexpr auto case_figures =
    detail::case_figures(std::make_index_sequence<end_figures.size()>{});

inline bool own_figure(std::string_view name) {
  for (const CaseFigure &f : case_figures)
    if (f.cycle && f.name == name)
      return true;
  return false;
}

// Why a figure of figure_names means nothing for c, "" where it does: the
// case's own figures (the best time, the production there, the cycle's
// end) and the cycle's production over the run are a cycle's, and c may
// have none.  name may carry its time (yield@0.1h).
inline std::string figure_refusal(std::string_view name, const Case &c) {
  if (has_cycle(c))
    return "";
  const std::string_view bare = name.substr(0, name.find('@'));
  const int col = column_index(bare);
  if (own_figure(bare) || (col >= 0 && !applies(columns[static_cast<std::size_t>(col)], c)))
    return std::string(name) +
           " is a figure of a regeneration cycle, and the case has none (set "
           "cycle.regeneration)";
  return "";
}

// One figure's name in that header at the reported time t of at: the
// outlet column's with the time after it where at holds several; a case's
// own figure's as it is.
std::string figure_name(std::string_view figure, double t, const std::vector<double> &at);
std::vector<double> figures_of(const Result &r, const std::vector<double> &at);

} // namespace morvel::reactor::study
