// The reference host's fixed bed, solved through the loaded library.
#include <algorithm>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "host/case.hpp"
#include "host/gas.hpp"
#include "host/reactor.hpp"
#include "host/report.hpp"
#include "harness.hpp"

namespace {

using namespace morvel::host;

// Resolution runs once, on the first call, and every later call returns the same table. A missing
// name is therefore reported once, in whichever test calls first.
const Exports &exports() {
  static Exports e;
  // The lambda fills e, so e has to be declared before this line. Initialising a static is what
  // limits the lookup to one run.
  static const bool ok = [] {
    std::string missing;
    const bool resolved = resolve(morvel::test::library(), e, missing);
    if (!resolved)
      ADD_FAILURE() << "missing export " << missing;
    return resolved;
  }();
  (void)ok;
  return e;
}

// EXPECT is used because ASSERT needs a function returning void. A failed run is recorded and the
// caller still receives r, so a caller that relies on the number of snapshots has to check it
// itself.
Result run(const Case &c) {
  Result r;
  std::string error;
  EXPECT_TRUE(run_reactor(c, exports(), r, error)) << error;
  return r;
}

TEST(Reactor, CarbonBalanceHoldsAtEveryOutputTime) {
  const Result r = run(Case{});
  ASSERT_EQ(r.snapshots.size(), Case{}.times.size());
  for (const Snapshot &s : r.snapshots) {
    SCOPED_TRACE(testing::Message() << "t = " << s.t);
    // The first two flows are the C4 hydrocarbons, four carbon atoms a molecule, so both sums
    // count carbon and their difference can be set against the coke rate directly.
    const double in = 4 * (r.inlet.F[0] + r.inlet.F[1]);
    const double out = 4 * (s.outlet.F[0] + s.outlet.F[1]);
    EXPECT_GT(s.coke_rate, 0);
    // The bound scales with the coke rate, not with the much larger carbon flow, so the small
    // difference itself must be right to eight digits. The strict comparison needs a positive
    // rate, checked just above.
    EXPECT_LT(std::fabs(in - out - s.coke_rate), 1e-8 * s.coke_rate);
    EXPECT_LT(std::fabs(s.carbon_error), 1e-8);
    // One point per cell boundary, both ends included: the default 40 cells give 41.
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
  // With no catalyst there is nothing to integrate, so the outlet is compared for exact equality,
  // without a tolerance.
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

TEST(Reactor, NitrogenAloneChangesNothingButTheFloors) {
  Case c;
  c.feed = {0, 0, 0, 5};
  // With the drop switched off the pressure must come back bit for bit, which the exact comparison
  // below relies on.
  c.pressure_drop = false;
  c.times = {0, 0.1, 1};
  const Result r = run(c);
  for (const Snapshot &s : r.snapshots) {
    // The floors move the flows by 1e-20 per kg or less, far below the
    // flows' absolute tolerance; the coke grows at exactly rc = 2e-20.
    for (int i = 0; i < 4; ++i)
      EXPECT_NEAR(s.outlet.F[i], c.feed[i], c.bed_atol) << "F(" << i + 1 << ")";
    EXPECT_NEAR(s.outlet.T, c.T_in, 1e-9);
    EXPECT_EQ(s.outlet.P, c.P_in);
    // For the default mass of 2 the expected rate is 4e-20, so the bound of 1e-24 still asks for
    // better than one part in ten thousand.
    EXPECT_NEAR(s.coke_rate, 2e-20 * c.mass, 1e-24);
    EXPECT_NEAR(s.coke_max, 2e-20 * s.t, 1e-24);
  }
}

TEST(Reactor, ShortIsothermalBedTakesTheFirstStep) {
  Case c;
  c.adiabatic = false;
  c.pressure_drop = false;
  c.times = {0};
  c.cells = 1;
  Gas gas(exports());
  // The rates take mole fractions: the default flows sum to 10, so butene at 3.0 enters as 0.3.
  const double Ft = c.feed[0] + c.feed[1] + c.feed[2] + c.feed[3];
  const double y[4] = {c.feed[0] / Ft, c.feed[1] / Ft, c.feed[2] / Ft, c.feed[3] / Ft};
  // Rates at the inlet state with zero coke, matching the single output time 0 of the runs below.
  const Rates S0 = gas.rates(c.T_in, c.P_in, y, 0.0);
  for (double W : {1e-6, 1e-5}) {
    c.mass = W;
    const Result r = run(c);
    const GasState &out = r.snapshots[0].outlet;
    for (int i = 0; i < 3; ++i) {
      // Second-order remainder: relative gap of order W times the rate's
      // sensitivity, well under 1 % for these masses.
      const double step = (out.F[i] - c.feed[i]) / W;
      // The allowed gap shrinks with the mass: 1 % at W = 1e-5, 0.1 % at 1e-6. A remainder that
      // did not fall in proportion to W could pass the larger mass and fail the smaller.
      EXPECT_NEAR(step, S0.S[i], 0.01 * std::fabs(S0.S[i]) * (W / 1e-5))
          << "component " << i + 1 << ", W " << W;
    }
    EXPECT_EQ(out.T, c.T_in);
    EXPECT_EQ(out.P, c.P_in);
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
  // Relative to the refined run, y, which must not be zero. At time 0 the mean coke is zero in
  // both runs and 0/0 would fail the comparison, so the first snapshot enters 0.0 for it.
  auto rel = [](double x, double y) { return std::fabs(x - y) / std::fabs(y); };
  double worst = 0;
  for (std::size_t i = 0; i < a.snapshots.size(); ++i) {
    const Snapshot &s = a.snapshots[i], &t = b.snapshots[i];
    const Outlet o = outlet_figures(a.inlet, s.outlet),
                 p = outlet_figures(b.inlet, t.outlet);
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

TEST(Reactor, APressureDropToNothingIsReportedWhereItHappens) {
  Case c;
  c.area = 0.002; // twenty-five times the mass flux: Ergun empties the bed
  c.times = {0};
  Result r;
  std::string error;
  // Called directly because run() would record the expected failure as a test failure.
  EXPECT_FALSE(run_reactor(c, exports(), r, error));
  EXPECT_NE(error.find("the gas integration failed at W = "), std::string::npos) << error;
  EXPECT_NE(error.find(" atm)"), std::string::npos) << error;
}

TEST(ReactorCase, RoundTripsThroughToml) {
  Case c;
  c.feed = {0.25, 2.5, 0.125, 7.0};
  c.adiabatic = false;
  c.pressure_drop = false;
  c.times = {0, 0.1, 0.7};
  c.cells = 17;
  c.bed_rtol = 3e-9;
  Case back;
  std::string error;
  ASSERT_TRUE(read_case(case_toml(c), "test", back, error)) << error;
  // Equal texts alone would miss a field that the writer leaves out, so the changed values are
  // also compared one by one below.
  EXPECT_EQ(case_toml(back), case_toml(c));
  EXPECT_EQ(back.feed, c.feed);
  EXPECT_EQ(back.times, c.times);
  EXPECT_FALSE(back.adiabatic);
  EXPECT_EQ(back.cells, 17);
  EXPECT_EQ(back.bed_rtol, 3e-9);
}

// Replaces the first `from` in the default case text by `to`.
std::string edited(const std::string &from, const std::string &to) {
  std::string t = case_toml(Case{});
  const std::size_t at = t.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // Only the first occurrence changes, and an empty `to` deletes it. If `from` is absent, the
  // failure is recorded and the default text returned.
  return at == std::string::npos ? t : t.replace(at, from.size(), to);
}

TEST(ReactorCase, EachBadFieldIsNamed) {
  const struct {
    // The message is a fragment to be found, mostly key and offending value, leaving the rest of
    // the wording free. Indices count from 0: swapping 0.1 and 0.3 puts 0.1 at run.times[8], after
    // 0.3.
    std::string from, to, message;
  } cases[] = {
      {"mass = 2.0", "mass = -1.0", "bed.mass = -1.0: "},
      {"mass = 2.0\n", "", "bed.mass: missing"},
      {"[bed]\n", "[bed]\ncolour = 3\n", "bed.colour: unknown key"},
      {"[run]", "[extra]\nx = 1\n[run]", "extra: unknown key"},
      {"butene = 3.0", "butene = -3.0", "feed.butene = -3.0: "},
      {"butadiene = 0.1\nbutene = 3.0\nhydrogen = 0.1\nnitrogen = 6.8",
       "butadiene = 0.0\nbutene = 0.0\nhydrogen = 0.0\nnitrogen = 0.0",
       "feed = 0.0: the flows must sum to a positive flow"},
      {"times = [0.0, 1e-04", "times = [0.0, 0.0", "run.times[1] = 0.0: the times must increase"},
      {"0.03, 0.1, 0.3", "0.03, 0.3, 0.1", "run.times[8] = 0.1: the times must increase, and it follows 0.3"},
      {"\"adiabatic\"", "\"warm\"", "bed.energy = \"warm\": "},
      {"void_fraction = 0.4", "void_fraction = 1.5", "bed.void_fraction = 1.5: "},
      {"T = 900.0", "T = \"hot\"", "inlet.T: must be a number"},
      {"cells = 40", "cells = 0", "solver.cells = 0: "},
      {"pressure_drop = true", "pressure_drop = 1", "bed.pressure_drop: must be true or false"},
      {"[inlet]", "[inlet", "line 10"},
  };
  for (const auto &bad : cases) {
    Case c;
    std::string error;
    EXPECT_FALSE(read_case(edited(bad.from, bad.to), "case.toml", c, error)) << bad.to;
    EXPECT_NE(error.find(bad.message), std::string::npos)
        << "wanted '" << bad.message << "' in '" << error << "'";
  }
}

TEST(ReactorReport, PlotRefusesANameThatCouldEndItsString) {
  Result r;
  std::string error;
  EXPECT_FALSE(plot_png("a'b.png", Case{}, r, error));
  // Finding the name in the message ties the refusal to the name and not to the empty result.
  EXPECT_NE(error.find("a'b.png"), std::string::npos) << error;
}

} // namespace
