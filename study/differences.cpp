#include "study/differences.hpp"

#include <algorithm>
#include <cmath>

namespace morvel::reactor::differences {

Five five_points(double x, double h) {
  Five v{nan, nan, nan, nan, nan, 0, 0};
  v.wide = (x + central_shares[0] * h) - (x + central_shares[1] * h);
  v.narrow = (x + central_shares[2] * h) - (x + central_shares[3] * h);
  return v;
}

Estimate central(const Five &v, double h) {
  Estimate e;
  for (double f : {v.f0, v.plus, v.minus, v.half_plus, v.half_minus})
    if (!std::isfinite(f))
      return e;
  const double d1 = (v.plus - v.minus) / v.wide;
  const double d2 = (v.half_plus - v.half_minus) / v.narrow;
  // A central difference's truncation goes as its step squared, so d2's is
  // (d2 - d1) / 3: Richardson's step takes it out, and its size estimates
  // what is left.  A figure also carries the noise of the integration's
  // own tolerances (a hot spot or a best time located step by step), which
  // no smaller step removes: the fourth difference of the five values,
  // (h/2)^4 times the fourth derivative for a smooth figure, is about 8
  // times that noise where the noise dominates, and the extrapolated
  // difference carries about 2 noise / h of it, |fourth| / (4h).  The
  // estimate takes twice that, |fourth| / (2h), since one fourth difference
  // is a single draw of the noise and may come out small.  The error is
  // the largest of the three parts, never below the rounding of the figure
  // over the step.
  e.value = d2 + (d2 - d1) / 3;
  const double fourth = v.plus - 4 * v.half_plus + 6 * v.f0 - 4 * v.half_minus + v.minus;
  e.truncation = std::fabs(d2 - d1) / 3;
  e.noise = std::fabs(fourth) / (2 * h);
  e.rounding = 4 * std::numeric_limits<double>::epsilon() * std::fabs(v.f0) / h;
  e.error = std::max({e.truncation, e.noise, e.rounding});
  e.left = (3 * v.f0 - 4 * v.half_minus + v.minus) / h;
  e.right = (-3 * v.f0 + 4 * v.half_plus - v.plus) / h;
  return e;
}

Derivative with_tolerances(const Estimate &base, const Estimate &fine) {
  Derivative d;
  if (std::isnan(base.value) || std::isnan(fine.value))
    return d;
  d.tolerances = std::fabs(base.value - fine.value);
  // A slope's jump is the figure's and shows in both runs alike; the noise
  // of the tolerances is a tenth in the tighter run, or at least not the
  // same.  What else the slopes' difference could be: the tolerances' part
  // of a derivative, the truncation and the rounding.
  const double jump = fine.right - fine.left, jump_base = base.right - base.left;
  const double beyond = 8 * (d.tolerances + fine.rounding) + 2 * fine.truncation;
  if (std::fabs(jump) > beyond && std::fabs(jump - jump_base) < std::fabs(jump) / 2) {
    d.kink = true;
    d.left = fine.left;
    d.right = fine.right;
    return d;
  }
  // The tighter run has an error of its own, and the difference is one
  // draw of the noise: twice it covers the derivative the tolerances tend
  // to, not only the tighter run's.
  d.value = base.value;
  d.error = std::max(base.error, 2 * d.tolerances);
  return d;
}

Pair pair_in_box(double x, double h, double low, double high) {
  Pair p;
  if (x - h < low) {
    p.side = 1;
    p.a = x + h;
    p.b = x + 2 * h;
  } else if (x + h > high) {
    p.side = -1;
    p.a = x - h;
    p.b = x - 2 * h;
  } else {
    p.a = x + h;
    p.b = x - h;
  }
  return p;
}

double pair_derivative(const Pair &p, double h, double f0, double fa, double fb) {
  const bool a = !std::isnan(fa), b = !std::isnan(fb);
  if (p.side == 0) {
    if (a && b)
      return (fa - fb) / (2 * h);
    if (a)
      return (fa - f0) / h;
    if (b)
      return (f0 - fb) / h;
    return nan;
  }
  const double s = p.side;
  if (a && b)
    return s * (-3 * f0 + 4 * fa - fb) / (2 * h);
  if (a)
    return s * (fa - f0) / h;
  return nan;
}

} // namespace morvel::reactor::differences
