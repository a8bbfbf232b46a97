// The explicit method of the reactor's integrations: Boost.Odeint's
// Dormand-Prince 5(4) pair, one step at a time.  The step control around
// it is the reactor's own (step.hpp), shared with the implicit method.
#pragma once

#include <boost/numeric/odeint/stepper/runge_kutta_dopri5.hpp>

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
  // problem.f(x, dxdt) evaluates the right-hand side and may throw.
  template <class Problem>
  void step(Problem &problem, const State &x, const State &dxdt, double W, double h, State &out,
            State &dxdt_out, State &err) {
    auto sys = [&problem](const State &u, State &du, double) { problem.f(u, du); };
    stepper_.do_step(sys, x, dxdt, W, out, dxdt_out, h, err);
  }

private:
  boost::numeric::odeint::runge_kutta_dopri5<State> stepper_;
};

} // namespace morvel::reactor
