// The one error norm of the reactor's integrations, along the bed and in
// time, and the first step chosen from it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace morvel::reactor {

// The largest of |err_i| / (atol_i + rtol |x_i|) over the first `checked`
// components, x taken at the start of the step: a step is accepted where
// this is at most 1.  Components past `checked` ride along uncontrolled
// (along the bed: Q, the integral of the coking rate, a quadrature on the
// stages of the flows, T and P).  A NaN error reads as infinite, so that
// such a step is always refused and shortened.
template <class Vector>
class ErrorNorm {
public:
  ErrorNorm(double rtol, Vector atol, std::size_t checked)
      : rtol_(rtol), atol_(std::move(atol)), checked_(checked) {}

  template <class X, class E>
  double operator()(const X &x, const E &err) const {
    double e = 0;
    for (std::size_t i = 0; i < checked_; ++i) {
      const double r = std::fabs(err[i]) / (atol_[i] + rtol_ * std::fabs(x[i]));
      if (!(r <= e)) // also a NaN
        e = std::isnan(r) ? std::numeric_limits<double>::infinity() : r;
    }
    return e;
  }

private:
  double rtol_;
  Vector atol_;
  std::size_t checked_;
};

// A first step for a method of order `order` from x0 with derivative f0:
// the usual estimate from the sizes of x0, f0 and of the change of f over
// a trial explicit Euler step (Hairer, Norsett and Wanner, Solving ODEs I,
// II.4), here one of length h0 that gave the derivative f1.
template <class State, class Norm>
double first_step_from(const Norm &norm, const State &x0, const State &f0, double span, int order,
                       double h0, const State &f1) {
  const double d0 = norm(x0, x0), d1 = norm(x0, f0);
  State df = f1;
  for (std::size_t i = 0; i < df.size(); ++i)
    df[i] = (f1[i] - f0[i]) / h0;
  const double d2 = norm(x0, df);
  const double h1 = std::max(d1, d2) <= 1e-15
                        ? std::max(1e-6 * span, h0 * 1e-3)
                        : std::pow(0.01 / std::max(d1, d2), 1.0 / (order + 1));
  // The trial step bounds the estimate to a hundred times itself where it
  // came from the state's size; from a state its tolerance counts as zero
  // (the fresh catalyst's coke) it was arbitrary, and the estimate from the
  // change of the derivative stands alone: bounded by the trial step, the
  // first steps would spend several more in growing fivefold at a time.
  if (d0 < 1e-5)
    return std::min(h1, span);
  return std::min({100 * h0, h1, span});
}

// The same with the trial step taken here; f(x, dxdt) evaluates the
// right-hand side.
template <class State, class Norm, class F>
double first_step(const Norm &norm, const State &x0, const State &f0, double span, int order,
                  F &&f) {
  const double d0 = norm(x0, x0), d1 = norm(x0, f0);
  // (A state or a rate that its tolerance counts as zero gives the trial
  // step the algorithm's fixed 1e-6, in the problem's own unit: h or kg.)
  double h0 = d0 < 1e-5 || d1 < 1e-5 ? 1e-6 : 0.01 * d0 / d1;
  h0 = std::min(h0, span);
  State x1 = x0, f1 = f0;
  for (std::size_t i = 0; i < x1.size(); ++i)
    x1[i] = x0[i] + h0 * f0[i];
  f(x1, f1);
  return first_step_from(norm, x0, f0, span, order, h0, f1);
}

} // namespace morvel::reactor
