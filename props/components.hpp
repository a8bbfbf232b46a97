// Constants of the four components, in the library's fixed order:
// 1 butadiene, 2 butene, 3 hydrogen, 4 nitrogen.
#pragma once

#include <cmath>
#include <cstdint>

namespace morvel::props {

inline constexpr int ncomp = 4;

// Molar mass, g/mol.
inline constexpr double MW[ncomp] = {54.092, 56.108, 2.016, 28.013};

// Ideal-gas heat capacity Cp = a + b T + c T^2 + d T^3, J/(mol K), T in K.
struct CpPoly {
  double a, b, c, d;
};
inline constexpr CpPoly cp_poly[ncomp] = {
    {11.2, 0.2723, -1.468e-4, 3.089e-8},
    {-2.994, 0.3523, -1.982e-4, 4.463e-8},
    {27.143, 0.009273, -1.38e-5, 7.645e-9},
    {31.15, -0.01356, 2.679e-5, -1.168e-8},
};

// Viscosity term mu = 10^(B (1/T - 1/A)), A and B in K.
struct ViscPair {
  double A, B;
};
inline constexpr ViscPair visc_pair[ncomp] = {
    {151.86, 256.3},
    {151.86, 256.3},
    {5.39, 13.82},
    {46.14, 90.3},
};

// Nested (Horner) form: three multiplies, three adds.
constexpr double Cp(int i, double T) noexcept {
  const CpPoly &p = cp_poly[i];
  return ((p.d * T + p.c) * T + p.b) * T + p.a;
}

// 1/A(i), rounded once at compile time exactly as the division at run time.
inline constexpr double visc_inv_A[ncomp] = {
    1.0 / visc_pair[0].A, 1.0 / visc_pair[1].A, 1.0 / visc_pair[2].A,
    1.0 / visc_pair[3].A};

// The term at 1/T, which the caller forms once for all components.
inline double mu_at_inverse_T(int i, double inv_T) noexcept {
  return std::pow(10.0, visc_pair[i].B * (inv_T - visc_inv_A[i]));
}

// Mole-fraction weighted sum over the components a caller names.  The
// tables end at four rows: a count above four sums four, a count of zero
// or below is the empty sum and reads no composition value.
template <class Term>
inline double mole_sum(const double *y, std::int64_t n, Term term) noexcept {
  const int used = n <= 0 ? 0 : n >= ncomp ? ncomp : static_cast<int>(n);
  double s = 0.0;
  for (int i = 0; i < used; ++i)
    s += y[i] * term(i);
  return s;
}

// Sum of y(i) Cp(i, T), J/(mol K): shared by the enthalpy and the heat
// capacity, which differ only in the factors applied to it.
inline double cp_sum(double T, const double *y, std::int64_t n) noexcept {
  return mole_sum(y, n, [T](int i) { return Cp(i, T); });
}

} // namespace morvel::props
