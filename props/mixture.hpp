// Mixture properties of y(1..n), the component order of components.hpp.
// Compositions are used as given: nothing is normalised or checked.
#pragma once

#include <cstdint>

namespace morvel {

// Molar mass, g/mol.
void AVMOLW_CALC(const double *y, std::int64_t n, double &M) noexcept;
// Enthalpy relative to 273.15 K, kJ/mol: Cp at T times (T - 273.15).
void GENTHM_CALC(double T, const double *y, std::int64_t n, double &H) noexcept;
// Heat capacity, kJ/(mol K).
void GHCAPMCV_CALC(double T, const double *y, std::int64_t n,
                   double &C) noexcept;
// Viscosity: 0.001 times the mole-fraction mix of the component terms.
void GVISC_CALC(double T, const double *y, std::int64_t n, double &V) noexcept;

} // namespace morvel
