// A search's request as its user gives it: the free fields and their
// boxes, the objective, the limits, the method and how the cores are
// shared, read from texts and checked before the first case runs.  Values
// and error text; nothing here prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "study/study.hpp"

namespace morvel::reactor::optimize {

// Whether this build has the optimiser.
bool available();
// What solve and check say in a build without it (the Windows build is the
// one without NLopt); each front end adds where its users find one.
inline constexpr const char *missing =
    "this build has no optimiser: NLopt is not built for Windows here";

// The starts of a search where its user gives none: a Latin hypercube of
// this many points over the box, whatever the machine, so that the answer
// is the same on one core and on many (the threads only share them out).
inline constexpr std::size_t default_starts = 8;
// The most starts a request takes: beyond it the number is a typing error.
inline constexpr std::size_t max_starts = 1000;

// Why a search's request is refused: the option at fault, which one of its
// kind (the index-th free field), its text as given and why.  A why that
// names a second option holds it as with: its words are why, that option's
// name, then after.  Each front end words it for its users (words below).
struct Refusal {
  enum class Item {
    none,
    free,       // FIELD=LOW:HIGH; index none: no free field is given
    xtol,       // FIELD=DX
    objective,  // neither or both of maximize and minimize (text empty, why "both")
    maximize,   // FIGURE
    minimize,   // FIGURE
    subject_to, // FIGURE<=VALUE or FIGURE>=VALUE
    ftol,
    seed,
    starts,
    parallel,
    algorithm,
  };
  static constexpr std::size_t none = static_cast<std::size_t>(-1);
  Item item = Item::none;
  std::size_t index = 0;
  std::string text;
  std::string why;
  Item with = Item::none;
  std::string after;
};

// What a front end calls each option: the host's --free, the C interface's
// key free.
using Names = std::function<std::string(Refusal::Item)>;

// The refusal as one line: NAME TEXT: WHY, each option by its name.
std::string words(const Refusal &r, const Names &name);

// A free field and its box, in the field's unit; xtol is the stopping
// tolerance in the same unit (by default a thousandth of the box).
struct Free {
  const Field *field = nullptr;
  double low = 0, high = 0;
  double xtol = 0;
  bool xtol_given = false;
  std::string text; // FIELD=LOW:HIGH as given
};

// Reads FIELD=LOW:HIGH.  A whole-number field, an empty box or one that
// leaves the field's range in base is refused (item free).
bool parse_free(std::string_view text, const Case &base, Free &out, Refusal &refusal);

// Reads FIELD=DX into the free field it names (item xtol).
bool parse_xtol(std::string_view text, std::vector<Free> &free, Refusal &refusal);

// A limit on a figure of the row: figure <= value or figure >= value.
struct Limit {
  std::string figure;
  std::size_t index = 0; // in point_figures: the row's figures, then the free fields
  bool at_most = true;
  double value = 0;
  std::string text; // as given
};

// The figures that can be an objective or a limit, for the reported times.
std::vector<std::string> figure_choices(const std::vector<double> &at);

// The index of a figure among figure_names(at), or false with error naming
// the figures there are (option names the option: "--maximize").
bool find_figure(std::string_view name, const std::vector<double> &at, std::string_view option,
                 std::size_t &index, std::string &error);

// Whether figure index of figure_names(at) can be defined for a case like
// base: the best time and the production there, and the cycle's end
// figures, are a cycle's, and a case without one leaves them NaN.  False
// with why, as "t_best_h is a figure of a cycle, and this case has none: ...".
bool figure_applies(const Case &base, const std::vector<double> &at, std::size_t index,
                    std::string &why);

// Reads FIGURE<=VALUE or FIGURE>=VALUE for a case like base (item
// subject_to).  FIGURE may also be one of the free fields, its index then
// past the row's figures (point_figures).
bool parse_limit(std::string_view text, const Case &base, const std::vector<double> &at,
                 Limit &out, Refusal &refusal, const std::vector<Free> &free = {});

// How the cores are shared: each start on a thread of its own, its cases
// one after another; or the starts one after another, the points of each
// central difference run at once.
enum class Parallel { starts, points };

struct Problem {
  Case base;              // checked, the reported times among its output times
  std::vector<double> at; // the reported times
  std::vector<Free> free;
  std::size_t objective = 0; // in point_figures: the row's figures, then the free fields
  std::string objective_name;
  bool maximize = true;
  std::vector<Limit> limits;
  std::string algorithm = "LD_SLSQP"; // an NLopt local algorithm's name
  // The objective's tolerance in its unit; 0: the runs' error estimate.
  double ftol = 0;
  std::size_t starts = default_starts;
  std::uint64_t seed = 1;
  unsigned threads = 1; // a matter of speed only: the starts are the same
  Parallel parallel = Parallel::starts;
  // The central differences' step, a share of each box.
  double step = 1e-4;
  std::size_t max_evaluations = 200; // a start's, each a gradient's cases or one case
  Names names; // what solve calls the options in its messages; the front end's
};

// A search as its user asks for it: each option's texts as written, an
// absent option empty.
struct Request {
  std::vector<std::string> free, xtol, subject_to;
  std::optional<std::string> maximize, minimize, ftol, seed, starts, parallel, algorithm;
};

// Reads the request over a checked base case and its reported times, in
// the host's order (the free fields, their tolerances, the objective, the
// limits, the tolerance, the seed, the starts, the sharing, the method),
// and checks it as check does; false with the item at fault.
bool read(const Request &r, const Case &base, const std::vector<double> &at, Problem &out,
          Refusal &refusal);

// Checks the free fields (each once) and the algorithm (a local one of
// NLopt that takes the limits, if any; its name then NLopt's own); false
// with the item at fault.
bool check(Problem &p, Refusal &refusal);

// The header of a search's rows: a study's (the case's number, the free
// fields, its status, the figures), then the start, the start's evaluation
// and the point's part in it.
std::vector<std::string> row_names(const Problem &p);

// The figures the search reads at a point, each by its index: the row's
// (study::figure_names(at)), then each free field's own value there, so
// that a free field may be the objective (the least catalyst that makes a
// given production) or a limit.  A free field's figure is the point's
// value itself, exact: it carries no error of the integration, and as an
// objective its tolerance is the field's xtol.
std::vector<double> point_figures(std::vector<double> row, const std::vector<double> &x);

// The case of a point: the base case with each free field at its value in
// x, as the search runs it (the case an optimum is, to rerun or to save).
Case point_case(const Problem &p, const std::vector<double> &x);

// The free field (its place in p.free) that figure index of point_figures
// is, or Refusal::none for a figure of the row.
std::size_t free_figure(const Problem &p, std::size_t index);

// What a search without an optimum says, number writing each value:
// the least violation of the limits found, where it was found, or that no
// case ran to its end with the objective defined.
std::string no_optimum(const Problem &p, double least_violation, std::size_t least_violated,
                       double least_violation_value, const std::vector<double> &least_violation_x,
                       const std::function<std::string(double)> &number,
                       const std::function<std::string(std::size_t, double)> &value);

} // namespace morvel::reactor::optimize
