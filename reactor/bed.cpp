#include "reactor/bed.hpp"

#include <cmath>

#include "reactor/fault.hpp"
#include "reactor/message_number.hpp"

namespace morvel::reactor {

namespace {

// The gas constant of the ideal-gas density in the Ergun equation, SI's
// exact value.  The library's kinetics carry 8.31441 in their Arrhenius
// terms: that one belongs to the fitted rate constants and stays with them.
constexpr double R_gas = 8.314462618; // J/(mol K)
constexpr double atm = 101325.0;      // Pa

std::string state_text(double T, double P, const double *y, double c) {
  const auto n = message_number;
  return "T " + n(T) + " K, P " + n(P) + " atm, y " + n(y[0]) + " " + n(y[1]) + " " + n(y[2]) +
         " " + n(y[3]) + ", c " + n(c) + " kmol C/kg cat";
}

// What the exports answered at one state, for the check that it is all
// finite: the library, not the gas, is at fault where it is not.
struct Answer {
  loader::Routine routine;
  const char *what;
  double value;
};
[[noreturn]] void throw_not_finite(const Answer *a, int n, double T, double P, const double *y,
                                   double c) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(a[i].value))
      throw Unphysical(std::string(loader::export_names[a[i].routine]) + " returned " +
                           a[i].what + " = " + message_number(a[i].value) + " at " +
                           state_text(T, P, y, c),
                       -1);
  // Each finite, their sum not: the balances overflow.
  throw Unphysical("the balances overflow at " + state_text(T, P, y, c), -1);
}

} // namespace

Composition composition(const double *F) {
  double f[4];
  for (int i = 0; i < 4; ++i)
    f[i] = F[i] > 0 ? F[i] : 0.0;
  const double Ft = f[0] + f[1] + f[2] + f[3];
  return {Ft, {f[0] / Ft, f[1] / Ft, f[2] / Ft, f[3] / Ft}};
}

Bed::Bed(const Case &case_, ExportClient &client)
    : case_(case_), client_(client), heats_(client.heats()), T_in_(case_.T_in) {
  const double A = case_.area, eps = case_.void_fraction, dp = case_.particle_diameter;
  // G / rho = Ft T 1000 R / (3600 A P atm), kmol/h, K and atm in; then
  // / dp (1 - eps) / eps^3 and / (A rho_b) per kg of catalyst, / atm.
  ergun_.flow = 1000.0 * R_gas / (3600.0 * A * atm) / dp * ((1 - eps) / (eps * eps * eps)) /
                (A * case_.bulk_density) / atm;
  ergun_.viscous = 150.0 * (1 - eps) / dp;
  ergun_.inertial = 1.75 / (3600.0 * A); // G per (Ft M)
}

GasVector Bed::inlet() const {
  return {case_.feed[0], case_.feed[1], case_.feed[2], case_.feed[3], T_in_, case_.P_in, 0.0};
}

