// What the reactor's explicit integrations share: Boost.Odeint's
// Dormand-Prince 5(4) pair under step-size control, an error norm with an
// absolute tolerance per component, and a first step chosen from the
// problem.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include <boost/numeric/odeint/algebra/default_operations.hpp>
#include <boost/numeric/odeint/stepper/controlled_runge_kutta.hpp>
#include <boost/numeric/odeint/stepper/runge_kutta_dopri5.hpp>

namespace morvel::reactor::rk {

namespace odeint = boost::numeric::odeint;

// A right-hand side that cannot be evaluated at a trial state.  retry: the
// state is unphysical (a step too long), a shorter step may do; otherwise
// the model cannot go on, and why says so.
struct Fault {
  bool retry;
  std::string why;
};

// The largest of |err_i| / (atol_i + rtol |x_i|) over the first `checked`
// components, x taken at the start of the step; infinite where the error
// is not a number, so that such a step is always refused and shortened.
template <class Atol>
class ErrorNorm {
public:
  using value_type = double;
  using algebra_type = odeint::range_algebra;
  using operations_type = odeint::default_operations;

  ErrorNorm(double rtol, Atol atol, std::size_t checked)
      : rtol_(rtol), atol_(std::move(atol)), checked_(checked) {}

  template <class State, class Deriv, class Err, class Time>
  double error(const State &x_old, const Deriv &, Err &x_err, Time) const {
    double e = 0;
    for (std::size_t i = 0; i < checked_; ++i) {
      const double r = std::fabs(x_err[i]) / (atol_[i] + rtol_ * std::fabs(x_old[i]));
      if (!(r <= e)) // also a NaN
        e = std::isnan(r) ? std::numeric_limits<double>::infinity() : r;
    }
    return e;
  }
  template <class Algebra, class State, class Deriv, class Err, class Time>
  double error(Algebra &, const State &x_old, const Deriv &dxdt, Err &x_err, Time dt) const {
    return error(x_old, dxdt, x_err, dt);
  }

  double rtol() const { return rtol_; }
  const Atol &atol() const { return atol_; }
  std::size_t checked() const { return checked_; }

private:
  double rtol_;
  Atol atol_;
  std::size_t checked_;
};

// The Dormand-Prince pair on State under step control with that norm,
// keeping the derivative at the step's end for the next step (first same
// as last).  Odeint picks the algebra from State (std::array's has a fixed
// size and allocates nothing).
template <class State>
using Stepper = odeint::runge_kutta_dopri5<State>;
template <class State>
using Controlled =
    odeint::controlled_runge_kutta<Stepper<State>, ErrorNorm<State>,
                                   odeint::default_step_adjuster<double, double>,
                                   odeint::initially_resizer,
                                   odeint::explicit_error_stepper_fsal_tag>;

// The weighted max norm of v, with the weights of a tolerance.
template <class Norm, class V, class X>
double weighted(const Norm &norm, const V &v, const X &x) {
  double m = 0;
  for (std::size_t i = 0; i < norm.checked(); ++i)
    m = std::max(m, std::fabs(v[i]) / (norm.atol()[i] + norm.rtol() * std::fabs(x[i])));
  return m;
}

// A first step for a method of order `order` from x0 with derivative f0:
// the usual estimate from the sizes of x0, f0 and of the change of f over
// a trial explicit Euler step (Hairer, Norsett and Wanner, Solving ODEs I,
// II.4).  f(x, dxdt) evaluates the right-hand side.
template <class State, class Norm, class F>
double first_step(const Norm &norm, const State &x0, const State &f0, double span, int order,
                  F &&f) {
  const double d0 = weighted(norm, x0, x0), d1 = weighted(norm, f0, x0);
  // (A state or a rate that its tolerance counts as zero gives the trial
  // step the algorithm's fixed 1e-6, in the problem's own unit: h or kg.)
  double h0 = d0 < 1e-5 || d1 < 1e-5 ? 1e-6 : 0.01 * d0 / d1;
  h0 = std::min(h0, span);
  State x1 = x0, f1 = f0;
  for (std::size_t i = 0; i < x1.size(); ++i)
    x1[i] = x0[i] + h0 * f0[i];
  f(x1, f1);
  State df = f1;
  for (std::size_t i = 0; i < df.size(); ++i)
    df[i] = (f1[i] - f0[i]) / h0;
  const double d2 = weighted(norm, df, x0);
  const double h1 = std::max(d1, d2) <= 1e-15 ? std::max(1e-6 * span, h0 * 1e-3)
                                               : std::pow(0.01 / std::max(d1, d2), 1.0 / (order + 1));
  return std::min({100 * h0, h1, span});
}

} // namespace morvel::reactor::rk
