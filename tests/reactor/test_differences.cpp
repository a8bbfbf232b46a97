// The finite differences on plain values (differences.cpp): known
// functions, a bound, a kink and noise.
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "study/differences.hpp"

namespace {

using namespace morvel::reactor::differences;
constexpr double none = morvel::reactor::differences::nan;

// The five values of f around x for the larger step h.
Five sampled(const std::function<double(double)> &f, double x, double h) {
  Five v = five_points(x, h);
  v.f0 = f(x);
  v.plus = f(x + central_shares[0] * h);
  v.minus = f(x + central_shares[1] * h);
  v.half_plus = f(x + central_shares[2] * h);
  v.half_minus = f(x + central_shares[3] * h);
  return v;
}

TEST(Differences, SmoothFunctionsWithinTheirEstimate) {
  struct Row {
    const char *what;
    std::function<double(double)> f, df, d3f; // the function, f' and f'''
    double x, h;
  };
  const Row rows[] = {
      {"exp", [](double x) { return std::exp(x); }, [](double x) { return std::exp(x); },
       [](double x) { return std::exp(x); }, 0.7, 1e-2},
      {"sin, a coarse step", [](double x) { return std::sin(x); },
       [](double x) { return std::cos(x); }, [](double x) { return -std::cos(x); }, 1.1, 0.1},
      {"a falling power", [](double x) { return 1 / (x * x); },
       [](double x) { return -2 / (x * x * x); }, [](double x) { return -24 / std::pow(x, 5); },
       3.0, 3e-3},
  };
  for (const Row &r : rows) {
    const Estimate e = central(sampled(r.f, r.x, r.h), r.h);
    const double exact = r.df(r.x);
    EXPECT_LE(std::fabs(e.value - exact), e.error) << r.what;
    // The estimate is the smaller step's own truncation, (h/2)^2 f''' / 6:
    // of that size, not a bound a hundred times loose.
    const double own = r.h * r.h / 24 * std::fabs(r.d3f(r.x));
    EXPECT_GT(e.error, own / 2) << r.what;
    EXPECT_LT(e.error, 2 * own) << r.what;
    EXPECT_NEAR(e.left, exact, 1e-3 * std::fabs(exact)) << r.what;
    EXPECT_NEAR(e.right, exact, 1e-3 * std::fabs(exact)) << r.what;
  }
}

// On a cubic the central differences' truncation is exactly (step)^2 f'''/6,
// so d(h/2) = f' + h^2/4 and d(h) = f' + h^2: Richardson's step with its
// factor of a third leaves f' itself, and the truncation left is a third of
// their difference, h^2/4.
TEST(Differences, RichardsonTakesOutTheSquareOfTheStep) {
  const double h = 0.25;
  const Estimate e = central(sampled([](double x) { return x * x * x; }, 2.0, h), h);
  EXPECT_NEAR(e.value, 12.0, 1e-13);
  EXPECT_NEAR(e.truncation, h * h / 4, 1e-13);
  EXPECT_DOUBLE_EQ(e.error, e.truncation);
}

// A figure with noise the step does not remove: a straight line whose
// values scatter by +-s.  The fourth difference shows it, and the error
// is |fourth| / (2h) however small the truncation.
TEST(Differences, NoiseOfTheFigureSetsTheError) {
  const double h = 1e-3, s = 1e-9;
  Five v = sampled([](double x) { return 2 * x + 1; }, 1.0, h);
  v.f0 += s; // the fourth difference is then 6 s
  const Estimate e = central(v, h);
  EXPECT_NEAR(e.noise, 6 * s / (2 * h), 1e-6 * e.noise);
  EXPECT_DOUBLE_EQ(e.error, e.noise);
  EXPECT_GT(e.noise, 100 * e.truncation);
  EXPECT_LE(std::fabs(e.value - 2), e.error);
}

// A constant carries only its rounding over the step.
TEST(Differences, AConstantCarriesItsRounding) {
  const double h = 1e-6;
  const Estimate e = central(sampled([](double) { return 5.0; }, 1.0, h), h);
  EXPECT_EQ(e.value, 0);
  EXPECT_DOUBLE_EQ(e.error, 4 * std::numeric_limits<double>::epsilon() * 5 / h);
}

TEST(Differences, AValueMissingLeavesNoEstimate) {
  Five v = sampled([](double x) { return x; }, 1.0, 0.1);
  v.minus = none;
  EXPECT_TRUE(std::isnan(central(v, 0.1).value));
  v.minus = 0.9;
  v.half_plus = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(std::isnan(central(v, 0.1).error));
}

// The tolerances' part: the same points at two settings.  A smooth figure
// whose values move with the tolerances keeps the case's value and an
// error that covers twice the move; a slope that jumps at x, the same in
// both runs, is a kink with its two one-sided slopes.
TEST(Differences, TolerancesAndKinks) {
  const double h = 1e-2;
  auto line = [](double x) { return 3 * x; };
  Five noisy = sampled(line, 1.0, h), fine = sampled(line, 1.0, h);
  noisy.half_plus += 1e-7; // the case's run, its tolerances showing
  fine.half_plus += 1e-8;
  const Estimate a = central(noisy, h), b = central(fine, h);
  const Derivative d = with_tolerances(a, b);
  EXPECT_FALSE(d.kink);
  EXPECT_EQ(d.value, a.value);
  EXPECT_DOUBLE_EQ(d.tolerances, std::fabs(a.value - b.value));
  EXPECT_DOUBLE_EQ(d.error, std::max(a.error, 2 * d.tolerances));
  EXPECT_LE(std::fabs(d.value - 3), d.error);
  // Noise that does not shrink with the tolerances is no kink either: the
  // slopes' difference changes from run to run.
  Five other = sampled(line, 1.0, h);
  other.half_minus += 1e-7;
  EXPECT_FALSE(with_tolerances(a, central(other, h)).kink);
  // Nor is noise at x alone, which leaves the derivatives as they are (no
  // tolerances' part) but turns the slopes' difference over between runs.
  Five up = sampled(line, 1.0, h), down = sampled(line, 1.0, h);
  up.f0 += 1e-7;
  down.f0 -= 1e-7;
  const Derivative scatter = with_tolerances(central(up, h), central(down, h));
  EXPECT_FALSE(scatter.kink);
  EXPECT_NEAR(scatter.value, 3, 1e-9);

  struct Kink {
    const char *what;
    double at, left, right; // where the slope jumps, and the slopes either side
  };
  const Kink kinks[] = {{"at x", 1.0, 2, -1}, {"a hair above x", 1.0 + 1e-9, 1, 4}};
  for (const Kink &k : kinks) {
    auto f = [&](double x) { return x < k.at ? k.left * (x - k.at) : k.right * (x - k.at); };
    const Estimate e = central(sampled(f, 1.0, h), h);
    const Derivative got = with_tolerances(e, e);
    EXPECT_TRUE(got.kink) << k.what;
    EXPECT_TRUE(std::isnan(got.value)) << k.what;
    EXPECT_NEAR(got.left, k.left, 1e-6) << k.what;
    EXPECT_NEAR(got.right, k.right, 1e-6) << k.what;
  }
  // A smooth figure run twice alike is no kink.
  const Estimate s = central(sampled([](double x) { return std::exp(x); }, 1.0, h), h);
  EXPECT_FALSE(with_tolerances(s, s).kink);
}

// A gradient at a point of a box: which points, and the derivative of a
// quadratic from them, exact (second order) on every side, the sign right
// on the lower side.
TEST(Differences, PairsInABox) {
  auto f = [](double x) { return 3 * x * x - x; };
  auto df = [](double x) { return 6 * x - 1; };
  const double h = 0.01;
  struct Row {
    double x;
    int side;
    double a, b;
  };
  const Row rows[] = {
      {0.5, 0, 0.51, 0.49},   // inside: central
      {0.005, 1, 0.015, 0.025}, // within h of the lower bound: both above
      {0.0, 1, 0.01, 0.02},   // on it
      {0.995, -1, 0.985, 0.975}, // within h of the upper bound: both below
      {1.0, -1, 0.99, 0.98},  // on it
      {0.99, 0, 1.0, 0.98},   // x + h on the bound itself is inside
  };
  for (const Row &r : rows) {
    const Pair p = pair_in_box(r.x, h, 0, 1);
    EXPECT_EQ(p.side, r.side) << r.x;
    EXPECT_NEAR(p.a, r.a, 1e-15) << r.x;
    EXPECT_NEAR(p.b, r.b, 1e-15) << r.x;
    EXPECT_NEAR(pair_derivative(p, h, f(r.x), f(p.a), f(p.b)), df(r.x), 1e-12) << r.x;
  }
  // A point that gave no value: first order from the other, none from none.
  const Pair in = pair_in_box(0.5, h, 0, 1);
  EXPECT_NEAR(pair_derivative(in, h, f(0.5), f(in.a), none), (f(in.a) - f(0.5)) / h, 1e-12);
  EXPECT_NEAR(pair_derivative(in, h, f(0.5), none, f(in.b)), (f(0.5) - f(in.b)) / h, 1e-12);
  EXPECT_TRUE(std::isnan(pair_derivative(in, h, f(0.5), none, none)));
  const Pair low = pair_in_box(1.0, h, 0, 1);
  EXPECT_NEAR(pair_derivative(low, h, f(1.0), f(low.a), none), (f(1.0) - f(low.a)) / h, 1e-12);
  EXPECT_TRUE(std::isnan(pair_derivative(low, h, f(1.0), none, f(low.b))));
}

} // namespace
