// The sensitivities of a case's figures to its fields: d figure / d field
// and d ln figure / d ln field, by central differences at two steps, each
// with an error estimate from their difference.  Every case runs through
// the case study's runner.  Values and error text; nothing here prints.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "reactor/study.hpp"

namespace morvel::reactor::sensitivity {

struct Request {
  Case base;              // checked, the reported times among its output times
  std::vector<double> at; // the reported times
  std::vector<std::size_t> figures; // indices in study::figure_names(at)
  std::vector<const Field *> fields;
  // The larger step, a share of each field's value; the smaller is half.
  double step = 1e-3;
  unsigned threads = 1;
};

// Why a field cannot be differentiated in c (empty where it can): a whole
// number, a value of zero (the step is a share of it), unset, or a step
// that leaves the field's range on either side.
std::string field_refusal(const Field &f, const Case &c, double step);

// Checks every field; false with error naming the first refused.
bool check(const Request &r, std::string &error);

struct Derivative {
  static constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  double value = nan, error = nan;           // d figure / d field, in their units
  double normalised = nan, normalised_error = nan; // d ln figure / d ln field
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
// the base case), the value it took and how the case ended.
using Ran = std::function<void(const Field *field, double value, const study::Outcome &)>;

// Runs the base case and four cases a field (x +- h, x +- h/2) on up to
// r.threads threads.  A derivative whose cases failed or whose figure is
// not defined there stays NaN.  False with error where the base case
// itself failed.
bool compute(const Request &r, const Exports &e, const std::atomic<bool> &stop, Answer &out,
             std::string &error, const Ran &ran = {});

} // namespace morvel::reactor::sensitivity
