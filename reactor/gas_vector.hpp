// The gas state along the bed as the integrators hold it.
#pragma once

#include <array>

namespace morvel::reactor {

// F(1..4) kmol/h, T K, P atm and Q, the integral of the coking rate rc
// over the catalyst passed, kmol C/h.
enum : int { iT = 4, iP = 5, iQ = 6, n_gas = 7 };
using GasVector = std::array<double, n_gas>;

// The components under error control: the flows, T and P.  Q is a
// quadrature riding on their stages and feeds nothing back.
inline constexpr int n_controlled = iQ;

// The functions of the state that stay positive while the gas is inside
// the model's range.
inline constexpr int n_limits = 3;

} // namespace morvel::reactor
