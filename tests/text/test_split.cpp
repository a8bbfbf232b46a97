// A list as one line of text and back: split's parts, and joined putting
// them together again, empty parts included.
#include <array>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "text/split.hpp"

using morvel::text::joined;
using morvel::text::split;

namespace {

TEST(Split, CutsAtEverySeparatorAndJoinsBackToTheText) {
  struct Row {
    std::string_view text;
    std::vector<std::string_view> parts;
  };
  const Row rows[] = {
      {"", {""}},
      {",", {"", ""}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {"a,,b", {"a", "", "b"}},
      {",a,", {"", "a", ""}},
      {"800:950:4:log", {"800:950:4:log"}}, // another separator is text
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.text));
    EXPECT_EQ(split(r.text, ','), r.parts);
    EXPECT_EQ(joined(r.parts, ","), r.text);
  }
}

TEST(Joined, PutsTheSeparatorBetweenItemsOnly) {
  const std::vector<std::string> none;
  EXPECT_EQ(joined(none, ", "), "");
  EXPECT_EQ(joined(std::vector<std::string>{"inlet.T"}, ", "), "inlet.T");
  EXPECT_EQ(joined(std::vector<std::string>{"inlet.T", "bed.mass", "feed.butene"}, ", "),
            "inlet.T, bed.mass, feed.butene");
  // A leading empty item is still an item: the separator follows it.
  EXPECT_EQ(joined(std::vector<std::string>{"", "a"}, "; "), "; a");
}

TEST(Joined, JoinsWhatTheTextOfEachItemIs) {
  struct Column {
    const char *csv;
    double scale;
  };
  const std::array<Column, 3> columns{{{"t_h", 1}, {"X", 2}, {"Y", 3}}};
  EXPECT_EQ(joined(columns, ",", &Column::csv), "t_h,X,Y");
  EXPECT_EQ(joined(columns, " ", [](const Column &c) { return std::to_string(int(c.scale)); }),
            "1 2 3");
  // A view of the items: only those it keeps.
  const auto kept = [](const Column &c) { return c.scale > 1; };
  EXPECT_EQ(joined(columns | std::views::filter(kept), ", ", &Column::csv), "X, Y");
}

} // namespace
