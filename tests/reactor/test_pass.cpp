// A pass of the gas through the bed: the cell loop, the stiff cells'
// implicit method and what the passes remember of each cell (pass.cpp).
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests_reactor.hpp"
#include "reactor/bed.hpp"
#include "reactor/export_client.hpp"
#include "reactor/pass.hpp"

namespace {

using namespace morvel::reactor;
using morvel::test::brief;
using morvel::test::exports;
using morvel::test::run;
using morvel::test::solvers;

// A pass at the coke of the pass before, as accurate, is not run again;
// a pass for the rates at other coke takes the steps chosen for the last
// one, so that the rates are a function of the coke alone, not of the
// passes between.
TEST(ReactorPass, ThePassesAreAFunctionOfTheCoke) {
  Case c;
  c.cells = 8;
  ExportClient client(exports());
  Bed bed(c, client);
  const CellGrid grid(c.cells, c.mass);
  GasPass pass(pass_settings(c), bed, grid);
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

// A cell that went stiff tries the explicit pair again after a few passes:
// the catalyst's deactivation takes the stiffness away in time.  On the
// 10 kg bed, whose outlet cells are stiff on the fresh catalyst, the
// implicit method then takes a small share of the cells the passes
// integrate (some 2 %), not every cell that was ever stiff (60 %).
TEST(ReactorPass, AStiffCellReturnsToTheExplicitPair) {
  Case c;
  c.mass = 10;
  const Result r = run(c);
  EXPECT_GT(r.implicit_cells, 0u);
  EXPECT_LT(static_cast<double>(r.implicit_cells),
            0.1 * static_cast<double>(r.passes) * static_cast<double>(c.cells));
}

} // namespace
