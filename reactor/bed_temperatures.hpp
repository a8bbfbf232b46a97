// The lowest and highest gas temperature anywhere in the bed during a pass,
// and the coke where it is highest along the bed: the bed's limits as
// figures.  No export is called for either.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>

#include "reactor/bed.hpp"
#include "reactor/gas_vector.hpp"
#include "reactor/problem.hpp"
#include "reactor/step.hpp"

namespace morvel::reactor {

struct TemperatureRange {
  double low = std::numeric_limits<double>::infinity();   // K
  double high = -std::numeric_limits<double>::infinity(); // K
  void take(double T) {
    low = std::min(low, T);
    high = std::max(high, T);
  }
  void take(const TemperatureRange &r) {
    low = std::min(low, r.low);
    high = std::max(high, r.high);
  }
};

// Where T turns inside a step of length h whose ends have the slopes f0 and
// f1 of opposite signs: the zero in (0, 1) of the derivative of the cubic
// Hermite interpolant through T0, T1 and those slopes, a quadratic with
// p(0) = f0 and p(1) = f1.  On the one root finder, to 1e-12 of the step.
inline double turning_point(double T0, double T1, double f0, double f1, double h) {
  const double d = (T1 - T0) / h;
  const double a = -6 * d + 3 * f0 + 3 * f1, b = 6 * d - 4 * f0 - 2 * f1;
  const double sign = f0 > 0 ? 1 : -1; // the root finder wants p > 0 at 0
  auto p = [&](double u) { return sign * ((a * u + b) * u + f0); };
  return first_zero(p, 0.0, 1.0, sign * f0, sign * f1, 1e-12);
}

// Takes an accepted step's temperatures into r: its end, and where dT/dW
// changes sign inside it, the extreme there, read from the method's
// continuous extension where it has one, else from the cubic Hermite
// interpolant (of an order below the pairs' own, at the place where its
// error matters least: T is flat there).
template <class Method>
void take_step(TemperatureRange &r, const AcceptedStep<Method, GasVector> &s) {
  r.take(s.x1[iT]);
  const double f0 = s.f0[iT], f1 = s.f1[iT];
  if (!((f0 > 0 && f1 < 0) || (f0 < 0 && f1 > 0)))
    return;
  const double h = s.W1 - s.W0;
  const double u = turning_point(s.x0[iT], s.x1[iT], f0, f1, h);
  if constexpr (HasDenseOutput<Method, GasVector>) {
    GasVector x;
    s.state_at(s.W0 + u * h, x);
    r.take(x[iT]);
  } else {
    const double u2 = u * u, u3 = u2 * u;
    r.take((2 * u3 - 3 * u2 + 1) * s.x0[iT] + (u3 - 2 * u2 + u) * h * f0 +
           (-2 * u3 + 3 * u2) * s.x1[iT] + (u3 - u2) * h * f1);
  }
}

// The bed as the integrators along W see it, with each accepted step's
// temperatures taken into a range: the same right-hand side, limits and
// stops, so the same steps.
struct WatchedBed {
  Bed &bed;
  TemperatureRange &range;
  static constexpr int n_limits = Bed::n_limits;
  void f(const GasVector &u, GasVector &du) { bed.f(u, du); }
  void limits(const GasVector &u, double *g) const { bed.limits(u, g); }
  std::string stop_message(double W, const GasVector &u, int limit) const {
    return bed.stop_message(W, u, limit);
  }
  template <class Method> bool accepted(const AcceptedStep<Method, GasVector> &s) {
    take_step(range, s);
    return false;
  }
};

// The coke where it is highest along the bed, kmol C/kg cat: the largest
// value of the profile through the coke at the inlet itself (inlet, a
// point of its own whose gas is the feed) and the cells' contents
// c[0..n), each taken at its cell's middle, carried on straight from the
// last two to the outlet.  The inlet's is exact whatever the cells, and a
// cell's content is the coke at its middle to second order in the cell's
// mass; the largest content of a cell, the inlet cell's mean where the
// coke peaks at the inlet (as it mostly does), only to first order.  A
// content below zero (a rounding, read inside a step) counts as none.
inline double coke_peak(const double *c, std::size_t n, double inlet) {
  auto at = [&](std::size_t k) { return std::max(c[k], 0.0); };
  double peak = std::max(inlet, 0.0);
  for (std::size_t k = 0; k < n; ++k)
    peak = std::max(peak, at(k));
  if (n >= 2)
    peak = std::max(peak, 1.5 * at(n - 1) - 0.5 * at(n - 2));
  return peak;
}

} // namespace morvel::reactor
