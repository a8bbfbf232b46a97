// The explicit method of the reactor's integrations: Boost.Odeint's
// Dormand-Prince 5(4) pair, one step at a time.  The step control around
// it is the reactor's own (step.hpp), shared with the implicit method.
#pragma once

#include <boost/numeric/odeint/stepper/runge_kutta_dopri5.hpp>

#include "reactor/step.hpp"

namespace morvel::reactor {

template <class State>
class DormandPrince {
public:
  static constexpr int order = 5, error_order = 4;
  // Whether the derivative at a step's end comes with the step (first same
  // as last), so that a step from where the last one ended costs six
  // evaluations of the right-hand side.
  static constexpr bool derivative_at_end = true;

  // One step of length h from x with derivative dxdt at W: the new state,
  // its derivative and the difference of the embedded pair.
  // The problem's right-hand side (step.hpp's evaluate) may throw.
  template <class Problem>
  void step(Problem &problem, const State &x, const State &dxdt, double W, double h, State &out,
            State &dxdt_out, State &err) {
    auto sys = [&problem](const State &u, State &du, double t) { evaluate(problem, t, u, du); };
    stepper_.do_step(sys, x, dxdt, W, out, dxdt_out, h, err);
  }

  // The state at t inside the last step taken, from W0 (x0, f0) to W1
  // (x1, f1): the pair's continuous extension, of order four, from the
  // stages that step left in the stepper.  Valid until the next step.
  void interpolate(double t, double W0, const State &x0, const State &f0, double W1,
                   const State &x1, const State &f1, State &out) const {
    stepper_.calc_state(t, out, x0, f0, W0, x1, f1, W1);
  }

private:
  boost::numeric::odeint::runge_kutta_dopri5<State> stepper_;
};

} // namespace morvel::reactor
