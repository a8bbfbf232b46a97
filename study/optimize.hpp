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
#include <tuple>
#include <vector>

#include "study/optimize_problem.hpp"
#include "study/sensitivity.hpp"

namespace morvel::reactor::optimize {

// One case the search ran: its start (from 0; none for the error estimate)
// and the start's evaluation (from 1), what it was for ("x", the point the
// method asked for; "+inlet.T" and "-inlet.T", a central difference's;
// "estimate", the refined run of the error estimate), the free fields'
// values and how it ended.
struct Point {
  static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  std::size_t start = none, iteration = 0;
  // Its place among the points run together (the error estimate's two, an
  // evaluation's, the check's), so that a front end can number the rows in
  // the search's order whatever order the threads finish them in.
  std::size_t position = 0;
  std::string role;
  std::vector<double> x;
  study::Outcome outcome;
};

// A point's place among a search's rows: the error estimate's, each
// start's evaluations in turn, the check's, the sensitivities', then any a
// front end adds (a map's); within each by start, evaluation, the point's
// place, its values and its role, so that the threads' order changes
// nothing.
using RowOrder =
    std::tuple<int, std::size_t, std::size_t, std::size_t, std::vector<double>, std::string>;
RowOrder row_order(const Point &pt);

// How one start ended.
struct StartEnd {
  std::vector<double> x0;   // where it started
  std::vector<double> x;    // its best point within the limits (NaN: none)
  double objective = std::numeric_limits<double>::quiet_NaN();
  bool feasible = false;
  double violation = std::numeric_limits<double>::infinity(); // least, relative
  std::vector<double> least_violation_x;
  std::string ended; // NLopt's reason, or the case that stopped it
  // Why, in words where NLopt's name alone misleads: its budget ran out,
  // or no point of it was defined to step from ("" otherwise).
  std::string ended_why;
  // Whether any of its cases ran to its end, and any with every figure
  // the search needs defined.
  bool any_ran = false, any_defined = false;
  // The points the method asked for, and the cases that ran for them
  // (those a stop left unstarted not among them).
  std::size_t evaluations = 0, runs = 0;
  std::vector<std::vector<double>> path; // the points the method asked for
};

// What the point an answer reports is.  An optimum is claimed only where
// it is checked: no neighbour one xtol away along any free field (the bound
// itself for a field within an xtol of it) that meets the limits is better
// by more than ftol, and every one of them ran to its end with its figures
// defined.
enum class Verdict {
  optimum,         // checked
  edge,            // a neighbour failed, stopped or left a figure undefined
  better_nearby,   // a neighbour within the limits is better beyond ftol
  starts_disagree, // a start ended within an xtol of it, its objective beyond ftol
  stopped,         // the search was stopped before its end
  no_feasible,     // no point met the limits
  nothing_defined, // no case ran to its end with the figures defined
};

// The verdict in words, as the answer's first line says it.
const char *verdict_words(Verdict v);

// The sensitivities of the objective and the limits' figures at an
// answer's point, by its free fields, as sensitivity computes them.
struct Sensitivities {
  bool made = false; // tried at the point (found, the search not stopped)
  std::vector<std::string> figures; // the objective, then each limit's figure once
  std::vector<const Field *> fields; // the free fields that can be differentiated there
  std::vector<std::string> refused;  // why each other cannot
  bool computed = false; // the table is there; else error says why (fields not empty)
  std::string error;
  sensitivity::Answer table; // [figure][field], in the orders above
};

struct Answer {
  bool found = false; // a best point within the limits (an optimum or not)
  Verdict verdict = Verdict::nothing_defined;
  std::size_t start = 0; // the start that found it
  std::vector<double> x;
  double objective = 0;
  std::vector<double> figures;       // the optimum's row's figures
  // Per free field, the bound that holds it: -1 low, 1 high, 0 none.  A
  // field within an xtol of a bound is held there where the objective
  // improves towards the bound (the derivative's sign there), not by its
  // distance alone.
  std::vector<int> bound;
  std::vector<double> limit_values;  // per limit
  std::vector<bool> limit_active;
  // Per limit, how far beyond its value the optimum lies (0 where it lies
  // within), in the figure's unit: a limit counts as met to within
  // feasible_share of its value (absolute where the value is 0).
  std::vector<double> limit_excess;
  // Where the verdict is better_nearby: the better neighbour and its
  // objective (starts_disagree: the other start's end); where edge: the
  // neighbour that did not run to its end.
  std::vector<double> neighbour_x;
  double neighbour_objective = std::numeric_limits<double>::quiet_NaN();
  std::string neighbour_why; // the edge neighbour's status or undefined figure
  // Why the optimum's cycle ends ("" without a cycle), and the start that
  // found it ran out of its budget.
  std::string cycle_end;
  bool budget_ran_out = false;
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
  Sensitivities sensitivities; // once sensitivities_at has made them
};

// What one point gave the search: the figures a problem's indices read
// (point_figures: the row's, then the free fields' values; empty where the
// case did not run to its end, or left undefined a figure the search
// needs) and why not; why its cycle ended ("" without one).
struct Value {
  std::vector<double> figures;
  bool ran = false; // to its end
  // Its case never started (the search was stopped first): it counts
  // among no start's runs.
  bool skipped = false;
  std::string why;  // where figures is empty
  std::string cycle_end;
};

// Where the search's points are run.  solve runs them through the case
// study's runner; a test may give a function of its own.
class Evaluator {
public:
  virtual ~Evaluator() = default;
  // The points (the free fields' values, in their units), together; start
  // and iteration as a Point has them (none outside a start), threads the
  // most at once.
  virtual std::vector<Value> run(const std::vector<std::vector<double>> &xs,
                                 const std::vector<std::string> &roles, std::size_t start,
                                 std::size_t iteration, unsigned threads) const = 0;
};

// How far past a limit's value a point still counts as meeting it, as a
// share of the value (absolute where the value is 0).
inline constexpr double feasible_share = 1e-7;

// Runs the search.  ran is called for every case, one call at a time, from
// any thread.  Once stop is set no further case starts.  False with error
// where the search could not run at all (the error estimate's case failed,
// no optimiser); an answer without an optimum is true with found false.
bool solve(const Problem &p, const Exports &e, const std::function<void(const Point &)> &ran,
           const std::atomic<bool> &stop, Answer &out, std::string &error);

// The sensitivities at a found answer's point (a.x), unless stop is set:
// a.sensitivities, their cases counted among a.runs and a.failed and each
// reported to ran as a point outside the starts (role "sensitivity" for
// the point itself, "sensitivity FIELD" for a difference's, "sensitivity
// tight FIELD" at tolerances a tenth).
void sensitivities_at(const Problem &p, const Exports &e,
                      const std::function<void(const Point &)> &ran,
                      const std::atomic<bool> &stop, Answer &a);

// The search on points an evaluator gives, with p.ftol (which must be
// positive) as the tolerance and no error estimate; the objective's scale
// is its size at the box's centre.  False with error where p.ftol is not.
bool solve(const Problem &p, const Evaluator &ev, const std::atomic<bool> &stop, Answer &out,
           std::string &error);

} // namespace morvel::reactor::optimize
