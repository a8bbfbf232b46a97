// The gas state along the bed as the integrators hold it, and what an
// evaluation of its derivative can say.  Kept free of the rest of the
// reactor's headers so that any integrator's file can use it.
#pragma once

#include <array>

namespace morvel::reactor {

// F(1..4) kmol/h, T K, P atm and Q, the integral of the coking rate rc
// over the catalyst passed, kmol C/h.
enum : int { iT = 4, iP = 5, iQ = 6, n_gas = 7 };
using GasVector = std::array<double, n_gas>;

// The functions of the state that stay positive while the gas is inside
// the model's range.
inline constexpr int n_limits = 3;

// What a right-hand side evaluation says.
enum class Eval {
  ok,
  retry, // the trial state is unphysical: the integrator may try a smaller step
  fail,  // the model cannot go on here
};

} // namespace morvel::reactor
