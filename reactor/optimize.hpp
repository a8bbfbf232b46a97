// The best operating point of a case: one figure of its row maximised or
// minimised over chosen fields within a box, subject to limits on other
// figures, by a local method of NLopt from several starts.  Every case runs
// through the case study's runner.  Values and error text; nothing here
// prints.  NLopt lives here only; a build without it (Windows) keeps the
// reading of a problem and says where an optimiser is.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "reactor/optimize_problem.hpp"

namespace morvel::reactor::optimize {

// One case the search ran: its start (from 0; none for the error estimate)
// and the start's evaluation (from 1), what it was for ("x", the point the
// method asked for; "+inlet.T" and "-inlet.T", a central difference's;
// "estimate", the refined run of the error estimate), the free fields'
// values and how it ended.
struct Point {
  static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  std::size_t start = none, iteration = 0;
  std::string role;
  std::vector<double> x;
  study::Outcome outcome;
};

// A field at a bound of its box at the optimum: -1 low, 1 high, 0 inside.
struct StartEnd {
  std::vector<double> x0;   // where it started
  std::vector<double> x;    // its best point within the limits (NaN: none)
  double objective = std::numeric_limits<double>::quiet_NaN();
  bool feasible = false;
  double violation = std::numeric_limits<double>::infinity(); // least, relative
  std::vector<double> least_violation_x;
  std::string ended; // NLopt's reason, or the case that stopped it
  std::size_t evaluations = 0, runs = 0;
  std::vector<std::vector<double>> path; // the points the method asked for
};

struct Answer {
  bool found = false;
  std::size_t start = 0; // the start that found it
  std::vector<double> x;
  double objective = 0;
  std::vector<double> figures;       // the optimum's row's figures
  std::vector<int> bound;            // per free field
  std::vector<double> limit_values;  // per limit
  std::vector<bool> limit_active;
  std::vector<StartEnd> starts;
  double ftol = 0;           // used, in the objective's unit
  double error_estimate = 0; // of the objective, from a refined run
  // Each limit's figure's error estimate from the same runs (NaN where
  // either run left it undefined).
  std::vector<double> limit_errors;
  bool ftol_raised = false;  // the ftol asked for was finer than the estimate
  std::size_t runs = 0, failed = 0;
  double seconds = 0;
  // Where no point met the limits: the least violation found, relative to
  // each limit's value, the limit and where.
  double least_violation = std::numeric_limits<double>::infinity();
  std::size_t least_violated = 0;
  std::vector<double> least_violation_x;
  double least_violation_value = 0;
};

// Runs the search.  ran is called for every case, one call at a time, from
// any thread.  Once stop is set no further case starts.  False with error
// where the search could not run at all (the error estimate's case failed,
// no optimiser); an answer without an optimum is true with found false.
bool solve(const Problem &p, const Exports &e, const std::function<void(const Point &)> &ran,
           const std::atomic<bool> &stop, Answer &out, std::string &error);

} // namespace morvel::reactor::optimize
