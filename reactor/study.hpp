// A case study: one base case with some of its numeric fields varied over
// a grid or a Latin hypercube, the cases run on threads.  The design, the
// list of cases, its slices for separate machines and the run return
// values and error text; nothing here prints.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "reactor/columns.hpp"
#include "reactor/reactor.hpp"

namespace morvel::reactor::study {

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
};

// Reads FIELD=VALUES, VALUES being A:B:N, A:B:N:log or v1,v2,...  The field is
// any numeric case field (fields()); its values are not yet checked
// against its range (check_design does, with the rest of each case).
bool parse_vary(std::string_view text, Vary &out, std::string &error);

// The cases' values of the varied fields: point i is values[i * fields.size()
// ...], in the order of the fields.
struct Design {
  std::vector<const Field *> fields;
  std::vector<std::string> texts; // each field's FIELD=VALUES
  std::size_t count = 0;
  std::vector<double> values;

  std::span<const double> point(std::size_t i) const {
    return {values.data() + i * fields.size(), fields.size()};
  }
};

// The full grid of the values of every Vary, the last varying fastest, as
// nested loops in the order given.  A whole-number field takes only whole
// values: a range or list that yields another is refused.
bool grid(const std::vector<Vary> &vary, Design &out, std::string &error);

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
// they are wider than one).
bool latin_hypercube(const std::vector<Vary> &vary, std::size_t n, std::uint64_t seed,
                     Design &out, std::string &error);

// The unit-cube design behind latin_hypercube: n points of k coordinates in
// [0, 1), point i at [i * k ...], coordinate j of the n points a random
// permutation of the n strata [m / n, (m + 1) / n).
std::vector<double> unit_hypercube(std::size_t n, std::size_t k, std::uint64_t seed);

// The base case with point i of the design in its fields.
Case case_at(const Case &base, const Design &d, std::size_t i);

// Adds to the case's output times those of at it lacks, in order.
void add_times(Case &c, std::span<const double> at);

// Checks every case of the design; on error names the case's varied
// values (as FIELD=VALUES options) and the field and value at fault.
bool check_design(const Case &base, const Design &d, std::string &error);

// Reads K/N (1 <= K <= N).
bool parse_shard(std::string_view text, std::size_t &k, std::size_t &n, std::string &error);

// The case indices (0-based) of slice k of n: every n-th case from the
// k-th, a fixed slice of the list whatever the threads do, and neighbouring
// cases, which cost alike, spread over the slices.
std::vector<std::size_t> shard(std::size_t count, std::size_t k, std::size_t n);

// A digest of a text: FNV-1a, 64 bits, as 16 hexadecimal digits.
std::string digest(std::string_view text);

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

// Runs the cases todo (indices into the design) of base, each with its own
// solver state, on up to threads threads sharing the exports e.  done is
// called for each case as it finishes, by one thread at a time, from any
// thread.  Once stop is set no further case is started; those under way
// finish.  waiting, when given, is called on the calling thread about
// every tick while the cases run.  Profiles are not kept.  Returns the
// number of cases run.
std::size_t run(const Case &base, const Design &d, std::span<const std::size_t> todo,
                const Exports &e, unsigned threads, const std::atomic<bool> &stop,
                const std::function<void(Outcome &&)> &done,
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
struct Plan {
  Design design;
  std::vector<double> at;
  bool sampled = false;
  std::vector<bool> log_axis;
};

// Reads the request in the host's order (fields, design, times, every
// case checked); false with error naming the option and the value at
// fault as a command line gives them.
bool plan(const Request &r, Case &base, Plan &out, std::string &error);

// The header of a study's rows: the case's number, the varied fields, its
// status, then figure_names.
std::vector<std::string> column_names(const Design &d, const std::vector<double> &at);

// What a row of a case study holds after the case's values and its status,
// for the reported times at: each outlet column but the time at each of
// them (named as in outlet.csv, with the time after the name when there
// are several: yield@0.1h), then the best time on stream and the
// production there (where the case has a cycle and the run found it), the
// export calls and the case's wall time in s.  NaN where a figure is not
// defined or its time was not reached.
std::vector<std::string> figure_names(const std::vector<double> &at);
// The names of the case's own figures among them, one each whatever the
// times: the best time on stream, h, and the production there, kmol/h.
inline constexpr std::array<std::string_view, 2> best_time_names{"t_best_h",
                                                                 "best_production_kmol_per_h"};
inline bool own_figure(std::string_view name) {
  for (std::string_view n : best_time_names)
    if (n == name)
      return true;
  for (const EndFigure &f : end_figures)
    if (f.name == name)
      return true;
  return false;
}

// One figure's name in that header at the reported time t of at: the
// outlet column's with the time after it where at holds several; a case's
// own figure's as it is.
std::string figure_name(std::string_view figure, double t, const std::vector<double> &at);
std::vector<double> figures_of(const Result &r, const std::vector<double> &at);

} // namespace morvel::reactor::study
