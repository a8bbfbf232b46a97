// The step controller, its root finder, the error norm and the explicit
// pairs (step.hpp, norm.hpp, rk.hpp), on problems with known solutions.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "reactor/norm.hpp"
#include "reactor/rk.hpp"
#include "reactor/step.hpp"

namespace {

using namespace morvel::reactor;
using morvel::test::exports;

// dx/dW = lambda x, one component: a problem with a known solution for the
// step machinery.
struct Decay {
  using State = std::array<double, 1>;
  double lambda = -1;
  void f(const State &x, State &dx) { dx[0] = lambda * x[0]; }
};


// The Bogacki-Shampine pair is of order 3 with an embedded order 2: on
// x' = -x, halving the step divides the local error by 2^4 and the
// pair's estimate of it by 2^3.
TEST(ReactorStep, TheLowOrderPairHasItsOrders) {
  Decay p;
  BogackiShampine<Decay::State> m;
  double error[2], estimate[2];
  for (int i = 0; i < 2; ++i) {
    const double h = 0.1 / (1 << i);
    Decay::State x{1.0}, f{-1.0}, out{}, f_out{}, err{};
    m.step(p, x, f, 0.0, h, out, f_out, err);
    error[i] = std::fabs(out[0] - std::exp(-h));
    estimate[i] = std::fabs(err[0]);
    EXPECT_DOUBLE_EQ(f_out[0], -out[0]); // the derivative at the end comes with the step
  }
  EXPECT_NEAR(error[0] / error[1], 16, 1.0);
  EXPECT_NEAR(estimate[0] / estimate[1], 8, 0.5);
}

// A span given a plan takes its steps while the error control accepts
// them, records what it took, and goes on under the controller from the
// first it refuses.
TEST(ReactorStep, APlanIsTakenUntilTheErrorControlRefusesIt) {
  Decay p;
  DormandPrince<Decay::State> m;
  const ErrorNorm<Decay::State> norm(1e-6, {1e-12}, 1);
  // (Binary fractions: the steps add up to the span exactly.)
  const struct {
    const char *what;
    std::vector<double> plan;
    bool taken_as_planned;
  } cases[] = {{"steps the control accepts", {0.0625, 0.125, 0.125, 0.1875}, true},
               {"a step far too long", {0.0625, 0.4375}, false}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    Decay::State x{1.0}, f{-1.0};
    double dt = 0;
    SpanNote note;
    std::vector<double> taken;
    ASSERT_EQ(integrate_span(m, p, norm, x, f, 0.0, 0.5, dt, step_budget, note,
                             {&k.plan, &taken}),
              SpanEnd::reached);
    EXPECT_EQ(taken == k.plan, k.taken_as_planned);
    EXPECT_EQ(taken.front(), k.plan.front());
    double sum = 0;
    for (double h : taken)
      sum += h;
    EXPECT_NEAR(sum, 0.5, 1e-15);
    EXPECT_NEAR(x[0], std::exp(-0.5), 1e-6);
  }
}

// From a state that its tolerance counts as zero, the first step is the
// estimate from the derivative and its change, not a hundred times the
// arbitrary trial step: with x' = 1 + x from 0 and a tolerance of 1e-10,
// (0.01 / 1e10)^(1/6), the size on which the order-5 pair meets it.
TEST(ReactorStep, TheFirstStepFromAZeroStateIsTheDerivativesEstimate) {
  using State = std::array<double, 1>;
  const ErrorNorm<State> norm(1e-6, {1e-10}, 1);
  const double h = first_step(norm, State{0.0}, State{1.0}, 100.0, 5,
                              [](const State &u, State &du) { du[0] = 1 + u[0]; });
  EXPECT_NEAR(h, std::pow(0.01 / 1e10, 1.0 / 6), 1e-3 * h);
}

// A span may take exactly its budget of steps, and not one more: four
// steps followed (each well inside the tolerance) reach the end on a
// budget of four, and spend a budget of three.
TEST(ReactorStep, TheBudgetCountsEveryStep) {
  Decay p;
  DormandPrince<Decay::State> m;
  const ErrorNorm<Decay::State> norm(1e-3, {1e-6}, 1);
  const std::vector<double> four{0.125, 0.125, 0.125, 0.125};
  for (const int budget : {4, 3}) {
    SCOPED_TRACE(budget);
    Decay::State x{1.0}, f{-1.0};
    double dt = 0;
    SpanNote note;
    EXPECT_EQ(integrate_span(m, p, norm, x, f, 0.0, 0.5, dt, budget, note, {&four, nullptr}),
              budget == 4 ? SpanEnd::reached : SpanEnd::budget);
  }
}

// The root finder narrows a bracket to the width asked, and gives up on
// one it cannot narrow: a jump (regula falsi's slowest case) is located
// to 1e-12 of [0, 1]; a width of zero, below the spacing of the doubles,
// still returns, within a bounded number of trials, a point at or past
// the zero.
TEST(ReactorStep, TheRootFinderNarrowsOrGivesUp) {
  const double zero = 1.0 / 3;
  int trials = 0;
  auto jump = [&](double s) {
    ++trials;
    return s < zero ? 1.0 : -1.0;
  };
  const double b = first_zero(jump, 0.0, 1.0, 1.0, -1.0, 1e-12);
  EXPECT_GE(b, zero);
  EXPECT_LE(b - zero, 1e-12);
  trials = 0;
  const double c = first_zero(jump, 0.0, 1.0, 1.0, -1.0, 0.0);
  EXPECT_GE(c, zero);
  EXPECT_LE(c - zero, 1e-15);
  EXPECT_LE(trials, 200);
}

} // namespace
