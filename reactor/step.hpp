// The step-size rules every integration of the reactor's own loops shares
// (the gas on either method, the coke in time).  Free of the rest of the
// reactor's headers, so that the C++17 file of the implicit method can use
// it too.
#pragma once

#include <algorithm>
#include <string>

#include "reactor/shown.hpp"

namespace morvel::reactor {

// The next step to try toward an end `remaining` away, given the step dt
// the controller proposes: the last one ends on the end exactly, stretched
// by up to a tenth rather than leaving a sliver.
struct Trial {
  double h;
  bool last;
};
inline Trial trial_step(double remaining, double dt) {
  const bool last = remaining <= 1.1 * dt;
  return {last ? remaining : dt, last};
}

// The step to go on with once the trial t was accepted and the controller
// proposed `proposed`: after the last step of a span, which may have been
// cut short, the longer of the proposal and the step before the cut.
inline double carried_step(const Trial &t, double proposed, double dt) {
  return t.last ? std::max(proposed, dt) : proposed;
}

// Whether a step dt from W is lost in the rounding of W (or so small that
// nothing is left to take): an integration held to it cannot go on.
inline bool too_small(double dt, double W) {
  return !(dt > 8 * 2.220446049250313e-16 * (W < 0 ? -W : W)) || !(dt > 1e-290);
}

// What a gas integration held to such a step says, with the fault of the
// last refused trial state, if any.
inline std::string step_fell(double W, double dt, const std::string &last_fault) {
  return "the gas integration failed at W = " + shown(W) + " kg: the step fell to " +
         shown(dt) + " kg" + (last_fault.empty() ? std::string() : " (" + last_fault + ")");
}

} // namespace morvel::reactor
