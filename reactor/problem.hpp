// What the reactor's step controller (step.hpp) and its methods (rk.hpp,
// rosenbrock.hpp) ask of the problem they integrate: the gas along the bed
// (bed.hpp), the coke in time (coke.hpp).
#pragma once

#include <concepts>
#include <string>

namespace morvel::reactor {

// A right-hand side that does not depend on the independent variable:
// f(x, dxdt).  It may throw Unphysical for a trial state outside the
// physical range, which the controller refuses and shortens.
template <class P, class State>
concept Autonomous = requires(P &p, const State &x, State &dxdt) { p.f(x, dxdt); };

// A right-hand side, f(W, x, dxdt) where it depends on W itself.
template <class P, class State>
concept RightHandSide =
    Autonomous<P, State> || requires(P &p, double W, const State &x, State &dxdt) {
      p.f(W, x, dxdt);
    };

// A problem with a range: n_limits functions of the state that stay
// positive inside it, and the message for a stop at W where the limit of
// that index (or, at -1, the one the state shows) was reached.  The
// controller locates where a step leaves the range and throws a Stop
// there.
template <class P, class State>
concept BoundedRange =
    RightHandSide<P, State> && requires(const P &p, const State &x, double *g, int limit) {
      { P::n_limits } -> std::convertible_to<int>;
      requires(P::n_limits > 0);
      p.limits(x, g);
      { p.stop_message(0.0, x, limit) } -> std::convertible_to<std::string>;
    };

// A problem told of each accepted step (step.hpp's AcceptedStep), while
// the method still holds its stages; true pauses the span there.
template <class P, class Step>
concept WatchesSteps = requires(P &p, const Step &step) {
  { p.accepted(step) } -> std::convertible_to<bool>;
};

// The right-hand side of a problem at W, whether or not it depends on W.
template <class Problem, class State>
  requires RightHandSide<Problem, State>
void evaluate(Problem &p, double W, const State &x, State &dxdt) {
  if constexpr (Autonomous<Problem, State>)
    p.f(x, dxdt);
  else
    p.f(W, x, dxdt);
}

} // namespace morvel::reactor
