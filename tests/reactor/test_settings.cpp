// A case changed from the command line: FIELD=VALUE read strictly, each
// field once, the case's whole check after them worded for the setting at
// fault, and a field that a study's own option gives refused among them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "study/settings.hpp"

namespace {

using namespace morvel::reactor;

// The settings of texts applied to the default case, checked; "" where
// they pass, the refusal otherwise.
std::string refusal(const std::vector<std::string> &texts, Case *out = nullptr) {
  std::vector<Setting> settings;
  std::string error;
  if (!parse_settings(texts, "--set", settings, error))
    return error;
  Case c;
  morvel::reactor::apply(settings, c);
  if (out)
    *out = c;
  return check_settings(c, settings, "--set", error) ? "" : error;
}

TEST(Settings, ReadEachFieldOnceAndWordEachRefusal) {
  const struct {
    std::vector<std::string> texts;
    std::string says; // "" : accepted
  } table[] = {
      {{"inlet.T=700", "bed.mass=3"}, ""},
      {{"cycle.regeneration=0.3", "cycle.coke_limit=0.01", "cycle.on_stream=0.2"}, ""},
      {{"solver.cells=12"}, ""},
      {{"inlet.T=700", "inlet.T=800"},
       "--set inlet.T=800: inlet.T is set twice (--set inlet.T=700)"},
      {{"bed.mass=3", "inlet.T=700", "bed.mass=3"},
       "--set bed.mass=3: bed.mass is set twice (--set bed.mass=3)"},
      {{"solver.cells=10.5"}, "--set solver.cells=10.5: solver.cells takes whole numbers"},
      {{"inlet.T"}, "--set inlet.T: give the value as inlet.T=VALUE"},
      {{"inlet.T=abc"}, "--set inlet.T=abc: 'abc': "},
      {{"inlet.X=1"}, "--set inlet.X=1: 'inlet.X' is not a numeric case field; the fields are "
                      "feed.butadiene, "},
      {{"inlet.T=100"}, "--set inlet.T=100: must lie between 273.15 and 1500.0 K"},
      // What ends a cycle, in a case without one: the case's own words.
      {{"cycle.coke_limit=0.01"},
       "--set cycle.coke_limit=0.01: ends a cycle, and the case has none: set "
       "cycle.regeneration, the hours off stream, or leave coke_limit out"},
      {{"cycle.on_stream=1"},
       "--set cycle.on_stream=1: ends a cycle, and the case has none: set cycle.regeneration, "
       "the hours off stream, or leave on_stream out"},
      // A fault of the case as a whole is the case's.
      {{"feed.butadiene=0", "feed.butene=0", "feed.hydrogen=0", "feed.nitrogen=0"},
       "feed = 0.0: the flows must sum to a positive flow"},
  };
  for (const auto &row : table) {
    const std::string got = refusal(row.texts);
    if (row.says.empty())
      EXPECT_EQ(got, "") << row.texts[0];
    else
      EXPECT_EQ(got.substr(0, row.says.size()), row.says) << got;
  }
}

TEST(Settings, TwoFieldsBothReachTheCase) {
  Case c;
  ASSERT_EQ(refusal({"inlet.T=700", "bed.mass=3", "solver.cells=12"}, &c), "");
  EXPECT_EQ(c.T_in, 700);
  EXPECT_EQ(c.mass, 3);
  EXPECT_EQ(c.cells, 12);
}

TEST(Settings, AFieldSetAndGivenByAStudyIsRefusedNamingBoth) {
  std::vector<Setting> settings;
  std::string error;
  ASSERT_TRUE(parse_settings({"inlet.T=650", "bed.mass=3"}, "--set", settings, error)) << error;
  const struct {
    std::vector<std::string> texts;
    std::string says;
  } table[] = {
      {{"inlet.P=1:2:3"}, ""},
      {{"nonsense"}, ""}, // left to the option's own reader
      {{}, ""},
      {{"inlet.P=1:2:3", "inlet.T=600:700:3"},
       "--vary inlet.T=600:700:3: inlet.T is also set (--set inlet.T=650), whose value this "
       "would replace unseen: give the field to one option only"},
      {{"bed.mass"}, "--vary bed.mass: bed.mass is also set (--set bed.mass=3)"},
  };
  for (const auto &row : table) {
    error.clear();
    const bool ok = check_not_set(settings, "--set", row.texts, "--vary", error);
    EXPECT_EQ(ok, row.says.empty()) << error;
    EXPECT_EQ(error.substr(0, row.says.size()), row.says);
  }
}

TEST(Settings, TheWholeCheckOfOneValueIsWordedForIt) {
  const Field &limit = *find_field("cycle", "coke_limit");
  const Field &T = *find_field("inlet", "T");
  const Field &butene = *find_field("feed", "butene");
  const auto fault = [](const Field &f, double v, bool cycle = false, bool feedless = false) {
    Case c;
    if (cycle)
      c.regeneration = 0.3;
    if (feedless)
      c.feed = {0, 1, 0, 0};
    f.set(c, v);
    return setting_fault(c, f);
  };
  EXPECT_EQ(fault(limit, 0.01),
            "cycle.coke_limit ends a cycle, and the case has none: set cycle.regeneration, the "
            "hours off stream, or leave coke_limit out");
  EXPECT_EQ(fault(limit, 0.01, true), "");
  EXPECT_EQ(fault(limit, -1, true),
            "cycle.coke_limit must be a positive coke content; leave the key out for no limit");
  EXPECT_EQ(fault(T, 100).substr(0, 36), "inlet.T must lie between 273.15 and ");
  EXPECT_EQ(fault(T, 700), "");
  // The flows' sum is the case's, not the flow's.
  EXPECT_EQ(fault(butene, 0, false, true), "feed = 0.0: the flows must sum to a positive flow");
}

} // namespace
