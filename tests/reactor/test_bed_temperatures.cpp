// The bed's limits as figures (bed_temperatures.hpp): its temperatures
// anywhere along it, the coke where it is highest.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "tests_reactor.hpp"
#include "reactor/bed_temperatures.hpp"

namespace {

using namespace morvel::reactor;
using morvel::test::run;

TEST(BedLimits, TheCokePeakThroughTheCellsProfile) {
  // Falling from the inlet: the inlet's own coke.
  const std::vector<double> falling{0.9, 0.7, 0.5, 0.3}; // at the middles of four cells
  EXPECT_EQ(coke_peak(falling.data(), 4, 1.0), 1.0);
  // Rising towards the outlet, carried on straight to it; a peak inside, at
  // a cell.
  const std::vector<double> rising{0.3, 0.5}, inside{0.1, 0.6, 0.2};
  EXPECT_DOUBLE_EQ(coke_peak(rising.data(), 2, 0.2), 0.6);
  EXPECT_EQ(coke_peak(inside.data(), 3, 0.05), 0.6);
  // One cell and the inlet; a rounding below zero counts as none.
  const std::vector<double> one{0.4}, none{-1e-20, -1e-20};
  EXPECT_EQ(coke_peak(one.data(), 1, 0.3), 0.4);
  EXPECT_EQ(coke_peak(none.data(), 2, -1e-20), 0.0);
}

TEST(BedLimits, WhereTheTemperatureTurnsInsideAStep) {
  // T = 1 - (W - 0.3)^2 on [0, 1], which the cubic Hermite holds exactly.
  auto T = [](double W) { return 1 - (W - 0.3) * (W - 0.3); };
  EXPECT_NEAR(turning_point(T(0), T(1), 0.6, -1.4, 1.0), 0.3, 1e-11);
  // A minimum over a step of 2: T = (W - 1.5)^2 from W = 0.
  EXPECT_NEAR(turning_point(2.25, 0.25, -3.0, 1.0, 2.0), 0.75, 1e-11);
}

// The coke's peak is the inlet's, whatever the cells, where the largest
// cell's coke moves as their size; an isothermal bed stays at its inlet
// temperature, an adiabatic one on fresh catalyst runs hotter and colder
// than it, and the run's extremes hold every pass's.
TEST(BedLimits, FiguresOfTheDefaultBed) {
  Case c10, c40, c640;
  c10.cells = 10;
  c40.cells = 40;
  c640.cells = 640;
  c10.times = c40.times = c640.times = {0, 1e-4, 0.01, 0.1};
  const Result a = run(c10), m = run(c40), b = run(c640);
  for (std::size_t i = 1; i < a.snapshots.size(); ++i) {
    const Snapshot &s = a.snapshots[i], &s4 = m.snapshots[i], &f = b.snapshots[i];
    SCOPED_TRACE(s.t);
    EXPECT_LT(std::fabs(s.coke_peak - f.coke_peak), 1e-5 * f.coke_peak);
    EXPECT_LT(std::fabs(s4.coke_peak - f.coke_peak), 1e-5 * f.coke_peak);
    EXPECT_GT(std::fabs(s4.coke_max - f.coke_max), 1e-4 * f.coke_max);
    EXPECT_GE(s.coke_peak, s.coke_max);
  }
  const Case &coarse = c40;
  const Snapshot &fresh = b.snapshots[0];
  EXPECT_GT(fresh.T_bed_max, coarse.T_in + 60); // the outlet, 964.59 K
  EXPECT_LT(fresh.T_bed_min, coarse.T_in - 20); // 879.53 K, 0.075 kg in
  EXPECT_EQ(fresh.T_bed_max, fresh.outlet.T);
  for (const Snapshot &s : b.snapshots) {
    EXPECT_LE(s.T_bed_min, std::min(s.outlet.T, coarse.T_in));
    EXPECT_GE(s.T_bed_max, std::max(s.outlet.T, coarse.T_in));
    EXPECT_LE(s.T_bed_min_run, s.T_bed_min);
    EXPECT_GE(s.T_bed_max_run, fresh.T_bed_max);
  }
  Case cold = coarse;
  cold.adiabatic = false;
  for (const Snapshot &s : run(cold).snapshots)
    EXPECT_TRUE(s.T_bed_min == cold.T_in && s.T_bed_max == cold.T_in &&
                s.T_bed_min_run == cold.T_in && s.T_bed_max_run == cold.T_in);
}

// The fresh catalyst's hot spot lasts seconds: the bed has no heat
// capacity of its own, so the gas follows the catalyst's coking at once,
// and the bed's highest temperature over a run or a cycle is that instant's.
TEST(BedLimits, TheHotSpotOfFreshCatalystLastsSeconds) {
  struct Bed {
    double T_in, mass;
    double still_hot_h, gone_h; // output times either side of its end
    double rise_K;              // at t = 0, over the inlet
  };
  for (const Bed &b : {Bed{900, 2, 0.0004, 0.00045, 64.59}, Bed{650, 4, 0.00007, 0.00008, 2.465}}) {
    SCOPED_TRACE(b.T_in);
    Case c;
    c.T_in = b.T_in;
    c.mass = b.mass;
    c.regeneration = 0.3;
    c.on_stream = 0.01;
    c.times = {0, b.still_hot_h, b.gone_h, 0.01};
    const Result r = run(c);
    EXPECT_NEAR(r.snapshots[0].T_bed_max - b.T_in, b.rise_K, 0.01);
    EXPECT_GT(r.snapshots[1].T_bed_max, b.T_in + 0.1);
    EXPECT_EQ(r.snapshots[2].T_bed_max, b.T_in);
    EXPECT_EQ(r.snapshots[3].T_bed_max, b.T_in);
    // The run's and the cycle's highest are the instant's.
    EXPECT_EQ(r.snapshots[3].T_bed_max_run, r.snapshots[0].T_bed_max);
    EXPECT_EQ(r.end.T_bed_max, r.snapshots[0].T_bed_max);
  }
}

} // namespace
