// A whole run (reactor.cpp): the snapshots at the output times, and what ends a run.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests_reactor.hpp"
#include "reactor/export_client.hpp"

namespace {

using namespace morvel::reactor;
using morvel::test::brief;
using morvel::test::exports;
using morvel::test::run;
using morvel::test::solvers;


// The kinetics of a broken library: every output not a number.
void nan_kinetics(const double *, const int64_t *, double *YOUT, const int64_t *,
                  const int64_t *, const int64_t *KOUT, void *) {
  const double nan = std::nan("");
  for (int i = 0; i < 4; ++i)
    YOUT[KOUT[0] - 1 + i] = nan;
  for (int j = 0; j < 3; ++j)
    YOUT[KOUT[1] - 1 + j] = nan;
  YOUT[KOUT[2] - 1] = nan;
}

// A short run: the first two output times.

TEST(Reactor, CarbonBalanceHoldsAtEveryOutputTime) {
  const Result r = run(Case{});
  ASSERT_EQ(r.snapshots.size(), Case{}.times.size());
  for (const Snapshot &s : r.snapshots) {
    SCOPED_TRACE(testing::Message() << "t = " << s.t);
    const double in = 4 * (r.inlet.F[0] + r.inlet.F[1]);
    const double out = 4 * (s.outlet.F[0] + s.outlet.F[1]);
    EXPECT_GT(s.coke_rate, 0);
    EXPECT_LT(std::fabs(in - out - s.coke_rate), 1e-8 * s.coke_rate);
    EXPECT_LT(std::fabs(s.carbon_error), 1e-8);
    EXPECT_EQ(s.profile.size(), static_cast<std::size_t>(Case{}.cells) + 1);
  }
  // Coke only accumulates, and the catalyst loses activity with it.
  for (std::size_t i = 1; i < r.snapshots.size(); ++i) {
    EXPECT_GT(r.snapshots[i].coke_mean, r.snapshots[i - 1].coke_mean);
    EXPECT_LT(r.snapshots[i].coke_rate, r.snapshots[i - 1].coke_rate);
  }
  EXPECT_GT(r.calls, 100000u);
}

TEST(Reactor, EmptyBedPassesTheFeedThrough) {
  Case c;
  c.mass = 0;
  const Result r = run(c);
  for (const Snapshot &s : r.snapshots) {
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(s.outlet.F[i], c.feed[i]);
    EXPECT_EQ(s.outlet.T, c.T_in);
    EXPECT_EQ(s.outlet.P, c.P_in);
    EXPECT_EQ(s.coke_max, 0.0);
    EXPECT_EQ(s.H_out, r.H_in);
  }
}

TEST(Reactor, RefinementMovesTheOutletLittle) {
  const Case coarse;
  Case fine;
  fine.cells = 2 * coarse.cells;
  fine.bed_rtol /= 10;
  fine.bed_atol /= 10;
  fine.time_rtol /= 10;
  fine.time_atol /= 10;
  const Result a = run(coarse), b = run(fine);
  ASSERT_EQ(a.snapshots.size(), b.snapshots.size());
  auto rel = [](double x, double y) { return std::fabs(x - y) / std::fabs(y); };
  double worst = 0;
  for (std::size_t i = 0; i < a.snapshots.size(); ++i) {
    const Snapshot &s = a.snapshots[i], &t = b.snapshots[i];
    const Figures o = figures(a.inlet, s.outlet), p = figures(b.inlet, t.outlet);
    // The maximum coke is left out: it is the first cell's mean, which
    // rises towards the inlet value as the cells shrink.
    const double moves[] = {rel(o.conversion, p.conversion), rel(o.yield, p.yield),
                            rel(o.selectivity, p.selectivity),
                            rel(s.outlet.T, t.outlet.T), rel(s.outlet.P, t.outlet.P),
                            i ? rel(s.coke_mean, t.coke_mean) : 0.0};
    for (double m : moves) {
      EXPECT_LT(m, 0.005) << "t = " << s.t;
      worst = std::max(worst, m);
    }
  }
  std::printf("largest relative move of an outlet figure: %.3g\n", worst);
}

// Each outlet figure of a snapshot from what it is made of: the profile's
// nodes, the flows, the library's enthalpy.
TEST(Reactor, TheOutletFiguresComeFromTheProfile) {
  Case c;
  c.times = {0, 0.01, 1};
  const Result r = run(c);
  ExportClient gas(exports());
  // kmol/h times kJ/mol is MJ/h.
  auto enthalpy_flow = [&](const GasState &g) {
    double Ft = 0, y[4];
    for (double F : g.F)
      Ft += std::max(F, 0.0);
    for (int i = 0; i < 4; ++i)
      y[i] = std::max(g.F[i], 0.0) / Ft;
    return Ft * gas.enthalpy(g.T, y);
  };
  EXPECT_DOUBLE_EQ(r.H_in, enthalpy_flow({c.feed, c.T_in, c.P_in}));
  for (const Snapshot &s : r.snapshots) {
    SCOPED_TRACE(testing::Message() << "t = " << s.t);
    const std::vector<Node> &p = s.profile;
    ASSERT_EQ(p.size(), static_cast<std::size_t>(c.cells) + 1);
    EXPECT_EQ(p.front().W, 0.0);
    EXPECT_EQ(p.front().gas.F, c.feed);
    EXPECT_EQ(p.front().gas.T, c.T_in);
    EXPECT_EQ(p.back().W, c.mass);
    EXPECT_EQ(p.back().gas.F, s.outlet.F);
    EXPECT_EQ(p.back().gas.T, s.outlet.T);
    EXPECT_EQ(p.back().gas.P, s.outlet.P);
    EXPECT_DOUBLE_EQ(s.H_out, enthalpy_flow(s.outlet));
    // Node k ends cell k - 1 and holds its coke; the inlet node the first
    // cell's.
    EXPECT_EQ(p[0].c, p[1].c);
    double mean = 0, max = 0;
    for (std::size_t k = 1; k < p.size(); ++k) {
      mean += p[k].c / static_cast<double>(c.cells);
      max = std::max(max, p[k].c);
    }
    EXPECT_NEAR(s.coke_mean, mean, 1e-14 * mean);
    EXPECT_EQ(s.coke_max, max);
    if (s.t > 0) { // the coke falls along the bed: the maximum is no outlet value
      EXPECT_GT(s.coke_max, p.back().c);
    }
    const double carbon = 4 * (c.feed[0] + c.feed[1]) - 4 * (s.outlet.F[0] + s.outlet.F[1]);
    EXPECT_DOUBLE_EQ(s.carbon_error, (carbon - s.coke_rate) / s.coke_rate);
  }
}

// What ends a run is said in words that name the cause, never thrown past
// run_reactor: a library answering NaN, a pressure that no double carries,
// a pressure that falls to its floor within the rounding of W.
TEST(ReactorSolver, EveryEndNamesItsCause) {
  Exports broken = exports();
  broken.fn[morvel::loader::gctsl] = nan_kinetics;
  const struct {
    const char *what;
    Case c;
    const Exports *e;
    bool stopped;
    const char *message;
  } cases[] = {
      {"a library whose kinetics answer NaN", brief([](Case &) {}), &broken, false,
       "the gas integration failed at W = 0 kg: MORVEL_PUGCTSL returned a source term = nan at "
       "T 900 K, P 1.2 atm"},
      {"an inlet pressure whose partial pressures overflow",
       brief([](Case &k) { k.P_in = 1e200; }), &exports(), false,
       "MORVEL_PUGCTSL returned a source term = "},
      {"an inlet pressure that Ergun empties at once", brief([](Case &k) { k.P_in = 1e-300; }),
       &exports(), true,
       "the pressure drop exceeds the inlet pressure at W = 0 kg of 2 kg: the pressure falls to "
       "its floor, within the rounding of W"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    Result r;
    std::string error;
    EXPECT_FALSE(run_reactor(k.c, *k.e, r, error));
    EXPECT_NE(error.find(k.message), std::string::npos) << error;
    EXPECT_EQ(r.stopped, k.stopped);
    EXPECT_TRUE(r.snapshots.empty());
  }
}

} // namespace
