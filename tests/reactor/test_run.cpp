// A whole run (reactor.cpp): the snapshots at the output times, what ends a
// run, and how a cycle ends: at its best time, at the coke's limit, at a
// fixed time on stream.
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

// The end of a cycle, by each reason, on the default cycle (best time
// 0.1748 h, the coke's peak 0.0123 there).
TEST(CycleEnd, EachReason) {
  Case c;
  c.regeneration = 0.25;
  const Result best = run(c);
  ASSERT_EQ(best.best.outcome, BestTime::Outcome::found);
  EXPECT_EQ(best.end.by, CycleEnd::Reason::best_time);
  EXPECT_EQ(best.end.t, best.best.t);
  EXPECT_EQ(best.end.production, best.best.production);
  EXPECT_EQ(best.end.coke_kmol, best.best.coke_kmol);
  EXPECT_EQ(best.end.T_bed_max, best.snapshots[0].T_bed_max); // the fresh bed's hot spot

  // A limit the peak reaches after the best time: the best time ends it.
  Case late = c;
  late.coke_limit = 0.0135;
  EXPECT_EQ(run(late).end.by, CycleEnd::Reason::best_time);

  // A limit reached first, at an output time's own peak: there, and the
  // figures are that time's.
  Case early = c;
  early.coke_limit = best.snapshots[6].coke_peak; // at 0.03 h
  const Result limited = run(early);
  ASSERT_EQ(limited.end.by, CycleEnd::Reason::coke_limit);
  EXPECT_NEAR(limited.end.t, 0.03, 1e-5 * 0.03);
  EXPECT_NEAR(limited.end.production, cycle_production(limited, limited.snapshots[6]),
              1e-5 * limited.end.production);
  // The coke's peak at the end is the limit that ended it, to the limit's
  // location in time.
  EXPECT_NEAR(limited.end.coke_peak, *early.coke_limit, 1e-6 * *early.coke_limit);

  // A fixed time on stream at an output time: that time's figures exactly;
  // past the last output time the run goes on to it.
  Case fixed = c;
  fixed.on_stream = 0.1;
  const Result at = run(fixed);
  ASSERT_EQ(at.end.by, CycleEnd::Reason::on_stream);
  EXPECT_EQ(at.end.t, 0.1);
  EXPECT_EQ(at.end.production, cycle_production(at, at.snapshots[7]));
  EXPECT_EQ(at.end.yield, run_figures(at, at.snapshots[7]).yield);
  EXPECT_EQ(at.end.coke_peak, at.snapshots[7].coke_peak);
  fixed.on_stream = 3.0;
  const Result past = run(fixed);
  ASSERT_EQ(past.end.by, CycleEnd::Reason::on_stream);
  EXPECT_EQ(past.end.t, 3.0);
  EXPECT_LT(past.end.production, cycle_production(past, past.snapshots.back()));
  EXPECT_GT(past.end.coke_kmol, past.grid.mass * past.snapshots.back().coke_mean);
  EXPECT_GT(past.end.coke_peak, past.snapshots.back().coke_peak);
  // ... unless the coke's limit comes first.
  fixed.coke_limit = early.coke_limit;
  EXPECT_EQ(run(fixed).end.by, CycleEnd::Reason::coke_limit);

  // No best time and no limit reached: no end; no cycle: none sought.
  Case rising = c;
  rising.regeneration = 4.0;
  rising.coke_limit = 1.0;
  EXPECT_EQ(run(rising).end.by, CycleEnd::Reason::none);
  EXPECT_EQ(run(Case{}).end.by, CycleEnd::Reason::none);
}

// The hottest the bed is over a cycle: every pass up to the cycle's end,
// the end's own among them, and none after it.  A bed fed butene alone
// runs hotter as it cokes (1028.23 K fresh, 1028.29 K by 0.001 h), so a
// cycle that ends early ends cooler than the run goes on to.
TEST(CycleEnd, TheBedsHottestOverTheCycleIsUpToItsEnd) {
  Case c;
  c.feed = {0, 3, 0, 0};
  c.regeneration = 0.3;
  c.times = {0, 1e-4, 1e-3};
  for (const double end : {1e-4, 2e-4}) {
    SCOPED_TRACE(end);
    c.on_stream = end;
    const Result r = run(c);
    ASSERT_EQ(r.end.by, CycleEnd::Reason::on_stream);
    ASSERT_EQ(r.snapshots.size(), 3u);
    // The same bed with an output time at the end: its hottest since t = 0.
    Case at = c;
    at.on_stream.reset();
    at.times = {0, end};
    const double hottest = run(at).snapshots.back().T_bed_max_run;
    // The two runs step differently: at 2e-4 h, between steps, the end's
    // figure lies 1.4e-5 K above the other's on Linux, 5.4e-4 K above with
    // Windows' C runtime; without the end's own pass it falls 6.3e-4 K
    // below.
    EXPECT_GE(r.end.T_bed_max, hottest - 2e-4);
    EXPECT_LT(r.end.T_bed_max, r.snapshots.back().T_bed_max_run - 0.01);
  }
}

} // namespace
