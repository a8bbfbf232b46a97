// The reference host's fixed bed, solved through the loaded library.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "reactor/case.hpp"
#include "reactor/bed.hpp"
#include "reactor/gas.hpp"
#include "reactor/norm.hpp"
#include "reactor/pass.hpp"
#include "reactor/reactor.hpp"
#include "reactor/refine.hpp"
#include "reactor/rk.hpp"
#include "reactor/step.hpp"

namespace {

using namespace morvel::reactor;

// Every integration there is.
const Solver solvers[] = {Solver::automatic, Solver::explicit_rk};

using morvel::test::exports;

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

TEST(Reactor, NitrogenAloneChangesNothingButTheFloors) {
  Case c;
  c.feed = {0, 0, 0, 5};
  c.pressure_drop = false;
  c.times = {0, 0.1, 1};
  const Result r = run(c);
  for (const Snapshot &s : r.snapshots) {
    // The floors move the flows by 1e-20 per kg or less, far below the
    // flows' absolute tolerance; the coke grows at exactly rc = 2e-20.
    for (int i = 0; i < 4; ++i)
      EXPECT_NEAR(s.outlet.F[i], c.feed[i], bed_atol_of(c)) << "F(" << i + 1 << ")";
    EXPECT_NEAR(s.outlet.T, c.T_in, 1e-9);
    EXPECT_EQ(s.outlet.P, c.P_in);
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
  ExportClient gas(exports());
  const double Ft = c.feed[0] + c.feed[1] + c.feed[2] + c.feed[3];
  const double y[4] = {c.feed[0] / Ft, c.feed[1] / Ft, c.feed[2] / Ft, c.feed[3] / Ft};
  const Rates S0 = gas.rates(c.T_in, c.P_in, y, 0.0);
  for (double W : {1e-6, 1e-5}) {
    c.mass = W;
    const Result r = run(c);
    const GasState &out = r.snapshots[0].outlet;
    for (int i = 0; i < 3; ++i) {
      // Second-order remainder: relative gap of order W times the rate's
      // sensitivity, well under 1 % for these masses.
      const double step = (out.F[i] - c.feed[i]) / W;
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

// Cases the model cannot carry through stop where the gas leaves its range,
// with a message that says where and why; the times before are kept.
TEST(Reactor, LeavingTheModelsRangeStopsWhereItHappens) {
  const struct {
    const char *what;
    void (*edit)(Case &);
    const char *message;
  } cases[] = {
      {"a narrow bed: Ergun empties it", [](Case &c) { c.area = 0.002; },
       "the pressure drop exceeds the inlet pressure at W = "},
      {"a low inlet pressure", [](Case &c) { c.P_in = 0.01; },
       "the pressure drop exceeds the inlet pressure at W = "},
      {"a long bed", [](Case &c) { c.mass = 1000; },
       "the pressure drop exceeds the inlet pressure at W = 136."},
      {"a hot inlet that coking heats past 1500 K", [](Case &c) { c.T_in = 1490; },
       "the bed temperature leaves 273.15 to 1500 K, the range of the heat-capacity "
       "correlations, at W = 0.1647"},
      // An inlet on an edge of the range, the bed moving out of it at once:
      // the stop is at the inlet, not somewhere past the edge.
      {"an inlet on the lower edge, cooled by the dehydrogenation",
       [](Case &c) { c.T_in = 273.15; },
       "the bed temperature leaves 273.15 to 1500 K, the range of the heat-capacity "
       "correlations, at W = 0 kg (T = 273.15 K)"},
      {"an inlet on the upper edge, heated by the coking", [](Case &c) { c.T_in = 1500; },
       "correlations, at W = 0.116771 kg (T = 1500 K)"},
      {"butene alone at 280 K, cooled below the range inside the bed",
       [](Case &c) {
         c.T_in = 280;
         c.feed = {0, 1, 0, 0};
       },
       "correlations, at W = 1.86"},
  };
  // Both integrations stop at the same place, to the digits the message
  // shows.
  for (const Solver solver : solvers)
    for (const auto &k : cases) {
      SCOPED_TRACE(k.what);
      SCOPED_TRACE(static_cast<int>(solver));
      Case c;
      c.times = {0, 0.01};
      c.solver = solver;
      k.edit(c);
      Result r;
      std::string error;
      EXPECT_FALSE(run_reactor(c, exports(), r, error));
      EXPECT_NE(error.find(k.message), std::string::npos) << error;
      EXPECT_TRUE(r.snapshots.empty());
    }
}


// Feeds without butene, or without any hydrocarbon, pass through the bed as
// the model says: the flows the library floors at 1e-20 never turn the
// local gas unphysical, and the figures that need butene are undefined.
TEST(Reactor, FeedsWithoutButeneRun) {
  // (Undiluted butadiene cokes hot enough to leave the temperature range
  // in an adiabatic bed, which stops the run: isothermal here.)
  const struct {
    const char *what;
    std::array<double, 4> feed;
    bool adiabatic;
  } feeds[] = {
      {"butadiene alone", {1, 0, 0, 0}, false},
      {"butadiene in nitrogen", {0.1, 0, 0, 6.8}, true},
      {"hydrogen alone", {0, 0, 1, 0}, true},
      {"nitrogen alone", {0, 0, 0, 1}, true},
      {"no hydrocarbon", {0, 0, 0.5, 6}, true},
      {"no butene", {0.1, 0, 0.1, 6.8}, true},
  };
  for (const auto &f : feeds) {
    SCOPED_TRACE(f.what);
    Case c;
    c.feed = f.feed;
    c.adiabatic = f.adiabatic;
    c.times = {0, 0.01, 1};
    const Result r = run(c);
    ASSERT_EQ(r.snapshots.size(), 3u);
    for (const Snapshot &s : r.snapshots) {
      for (double F : s.outlet.F) {
        EXPECT_TRUE(std::isfinite(F));
        EXPECT_GT(F, -1e-12); // at most the floors' hair below zero
      }
      EXPECT_TRUE(std::isfinite(s.outlet.T) && std::isfinite(s.outlet.P));
      EXPECT_GE(s.coke_max, 0);
      const Figures o = figures(r.inlet, s.outlet);
      EXPECT_TRUE(std::isnan(o.conversion) && std::isnan(o.yield) && std::isnan(o.selectivity));
    }
  }
  // Without any hydrocarbon nothing reacts: only the floors' coke forms.
  Case c;
  c.feed = {0, 0, 0.5, 6};
  c.times = {1};
  const Result r = run(c);
  EXPECT_LT(r.snapshots[0].coke_max, 1e-18);
  EXPECT_NEAR(r.snapshots[0].outlet.F[2], 0.5, 1e-12);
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
  return at == std::string::npos ? t : t.replace(at, from.size(), to);
}

TEST(ReactorCase, EachBadFieldIsNamed) {
  const struct {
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
      {"T = 900.0", "T = 2100.0",
       "inlet.T = 2100.0: must lie between 273.15 and 1500.0 K, the range of the heat-capacity"},
      {"T = 900.0", "T = 250.0", "inlet.T = 250.0: must lie between 273.15 and 1500.0 K"},
      {"bed_rtol = 1e-06", "bed_rtol = 10.0", "solver.bed_rtol = 10.0: must lie between 1e-13 and 0.001"},
      {"time_rtol = 1.5e-06", "time_rtol = 1e-20", "solver.time_rtol = 1e-20: must lie between 1e-13 and 0.001"},
      {"bed_atol = 0.0", "bed_atol = 1.0", "solver.bed_atol = 1.0: must lie between 0.0 and 1e-07 kmol/h"},
      {"bed_atol = 0.0", "bed_atol = 1e-40",
       "solver.bed_atol = 1e-40: must be 0.0 (1e-10 of the total feed) or at least 1e-30 kmol/h"},
      {"time_atol = 1e-10", "time_atol = 0.0", "solver.time_atol = 0.0: must lie between"},
      {"times = [0.0, 1e-04", "times = [0.0, 1e-300",
       "run.times[1] = 1e-300: follows 0.0 by less than 1e-09 h"},
      {"0.3, 1.0]", "0.3, 0.3000000001]", "run.times[9] = 0.3000000001: follows 0.3 by less than"},
      // An open end of a range: a bed without solid has no pressure drop.
      {"void_fraction = 0.4", "void_fraction = 1.0", "bed.void_fraction = 1.0: must lie between 0 and 1"},
      {"void_fraction = 0.4", "void_fraction = 0.0", "bed.void_fraction = 0.0: must lie between 0 and 1"},
      {"mass = 2.0", "mass = 1e-300",
       "bed.mass = 1e-300: must be 0.0 (none) or at least 1e-100 kg: the integration"},
  };
  for (const auto &bad : cases) {
    Case c;
    std::string error;
    EXPECT_FALSE(read_case(edited(bad.from, bad.to), "case.toml", c, error) &&
                 check_case(c, error))
        << bad.to;
    EXPECT_NE(error.find(bad.message), std::string::npos)
        << "wanted '" << bad.message << "' in '" << error << "'";
  }
}

// Reading takes any number of the right type; the values are checked once,
// after a command line may have changed them, and the check names the field.
TEST(ReactorCase, ReadingLeavesTheValuesToTheCheck) {
  Case c;
  std::string error;
  ASSERT_TRUE(read_case(edited("cells = 40", "cells = 0"), "case.toml", c, error)) << error;
  const Field *at = nullptr;
  EXPECT_FALSE(check_case(c, error, &at));
  EXPECT_EQ(at, find_field("solver", "cells"));
  EXPECT_EQ(field_fault(*at, c), "must lie between 1 and 100000");
  c.cells = 10; // as --cells 10 does
  EXPECT_TRUE(check_case(c, error, &at)) << error;
  EXPECT_EQ(at, nullptr);

  // A feed of 1e-12 kmol/h bounds the flows' tolerance at 1e-20: 1e-14 is
  // refused, a smaller one or the default share of the feed mends it.
  c.feed = {0, 1e-12, 0, 0};
  c.bed_atol = 1e-14;
  EXPECT_FALSE(check_case(c, error, &at));
  EXPECT_EQ(at, find_field("solver", "bed_atol"));
  c.bed_atol = 1e-21;
  EXPECT_TRUE(check_case(c, error)) << error;
  c.bed_atol = 0;
  EXPECT_TRUE(check_case(c, error)) << error;
  EXPECT_DOUBLE_EQ(bed_atol_of(c), 1e-22);
}

// Conversion, yield and selectivity from chosen flows; n/a (NaN) where
// undefined or where a flow moved by no more than its rounding.
TEST(ReactorFigures, FromChosenFlows) {
  const double nan = std::nan("");
  const GasState fed{{0.2, 4, 0, 1}, 900, 1.2};
  auto with = [&](double F1, double F2) {
    GasState out = fed;
    out.F[0] = F1;
    out.F[1] = F2;
    return out;
  };
  const struct {
    const char *what;
    GasState in, out;
    double X, Y, S;
  } cases[] = {
      // X = 3/4 of the butene fed (not per butene left, 3), Y = 1/4 per
      // butene fed (not per butadiene fed, 5), S = Y/X = 1/3 (not X/Y).
      {"converted", fed, with(1.2, 1), 0.75, 0.25, 1.0 / 3},
      {"butadiene lost to coke", fed, with(0.1, 2), 0.5, -0.025, -0.05},
      {"butene formed: no selectivity", fed, with(0.1, 4.4), -0.1, -0.025, nan},
      {"unchanged", fed, fed, nan, nan, nan},
      {"butene moved by its rounding", fed, with(1.2, 4 * (1 - 5e-10)), nan, 0.25, nan},
      {"butene just past it", fed, with(1.2, 4 * (1 - 2e-9)), 2e-9, 0.25, 1.25e8},
      {"butadiene moved by its rounding", fed, with(0.2 * (1 + 5e-10), 1), 0.75, nan, nan},
      {"no butene fed", {{0.1, 0, 0.1, 6.8}, 900, 1.2}, {{0.09, 0.01, 0.1, 6.8}, 900, 1.2},
       nan, nan, nan},
  };
  auto same = [](double want, double got) {
    return std::isnan(want) ? std::isnan(got) : std::fabs(got - want) <= 1e-6 * std::fabs(want);
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    const Figures f = figures(k.in, k.out);
    EXPECT_PRED2(same, k.X, f.conversion);
    EXPECT_PRED2(same, k.Y, f.yield);
    EXPECT_PRED2(same, k.S, f.selectivity);
  }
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

// --error-estimate compares with a run that is finer in every setting, and
// never with a setting outside its range.
TEST(ReactorRefine, EverySettingIsRefinedWithinItsRange) {
  const Case c;
  const Case fine = refined_case(c);
  EXPECT_EQ(fine.cells, 2 * c.cells);
  EXPECT_DOUBLE_EQ(fine.bed_rtol, c.bed_rtol / 10);
  EXPECT_DOUBLE_EQ(fine.bed_atol, bed_atol_of(c) / 10);
  EXPECT_DOUBLE_EQ(fine.time_rtol, c.time_rtol / 10);
  EXPECT_DOUBLE_EQ(fine.time_atol, c.time_atol / 10);
  EXPECT_TRUE(can_refine(c));

  Case finest = c;
  finest.cells = cells_max;
  finest.bed_rtol = finest.time_rtol = rtol_min;
  finest.bed_atol = finest.time_atol = atol_min;
  std::string error;
  ASSERT_TRUE(check_case(finest, error)) << error;
  const Case same = refined_case(finest);
  EXPECT_TRUE(check_case(same, error)) << error;
  EXPECT_EQ(case_toml(same), case_toml(finest));
  EXPECT_FALSE(can_refine(finest));
  // One setting left to refine is enough.
  finest.cells = 10;
  EXPECT_TRUE(can_refine(finest));
  EXPECT_TRUE(check_case(refined_case(finest), error)) << error;
}


} // namespace

namespace {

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
Case brief(void (*edit)(Case &)) {
  Case c;
  c.times = {0, 1e-4};
  edit(c);
  return c;
}

} // namespace

// Beds between about 80 and 300 atm, where butene runs out within the
// first cells and the coke changes by orders of magnitude in the first
// microseconds, are solved by both methods, and agree.
TEST(ReactorSolver, HighPressureBedsAreSolved) {
  for (const double P : {80.0, 300.0}) {
    SCOPED_TRACE(testing::Message() << "P = " << P);
    Case c = brief([](Case &k) { k.cells = 10; });
    c.P_in = P;
    Case e = c;
    e.solver = Solver::explicit_rk;
    const Result a = run(c), b = run(e);
    ASSERT_EQ(a.snapshots.size(), 2u);
    ASSERT_EQ(b.snapshots.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const GasState &x = a.snapshots[i].outlet, &y = b.snapshots[i].outlet;
      EXPECT_NEAR(x.T, y.T, 1e-5 * y.T);
      EXPECT_NEAR(x.F[2], y.F[2], 1e-5 * y.F[2]);
      EXPECT_NEAR(a.snapshots[i].coke_mean, b.snapshots[i].coke_mean,
                  1e-4 * b.snapshots[i].coke_mean);
      EXPECT_LT(std::fabs(a.snapshots[i].carbon_error), 1e-6);
    }
    EXPECT_GT(a.implicit_cells, 0u); // the stiff fronts went to the implicit method
    EXPECT_EQ(b.implicit_cells, 0u);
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

// The stiff fallback runs only where it is asked for and can work: with
// the automatic solver at a relative tolerance of 1e-9 or above.
TEST(ReactorSolver, TheImplicitMethodTakesOnlyWhatItShould) {
  const struct {
    Solver solver;
    double bed_rtol;
    bool implicit;
  } cases[] = {{Solver::automatic, 1e-6, true},
               {Solver::explicit_rk, 1e-6, false},
               {Solver::automatic, 1e-10, false}};
  for (const auto &k : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(k.solver) << " " << k.bed_rtol);
    Case c = brief([](Case &m) {
      m.P_in = 5; // butene runs out by W = 1.2 kg: a stiff tail
      m.cells = 10;
    });
    c.solver = k.solver;
    c.bed_rtol = k.bed_rtol;
    EXPECT_EQ(run(c).implicit_cells > 0, k.implicit);
  }
}

// Every controlled component counts in the explicit pair's error norm, the
// pressure (its last) too: nitrogen alone through one isothermal cell of a
// narrow bed, where only the pressure changes, meets the closed form of
// Ergun's equation at constant T, M and mu, P^2 = P0^2 - 2 K W, to within
// the tolerance.
TEST(ReactorSolver, ThePressureIsUnderErrorControl) {
  Case c;
  c.feed = {0, 0, 0, 10};
  c.adiabatic = false;
  c.area = 0.0115;
  c.mass = 0.9; // the pressure falls to about a third of the inlet's
  c.cells = 1;
  c.times = {0};
  c.solver = Solver::explicit_rk;
  ExportClient gas(exports());
  const double y[4] = {0, 0, 0, 1};
  const double M = gas.molar_mass(y), mu = gas.viscosity(c.T_in, y);
  const double Ft = 10, atm = 101325, R = 8.314462618, eps = c.void_fraction;
  const double G = Ft * M / 3600 / c.area;
  // dP/dW = -K / P, P in atm: rho = P atm M / 1000 / (R T).
  const double K = G / (atm * M / 1000 / (R * c.T_in) * c.particle_diameter) *
                   ((1 - eps) / (eps * eps * eps)) *
                   (150 * (1 - eps) * mu / c.particle_diameter + 1.75 * G) /
                   (c.area * c.bulk_density) / atm;
  const double exact = std::sqrt(c.P_in * c.P_in - 2 * K * c.mass);
  ASSERT_LT(exact, 0.5 * c.P_in); // a real drop
  EXPECT_NEAR(run(c).snapshots[0].outlet.P, exact, 1e-5 * exact);
}

// The loosest flows' tolerance allowed costs no more calls than the
// default: looser, the coke's step in time would chase the noise of the
// flows that run out.
TEST(ReactorSolver, TheLoosestFlowTolerancePaysNoMoreThanTheDefault) {
  for (const double P : {1.2, 5.0}) {
    SCOPED_TRACE(testing::Message() << "P = " << P);
    Case c;
    c.P_in = P;
    c.times = {0, 1e-3, 0.1};
    Case loose = c;
    loose.bed_atol = bed_atol_feed_share_max * feed_total(c);
    EXPECT_LE(run(loose).calls, run(c).calls);
  }
}

namespace {

// dx/dW = lambda x, one component: a problem with a known solution for the
// step machinery.
struct Decay {
  using State = std::array<double, 1>;
  double lambda = -1;
  static constexpr int n_limits = 0;
  void f(const State &x, State &dx) { dx[0] = lambda * x[0]; }
  void limits(const State &, double *) const {}
  std::string stop(double, const State &, int) const { return {}; }
};

} // namespace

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

// A pass at the coke of the pass before, as accurate, is not run again;
// a pass for the rates at other coke takes the steps chosen for the last
// one, so that the rates are a function of the coke alone, not of the
// passes between.
TEST(ReactorPass, ThePassesAreAFunctionOfTheCoke) {
  Case c;
  c.cells = 8;
  ExportClient client(exports());
  Bed bed(c, client);
  const CellGrid grid(c);
  GasPass pass(c, bed, grid);
  const std::vector<double> fresh(8, 0.0), aged(8, 2e-3);
  std::vector<double> rc(8), again(8);
  using Use = GasPass::Use;

  pass.run(fresh.data(), rc.data(), nullptr, Use::outlet);
  pass.run(fresh.data(), again.data(), nullptr, Use::rates); // as accurate already
  EXPECT_EQ(pass.passes(), 1u);
  EXPECT_EQ(again, rc);
  pass.run(fresh.data(), again.data(), nullptr, Use::outlet);
  EXPECT_EQ(pass.passes(), 1u);

  pass.adapt();
  pass.run(aged.data(), rc.data(), nullptr, Use::rates);
  const GasState first = pass.outlet();
  pass.run(fresh.data(), again.data(), nullptr, Use::rates);
  pass.run(aged.data(), again.data(), nullptr, Use::rates);
  EXPECT_EQ(pass.passes(), 4u);
  EXPECT_EQ(again, rc); // bit for bit
  EXPECT_EQ(pass.outlet().F, first.F);

  // The outlet at an output time is the bed's own tolerance's: a pass for
  // the rates does not stand in for it.
  pass.run(aged.data(), again.data(), nullptr, Use::outlet);
  EXPECT_EQ(pass.passes(), 5u);
  for (int i = 0; i < 4; ++i)
    EXPECT_NEAR(pass.outlet().F[i], first.F[i], 3e-5 * feed_total(c));
}
