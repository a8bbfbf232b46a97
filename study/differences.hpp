// Finite differences written against plain values: which points to run
// for a step h, and how their values make a derivative with its error.
// Nothing here runs a case; the sensitivities and the optimiser's gradient
// run the points and hand the values back.
#pragma once

#include <array>
#include <limits>

namespace morvel::reactor::differences {

inline constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// --- Richardson's central difference: x + h, x - h, x + h/2, x - h/2 (and
// x itself), in this order, as shares of h.
inline constexpr std::array<double, 4> central_shares{1, -1, 0.5, -0.5};

// The figure at x and at the four points of central_shares, and the
// widths as the points were run ((x + h) - (x - h) and (x + h/2) - (x -
// h/2): x + h rounds to a neighbour of itself, and a difference is over
// what was run).
struct Five {
  double f0, plus, minus, half_plus, half_minus;
  double wide, narrow;
};

// The five points for x and h, widths included (values left NaN).
Five five_points(double x, double h);

struct Estimate {
  double value = nan; // the smaller step's difference with Richardson's correction
  double error = nan; // the largest of the three parts below
  // The parts: what is left of the truncation (the size of Richardson's
  // correction, (d_h/2 - d_h) / 3); the figure's noise, |fourth difference|
  // / (2h); and the rounding of the figure over the step.
  double truncation = nan, noise = nan, rounding = nan;
  // The one-sided slopes of second order from x's own side, step h/2:
  // (3 f0 - 4 f(x - h/2) + f(x - h)) / h and its mirror.  For a smooth
  // figure they agree to (h/2)^3 f''''; their difference is the fourth
  // difference over h, and at a kink it is the jump of the slope.
  double left = nan, right = nan;
};

// The estimate from the five values; NaN throughout where any is not
// finite.  h is the larger step.
Estimate central(const Five &v, double h);

// The derivative of a figure that carries the integration's tolerances:
// the estimate at the case's tolerances and at tolerances a tenth, on the
// same points.  The value is the case's; its error also covers twice how
// far the tighter run moves it.  kink: the figure is not differentiable at x (the
// one-sided slopes of the tighter run disagree well beyond what noise,
// truncation and the tolerances make of them, and by about the same in
// both runs, as a slope's jump does and noise does not); the value is then
// NaN, and left and right are the tighter run's one-sided slopes.
struct Derivative {
  double value = nan, error = nan;
  double tolerances = nan; // |value - the tighter run's value|
  bool kink = false;
  double left = nan, right = nan;
};
Derivative with_tolerances(const Estimate &base, const Estimate &fine);

// --- A gradient at a point of a box [low, high], of second order either
// way: central where x +- h both lie in the box (side 0, a = x + h, b = x -
// h), else both points to the side that does (side +1: a = x + h, b = x +
// 2h; side -1: a = x - h, b = x - 2h).  h is below half the box's width.
struct Pair {
  int side = 0;
  double a = nan, b = nan;
};
Pair pair_in_box(double x, double h, double low, double high);

// The derivative from f at x and at the pair's points (NaN where a point
// gave none): of second order with both, first order with the one there
// is, NaN with neither.  On the lower side the differences run backwards,
// and the sign is turned to give d f / d x.
double pair_derivative(const Pair &p, double h, double f0, double fa, double fb);

} // namespace morvel::reactor::differences
