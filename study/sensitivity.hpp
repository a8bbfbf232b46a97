// The sensitivities of a case's figures to its fields: d figure / d field
// and d ln figure / d ln field, by Richardson's central difference
// (study/differences), each with an error estimate that covers the
// truncation, the figure's noise, its rounding and the integration's
// tolerances (the same points run again at tolerances a tenth); where the
// figure's slope jumps at the case, the two one-sided slopes instead.
// Every case runs through the case study's runner.  Values and refusals;
// nothing here prints.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "study/study.hpp"

namespace morvel::reactor::sensitivity {

struct Request {
  Case base;              // checked, the reported times among its output times
  std::vector<double> at; // the reported times
  std::vector<std::size_t> figures; // indices in study::figure_names(at)
  std::vector<std::string> figure_names; // as asked for, one a figure
  std::vector<const Field *> fields;
  // The larger step, a share of each field's value; the smaller is half.
  double step = 1e-3;
  unsigned threads = 1;
};

// A request as a front end's user gives it, each text as typed; an absent
// optional was not given.
struct Texts {
  std::string of;     // FIGURE,...
  std::string fields; // FIELD,...
  std::optional<std::string> at, step;
};

// Reads t against base (checked, unchanged but for the reported times it
// takes): the reported times, the figures (each one that applies to the
// case), the fields, the step, then every field checked against the step.
// False with the refusal: its item (at, figure, field or step), for a
// figure its index and name, for the fields the list as given, for the
// step its text, and why.  threads is left for the caller.
bool read_request(const Texts &t, const Case &base, Request &out, study::Refusal &refusal);

// Why a field cannot be differentiated in c (empty where it can): a whole
// number, a value of zero (the step is a share of it), unset, or a step
// that leaves the field's range on either side.
std::string field_refusal(const Field &f, const Case &c, double step);

// Why step cannot resolve the fields (empty where it can): the smaller
// step moves some field by fewer than min_ulps of its own ulps, so that
// its differences are rounding; the words name the smallest step that
// resolves every field.
inline constexpr double min_ulps = 4;
std::string step_refusal(const std::vector<const Field *> &fields, const Case &c, double step);

// Checks every field and the step; false with the item (field or step) at
// fault and why.
bool check(const Request &r, study::Refusal &refusal);

struct Derivative {
  static constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  double value = nan, error = nan;           // d figure / d field, in their units
  double normalised = nan, normalised_error = nan; // d ln figure / d ln field
  // The figure is not differentiable at the case (its slope jumps within
  // the steps): value and error are NaN, left and right its one-sided
  // slopes at the tighter tolerances, in the derivative's units.
  bool kink = false;
  double left = nan, right = nan;
};

struct Answer {
  std::vector<double> figures; // at the base case, per figure asked for
  std::vector<double> x, h;    // per field: its value and the larger step
  std::vector<std::vector<Derivative>> d; // [figure][field]
  std::size_t runs = 0, failed = 0;
  std::vector<std::string> failures; // each failed case, FIELD = VALUE: reason
  double seconds = 0;
};

// One case run, for a caller that writes them: the field stepped (null for
// the base case), the value it took, whether it ran at the tighter
// tolerances, and how the case ended.
using Ran =
    std::function<void(const Field *field, double value, bool tight, const study::Outcome &)>;

// Runs the base case and four cases a field (x +- h, x +- h/2), then the
// same at tolerances a tenth (tightened_case), on up to r.threads threads.
// A derivative whose cases failed or whose figure is not defined there
// stays NaN.  False with error where the base case itself failed.
bool compute(const Request &r, const Exports &e, const std::atomic<bool> &stop, Answer &out,
             std::string &error, const Ran &ran = {});

} // namespace morvel::reactor::sensitivity
