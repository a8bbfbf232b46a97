// The error estimate's refined case (refine.cpp).
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "reactor/case.hpp"
#include "reactor/refine.hpp"

namespace {

using namespace morvel::reactor;
using morvel::test::exports;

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

// The sensitivities' second run: the same cells, every tolerance a tenth
// (the flows' default share made a number), none past its range.
TEST(ReactorRefine, TightenedKeepsTheCellsAndTakesATenthOfEachTolerance) {
  Case c;
  c.cells = 17;
  const Case t = tightened_case(c);
  EXPECT_EQ(t.cells, 17);
  EXPECT_DOUBLE_EQ(t.bed_rtol, c.bed_rtol / 10);
  EXPECT_DOUBLE_EQ(t.bed_atol, bed_atol_of(c) / 10);
  EXPECT_DOUBLE_EQ(t.time_rtol, c.time_rtol / 10);
  EXPECT_DOUBLE_EQ(t.time_atol, c.time_atol / 10);
  c.bed_rtol = c.time_rtol = rtol_min;
  c.bed_atol = c.time_atol = atol_min;
  const Case floor = tightened_case(c);
  EXPECT_EQ(floor.bed_rtol, rtol_min);
  EXPECT_EQ(floor.time_atol, atol_min);
  EXPECT_EQ(refined_case(c).cells, 34);
}

} // namespace
