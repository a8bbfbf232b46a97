// The explicit methods of the reactor's integrations, one step at a time:
// Boost.Odeint's Dormand-Prince 5(4) pair, and a Bogacki-Shampine 3(2)
// pair of its own for a span that one step crosses well within the
// tolerance.  The step control around them is the reactor's own
// (step.hpp), shared with the implicit method.
#pragma once

#include <boost/numeric/odeint/stepper/runge_kutta_dopri5.hpp>

#include "reactor/problem.hpp"

namespace morvel::reactor {

template <class State>
class DormandPrince {
public:
  static constexpr int order = 5, error_order = 4;
  // A refused step shrinks by e^(-1/3), Boost.Odeint's rule (one below
  // the embedded order): more than the estimate, of order h^5, asks, which
  // keeps the retry from a second refusal.
  static constexpr int shrink_order = error_order - 1;

  // One step of length h from x with derivative dxdt at W: the new state,
  // its derivative (first same as last: a step from where the last one
  // ended costs six evaluations of the right-hand side) and the difference
  // of the embedded pair.  The problem's right-hand side may throw.
  template <class Problem>
    requires RightHandSide<Problem, State>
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

// The Bogacki-Shampine 3(2) pair, first same as last: three evaluations of
// the right-hand side a step against the Dormand-Prince pair's six, for a
// span that one step of either crosses well within the tolerance.  Written
// out here because Boost.Odeint's generic explicit stepper does not hand
// back the derivative at the step's end, this pair's last stage: through
// it a step would cost four.
template <class State>
class BogackiShampine {
public:
  static constexpr int order = 3, error_order = 2;
  // A refused step shrinks by e^(-1/3), to where the estimate, of order
  // h^3, meets the tolerance.  The Dormand-Prince pair's rule would give
  // e^-1 here, a third of what a step refused at twice the tolerance needs
  // (0.45 of it for 0.71).  This pair takes only cells one step crossed
  // far inside the tolerance, so it is refused where such a cell changed:
  // on the benchmark's 5 atm bed 281 times, where -1/3 takes 0.987 times
  // the calls of -1 at the same errors against the reference, and three
  // times on the 10 kg bed (0.999 times); the other cases refuse none.
  static constexpr int shrink_order = 3;

  template <class Problem>
    requires RightHandSide<Problem, State>
  void step(Problem &problem, const State &x, const State &dxdt, double W, double h, State &out,
            State &dxdt_out, State &err) {
    State k2 = x, k3 = x, u = x;
    for (std::size_t i = 0; i < u.size(); ++i)
      u[i] = x[i] + h * a21 * dxdt[i];
    evaluate(problem, W + c2 * h, u, k2);
    for (std::size_t i = 0; i < u.size(); ++i)
      u[i] = x[i] + h * a32 * k2[i];
    evaluate(problem, W + c3 * h, u, k3);
    for (std::size_t i = 0; i < u.size(); ++i)
      out[i] = x[i] + h * (b1 * dxdt[i] + b2 * k2[i] + b3 * k3[i]);
    evaluate(problem, W + h, out, dxdt_out);
    for (std::size_t i = 0; i < u.size(); ++i)
      err[i] = h * (e1 * dxdt[i] + e2 * k2[i] + e3 * k3[i] + e4 * dxdt_out[i]);
  }

private:
  static constexpr double c2 = 0.5, c3 = 0.75, a21 = 0.5, a32 = 0.75;
  static constexpr double b1 = 2.0 / 9, b2 = 1.0 / 3, b3 = 4.0 / 9;
  // The third-order weights less the embedded second-order ones (7/24,
  // 1/4, 1/3, 1/8, the last on the derivative at the step's end).
  static constexpr double e1 = 2.0 / 9 - 7.0 / 24, e2 = 1.0 / 3 - 1.0 / 4, e3 = 4.0 / 9 - 1.0 / 3,
                          e4 = -1.0 / 8;
};

} // namespace morvel::reactor
