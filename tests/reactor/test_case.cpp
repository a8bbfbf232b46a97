// A case: its fields' table, the check and the TOML file (case.cpp, case_toml.cpp).
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "reactor/case.hpp"

namespace {

using namespace morvel::reactor;
using morvel::test::exports;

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
      // No cycle is the key left out, not a value: NaN is refused as inf is,
      // and a regeneration too short for its best time to mean anything.
      {"[cycle]\n", "[cycle]\nregeneration = nan\n",
       "cycle.regeneration = nan: must be a positive number of hours off stream; leave the key "
       "out for no cycle"},
      {"[cycle]\n", "[cycle]\nregeneration = -nan\n", "cycle.regeneration = "},
      {"[cycle]\n", "[cycle]\nregeneration = inf\n", "cycle.regeneration = inf: must be a"},
      {"[cycle]\n", "[cycle]\nregeneration = 5e-324\n",
       "cycle.regeneration = 5e-324: must be at least 1e-09 h (3.6 us): "},
      {"[cycle]\n", "[cycle]\nregeneration = 1e-12\n",
       "cycle.regeneration = 1e-12: must be at least 1e-09 h"},
      {"times = [0.0, 1e-04", "times = [1e300",
       "run.times[0] = 1e+300: a time on stream must be at most 1e+10 h (1.14e+06 years)"},
      {"0.3, 1.0]", "0.3, 1.0, 1.0000001e10]", "run.times[10] = 10000001000.0: a time on stream must"},
      {"times = [0.0, 1e-04", "times = [nan", "run.times[0] = nan: a time must be finite"},
      // What ends a cycle: with a cycle only, each finite and in its range.
      {"[cycle]\n", "[cycle]\ncoke_limit = 0.01\n",
       "cycle.coke_limit = 0.01: ends a cycle, and the case has none: set cycle.regeneration"},
      {"[cycle]\n", "[cycle]\non_stream = 0.5\n",
       "cycle.on_stream = 0.5: ends a cycle, and the case has none"},
      {"[cycle]\n", "[cycle]\nregeneration = 0.25\ncoke_limit = 0.0\n",
       "cycle.coke_limit = 0.0: must be a positive coke content; leave the key out for no limit"},
      {"[cycle]\n", "[cycle]\nregeneration = 0.25\ncoke_limit = nan\n",
       "cycle.coke_limit = nan: must be a positive coke content"},
      {"[cycle]\n", "[cycle]\nregeneration = 0.25\ncoke_limit = inf\n",
       "cycle.coke_limit = inf: must be a positive"},
      {"[cycle]\n", "[cycle]\nregeneration = 0.25\non_stream = nan\n",
       "cycle.on_stream = nan: must lie between 1e-09 and 1e+10 h"},
      {"[cycle]\n", "[cycle]\nregeneration = 0.25\non_stream = 1e-12\n",
       "cycle.on_stream = 1e-12: must be at least 1e-09 h (3.6 us): the time integration cannot"},
      {"[cycle]\n", "[cycle]\nregeneration = 0.25\non_stream = 2e10\n",
       "cycle.on_stream = 2e+10: must lie between 1e-09 and 1e+10 h"},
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

// A case's values from any caller pass the one check: a NaN regeneration
// set through the field table is refused there, as from a case file, and
// a case without a cycle gives none.
TEST(ReactorCase, NoCycleIsNoValue) {
  const Field &regeneration = *find_field("cycle", "regeneration");
  Case c;
  EXPECT_FALSE(regeneration.given(c));
  EXPECT_FALSE(has_cycle(c));
  std::string error;
  EXPECT_TRUE(check_case(c, error)) << error;
  for (const double bad : {std::nan(""), -std::nan(""), 0.0, 1e-10}) {
    SCOPED_TRACE(bad);
    regeneration.set(c, bad);
    EXPECT_TRUE(regeneration.given(c));
    const Field *at = nullptr;
    EXPECT_FALSE(check_case(c, error, &at));
    EXPECT_EQ(at, &regeneration);
  }
  regeneration.set(c, regeneration_min);
  EXPECT_TRUE(check_case(c, error)) << error;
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

// The unit a column, an axis or the C interface names: the one a range is
// written with, without the blank before it; none for a count.
TEST(ReactorCase, EachFieldNamesItsUnitBare) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"inlet.T", "K"}, {"feed.butene", "kmol/h"}, {"cycle.coke_limit", "kmol C/kg cat"},
      {"bed.void_fraction", ""}, {"solver.cells", ""}};
  for (const auto &[name, unit] : rows) {
    const std::size_t dot = name.find('.');
    const Field *f = find_field(name.substr(0, dot), name.substr(dot + 1));
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->bare_unit(), unit) << name;
  }
  for (const Field &f : fields()) {
    const std::string_view bare = f.bare_unit();
    EXPECT_TRUE(bare.empty() ? f.unit.empty()
                             : f.unit.size() == bare.size() + 1 && f.unit.ends_with(bare))
        << f.name() << ": '" << f.unit << "'";
  }
}

} // namespace
