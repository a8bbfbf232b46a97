// The shortest decimal that reads back, and its form that always reads
// back as a double.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "text/decimal.hpp"

using morvel::text::shortest;
using morvel::text::shortest_real;

namespace {

// Parses the whole of s: text left over after the number fails the expectation just as a parse
// error does, so "650.0x" is reported although 650 was read.
double read_back(const std::string &s) {
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  EXPECT_TRUE(ec == std::errc() && end == s.data() + s.size()) << s;
  return v;
}

TEST(Decimal, ARealAlwaysHasAPointOrAnExponentAndReadsBack) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    double v;
    const char *whole, *real;
  };
  const Row rows[] = {
      {650, "650", "650.0"},
      {-3, "-3", "-3.0"},
      {0.0, "0", "0.0"},
      {-0.0, "-0", "-0.0"}, // the sign of a zero is kept
      {0.1, "0.1", "0.1"},
      {1e-14, "1e-14", "1e-14"},
      {1e21, "1e+21", "1e+21"},
      {2.2250738585072014e-308, "2.2250738585072014e-308", "2.2250738585072014e-308"},
      {inf, "inf", "inf"},
      {-inf, "-inf", "-inf"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.whole);
    EXPECT_EQ(shortest(r.v), r.whole);
    EXPECT_EQ(shortest_real(r.v), r.real);
    // The two infinities are checked by their text alone; only finite rows go through the round
    // trip.
    if (std::isfinite(r.v)) {
      const double back = read_back(shortest_real(r.v));
      // Compares bytes because -0.0 == 0.0 holds, so == would let a lost sign pass.
      EXPECT_EQ(std::memcmp(&back, &r.v, sizeof back), 0);
    }
  }
  // The 'n' in "nan", as in "inf", is what stops shortest_real from appending ".0".
  EXPECT_EQ(shortest_real(std::numeric_limits<double>::quiet_NaN()), "nan");
}

} // namespace
