// The bed's balances and the edges of its range (bed.cpp), through whole runs.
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

} // namespace