void Bed::f(const GasVector &u, GasVector &du) {
  const Composition mix = composition(u.data());
  const double Ft = mix.total, T = u[iT], P = u[iP];
  const double *y = mix.y;
  if (!(Ft > 0) || !(T > 0) || !(P > 0) || !std::isfinite(Ft) || !std::isfinite(T) ||
      !std::isfinite(P)) {
    // Past zero a balance that is on has passed its limit on the way.
    const int limit = !(P > 0) && case_.pressure_drop ? pressure_floor
                      : !(T > 0) && case_.adiabatic   ? temperature_low
                                                      : -1;
    throw Unphysical("the gas left its physical range (total flow " + message_number(Ft) +
                         " kmol/h, T " + message_number(T) + " K, P " + message_number(P) +
                         " atm)",
                     limit);
  }
  const Rates k = client_.rates(T, P, y, coke_);
  for (int i = 0; i < 4; ++i)
    du[i] = k.S[i];
  du[iQ] = k.rc;

  double C = 1, M = 1, mu = 1;
  du[iT] = 0.0;
  if (case_.adiabatic) {
    C = client_.heat_capacity(T, y); // kJ/(mol K)
    const double q = heats_[0] * k.r[0] + heats_[1] * k.r[1] + heats_[2] * k.r[2];
    du[iT] = -q / (Ft * C);
  }
  du[iP] = 0.0;
  if (case_.pressure_drop) {
    // Ergun per kg of catalyst, in atm: dP/dW = dP/dz / (area rho_b), with
    // dP/dz = -(G / (rho dp)) (1 - eps) / eps^3 (150 (1 - eps) mu / dp + 1.75 G),
    // G = Ft M / 3600 / area and rho = P M / (R T) in SI.  The molar mass
    // cancels in G / rho: what is left is ergun_.flow Ft T / P times the
    // bracket, with the constants folded once.
    M = client_.molar_mass(y);    // kg/kmol
    mu = client_.viscosity(T, y); // Pa s
    du[iP] = -ergun_.flow * Ft * T / P * (ergun_.viscous * mu + ergun_.inertial * Ft * M);
  }
  // One test of everything the exports answered and the balances made of
  // it; the slow path finds what is at fault.
  double all = 0;
  for (double v : du)
    all += v;
  if (!std::isfinite(all + k.r[0] + k.r[1] + k.r[2] + C + M + mu)) {
    const Answer a[] = {{loader::gctsl, "a source term", k.S[0]},
                        {loader::gctsl, "a source term", k.S[1]},
                        {loader::gctsl, "a source term", k.S[2]},
                        {loader::gctsl, "a source term", k.S[3]},
                        {loader::gctsl, "a rate", k.r[0]},
                        {loader::gctsl, "a rate", k.r[1]},
                        {loader::gctsl, "a rate", k.r[2]},
                        {loader::gctsl, "the coking rate", k.rc},
                        {loader::ghcapmcv, "the heat capacity", C},
                        {loader::avmolw, "the molar mass", M},
                        {loader::gvisc, "the viscosity", mu}};
    throw_not_finite(a, 11, T, P, y, coke_);
  }
  if (case_.adiabatic && !(C > 0))
    // Far outside the correlations' range, where only a trial state of a
    // step too long goes: a shorter step stays inside.
    throw Unphysical("the mixture heat capacity is not positive (" + message_number(C) +
                         " kJ/(mol K) at T " + message_number(T) + " K)",
                     -1);
}

void Bed::limits(const GasVector &u, double *g) const {
  g[pressure_floor] = case_.pressure_drop ? u[iP] - P_floor_share * case_.P_in : 1.0;
  g[temperature_low] = case_.adiabatic ? u[iT] - T_min : 1.0;
  g[temperature_high] = case_.adiabatic ? T_max - u[iT] : 1.0;
}

std::string Bed::stop_message(double W, const GasVector &u, int limit) const {
  // A root is located to within the rounding of W, so the pressure there
  // may sit a hair above the floor: a relative 1e-9 tells a pressure stop
  // from a temperature one.
  const double floor = P_floor_share * case_.P_in;
  const bool at_floor = case_.pressure_drop && u[iP] <= floor * (1 + 1e-9);
  if (limit < 0)
    limit = at_floor ? pressure_floor : temperature_low;
  if (limit == pressure_floor)
    return "the pressure drop exceeds the inlet pressure at W = " + message_number(W) + " kg of " +
           message_number(case_.mass) + " kg: the pressure " +
           (at_floor ? "has fallen to " + message_number(u[iP]) + " atm, "
                     : "falls to its floor, within the rounding of W, ") +
           message_number(100 * P_floor_share) + " % of the inlet's " + message_number(case_.P_in) +
           " atm (a shorter or wider bed, larger particles or a higher "
           "inlet pressure let the gas through)";
  return "the bed temperature leaves " + message_number(T_min) + " to " + message_number(T_max) +
         " K, the range of the heat-capacity correlations, at W = " + message_number(W) +
         " kg (T = " + message_number(u[iT]) + " K)";
}

} // namespace morvel::reactor
