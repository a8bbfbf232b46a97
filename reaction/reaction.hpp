// Kinetics of butene dehydrogenation with coke deactivation.
#pragma once

namespace morvel {

// T in K, P total pressure, y(1..4) mole fractions, c coke content.
// Writes S(1..4) source terms, r(1..3) rates, rc coke formation rate.
void GCTSL_CALC(double T, double P, const double *y, double c, double *S,
                double *r, double &rc) noexcept;

// Writes the three reaction heats dH(1..3).
void GCTHT_CALC(double *dH) noexcept;

} // namespace morvel
