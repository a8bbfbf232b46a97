// A search's request as its user gives it: the free fields and their
// boxes, the objective, the limits, the method and how the cores are
// shared, read from texts and checked before the first case runs.  Values
// and error text; nothing here prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "reactor/study.hpp"

namespace morvel::reactor::optimize {

// Whether this build has the optimiser.
bool available();
// What a build without it says instead.
inline constexpr const char *missing =
    "this build has no optimiser: NLopt is not built for Windows here.  `optimize` runs in "
    "the Linux build's morvel-host (the Linux tarball, which carries NLopt, or the .deb); "
    "`sensitivity`, `sweep` and `reactor --set` work here";

// What a front end calls the options in the messages below: the host's
// command line by default; the C interface names its keys.
struct Words {
  std::string free = "--free", xtol = "--xtol", subject_to = "--subject-to",
              algorithm = "--algorithm", ftol = "--ftol";
};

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
// leaves the field's range in base is refused.
bool parse_free(std::string_view text, const Case &base, Free &out, std::string &error,
                const Words &words = {});

// Reads FIELD=DX into the free field it names.
bool parse_xtol(std::string_view text, std::vector<Free> &free, std::string &error,
                const Words &words = {});

// A limit on a figure of the row: figure <= value or figure >= value.
struct Limit {
  std::string figure;
  std::size_t index = 0; // in study::figure_names(at)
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

// Reads FIGURE<=VALUE or FIGURE>=VALUE.
bool parse_limit(std::string_view text, const std::vector<double> &at, Limit &out,
                 std::string &error, const Words &words = {});

// How the cores are shared: each start on a thread of its own, its cases
// one after another; or the starts one after another, the points of each
// central difference run at once.
enum class Parallel { starts, points };

struct Problem {
  Case base;              // checked, the reported times among its output times
  std::vector<double> at; // the reported times
  std::vector<Free> free;
  std::size_t objective = 0; // in figure_names(at)
  std::string objective_name;
  bool maximize = true;
  std::vector<Limit> limits;
  std::string algorithm = "LD_SLSQP"; // an NLopt local algorithm's name
  // The objective's tolerance in its unit; 0: the runs' error estimate.
  double ftol = 0;
  std::size_t starts = 0; // 0: as many as the threads
  std::uint64_t seed = 1;
  unsigned threads = 1;
  Parallel parallel = Parallel::starts;
  // The central differences' step, a share of each box.
  double step = 1e-4;
  std::size_t max_evaluations = 200; // a start's, each a gradient's cases or one case
  Words words; // what check and solve call the options
};

// Checks the algorithm (a local one of NLopt that takes the limits, if
// any) and fills in the defaults; false with error naming what is refused.
bool check(Problem &p, std::string &error);

} // namespace morvel::reactor::optimize
