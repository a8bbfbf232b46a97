// Constants of the three reactions, in the order used throughout:
// 1 butene <=> butadiene + hydrogen, 2 coke from butene, 3 coke from
// butadiene.  Rates follow the host's units for pressure; nothing converts.
#pragma once

namespace morvel::reaction {

inline constexpr double k0[3] = {5072.22, 43300.0, 141.89}; // pre-exponential
inline constexpr double E[3] = {29236.0, 32860.0, 21042.0}; // J/mol
inline constexpr double alpha[3] = {42.12, 45.53, 45.53};   // deactivation
inline constexpr double dH[3] = {162.33902, 0.12552, -162.2135};

inline constexpr double R = 8.31441;   // J/(mol K)
inline constexpr double Keq = 0.0018;  // p1 p3 / p2 at equilibrium
inline constexpr double KB = 1.727;    // adsorption of butene
inline constexpr double KH = 3.593;    // adsorption of hydrogen
inline constexpr double KD = 38.028;   // adsorption of butadiene
inline constexpr double KHC = 1.695;   // hydrogen inhibition, on sqrt(p3)
inline constexpr double nB = 0.743;    // order of reaction 2 in p2
inline constexpr double nD = 0.853;    // order of reaction 3 in p1
inline constexpr double MC = 12.011;   // molar mass of carbon
inline constexpr double inv_MC = 1.0 / MC;
inline constexpr double nuC = 0.25;    // component per coke carbon
inline constexpr double pmin = 1e-20;  // coking rates floor below this
inline constexpr double S4 = 1e-20;    // nitrogen's source: tiny, not zero

// alpha(j) MC, rounded once in double as the product of the two constants.
inline constexpr double aMC1 = alpha[0] * MC;
inline constexpr double aMC23 = alpha[1] * MC;
static_assert(alpha[1] == alpha[2], "one deactivation factor serves 2 and 3");

} // namespace morvel::reaction
