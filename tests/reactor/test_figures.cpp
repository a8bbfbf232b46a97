// The outlet figures X, Y and S (figures.cpp), and which of the columns
// (columns.hpp) a case shows.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "reactor/columns.hpp"
#include "reactor/reactor.hpp"

namespace {

using namespace morvel::reactor;
using morvel::test::exports;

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

// The production over a cycle is shown for a case with a cycle only; every
// other column for any case.
TEST(ReactorColumns, TheCyclesProductionOnlyWithACycle) {
  Case plain, cycle;
  cycle.regeneration = 0.25;
  std::size_t shown = 0;
  for (const Column &col : columns) {
    const bool production = col.csv == "production_kmol_per_h";
    EXPECT_EQ(applies(col, plain), !production) << col.csv;
    EXPECT_TRUE(applies(col, cycle)) << col.csv;
    shown += production;
  }
  EXPECT_EQ(shown, 1u);
  cycle.coke_limit = 0.01;
  EXPECT_EQ(coke_limit_words(cycle), "its limit of 0.01 kmol C/kg cat");
  EXPECT_EQ(coke_limit_words(plain), "");
}

} // namespace
