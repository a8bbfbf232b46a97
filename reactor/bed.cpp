#include "reactor/bed.hpp"

#include <algorithm>
#include <cstdio>

#include "reactor/shown.hpp"

namespace morvel::reactor {

namespace {

constexpr double R_gas = 8.314462618; // J/(mol K), for the gas density
constexpr double atm = 101325.0;      // Pa

} // namespace

Composition composition(const double *F) {
  double f[4];
  for (int i = 0; i < 4; ++i)
    f[i] = F[i] > 0 ? F[i] : 0.0;
  const double Ft = f[0] + f[1] + f[2] + f[3];
  return {Ft, {f[0] / Ft, f[1] / Ft, f[2] / Ft, f[3] / Ft}};
}

Bed::Bed(const Case &c, Gas &gas) : c_(c), gas_(gas), heats_(gas.heats()) {}

GasVector Bed::inlet() const {
  return {c_.feed[0], c_.feed[1], c_.feed[2], c_.feed[3], c_.T_in, c_.P_in, 0.0};
}

Eval Bed::derivatives(const double *u, double c, double *du, std::string &fault) {
  const Composition mix = composition(u);
  const double Ft = mix.total, T = u[iT], P = u[iP];
  const double *y = mix.y;
  if (!(Ft > 0) || !(T > 0) || !(P > 0)) {
    fault = "the gas left its physical range (total flow " + shown(Ft) + " kmol/h, T " +
            shown(T) + " K, P " + shown(P) + " atm)";
    return Eval::retry;
  }
  const Rates k = gas_.rates(T, P, y, c);
  for (int i = 0; i < 4; ++i)
    du[i] = k.S[i];
  du[iQ] = k.rc;

  du[iT] = 0.0;
  if (c_.adiabatic) {
    const double C = gas_.heat_capacity(T, y); // kJ/(mol K)
    if (!(C > 0)) {
      fault = "the mixture heat capacity is not positive (" + shown(C) + " kJ/(mol K) at T " +
              shown(T) + " K)";
      // Far outside the correlations' range, where only a trial state of
      // a step too long goes: a shorter step stays inside.
      return Eval::retry;
    }
    const double q = heats_[0] * k.r[0] + heats_[1] * k.r[1] + heats_[2] * k.r[2];
    du[iT] = -q / (Ft * C);
  }

  du[iP] = 0.0;
  if (c_.pressure_drop) {
    // Ergun, in SI, then per kg of catalyst and in atm.
    const double M = gas_.molar_mass(y);          // kg/kmol
    const double mu = gas_.viscosity(T, y);       // Pa s
    const double G = Ft * M / 3600.0 / c_.area;   // kg/(m2 s)
    const double rho = P * atm * (M / 1000.0) / (R_gas * T);
    const double eps = c_.void_fraction, dp = c_.particle_diameter;
    const double dPdz = -(G / (rho * dp)) * ((1 - eps) / (eps * eps * eps)) *
                        (150.0 * (1 - eps) * mu / dp + 1.75 * G);
    du[iP] = dPdz / (c_.area * c_.bulk_density) / atm;
  }
  return Eval::ok;
}

void Bed::limits(const double *u, double *g) const {
  g[0] = c_.pressure_drop ? u[iP] - P_floor_share * c_.P_in : 1.0;
  g[1] = c_.adiabatic ? u[iT] - T_min : 1.0;
  g[2] = c_.adiabatic ? T_max - u[iT] : 1.0;
}

bool Bed::leaving(const double *u, double c) {
  double g[n_limits];
  limits(u, g);
  if (!(*std::min_element(g, g + n_limits) <= 0))
    return false;
  double du[n_gas];
  std::string fault;
  if (derivatives(u, c, du, fault) != Eval::ok)
    return false; // the integration that follows says why
  // The limits are linear in the state: their rates are those of P and T.
  const double rate[n_limits] = {c_.pressure_drop ? du[iP] : 0.0, c_.adiabatic ? du[iT] : 0.0,
                                 c_.adiabatic ? -du[iT] : 0.0};
  for (int i = 0; i < n_limits; ++i)
    if (g[i] < 0 || (g[i] == 0 && rate[i] < 0))
      return true;
  return false;
}

std::string Bed::limit_message(double W, const double *u) const {
  // A root is located to within CVODE's rounding of W, so the pressure
  // there may sit a hair above the floor: a relative 1e-9 tells a pressure
  // stop from a temperature one.
  if (c_.pressure_drop && u[iP] <= P_floor_share * c_.P_in * (1 + 1e-9))
    return "the pressure drop exceeds the inlet pressure at W = " + shown(W) + " kg of " +
           shown(c_.mass) + " kg: the pressure has fallen to " + shown(u[iP]) + " atm, " +
           shown(100 * P_floor_share) + " % of the inlet's " + shown(c_.P_in) +
           " atm (a shorter or wider bed, larger particles or a higher "
           "inlet pressure let the gas through)";
  return "the bed temperature leaves " + shown(T_min) + " to " + shown(T_max) +
         " K, the range of the heat-capacity correlations, at W = " + shown(W) + " kg (T = " +
         shown(u[iT]) + " K)";
}

} // namespace morvel::reactor
