// What ends a cycle (cycle_ends.cpp): the table of ends, their codes as the
// C interface names them, their words, and the earliest end of a run.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "capi/morvel_reactor.h"
#include "reactor/cycle_ends.hpp"
#include "tests_reactor.hpp"

namespace {

using namespace morvel::reactor;
using morvel::test::run;

// Each end once, in the order that breaks a tie, with the C header's code
// and a report's words, for a case with a cycle and a coke limit.
TEST(CycleEnds, EachEndOnceWithItsCodeAndWords) {
  Case c;
  c.regeneration = 0.25;
  c.coke_limit = 0.01;
  const struct {
    CycleEnd::Reason why;
    int code;
    const char *words, *unreached;
  } want[] = {
      {CycleEnd::Reason::on_stream, MORVEL_REACTOR_END_ON_STREAM, "its fixed time on stream", ""},
      {CycleEnd::Reason::best_time, MORVEL_REACTOR_END_BEST_TIME, "its best time on stream",
       "no best time on stream"},
      {CycleEnd::Reason::coke_limit, MORVEL_REACTOR_END_COKE_LIMIT,
       "the coke's peak reaching its limit of 0.01 kmol C/kg cat",
       "the coke's peak stays below its limit of 0.01 kmol C/kg cat"},
  };
  ASSERT_EQ(cycle_ends().size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].words);
    const EndKind &k = cycle_ends()[i];
    EXPECT_EQ(k.why, want[i].why);
    EXPECT_EQ(k.code, want[i].code);
    EXPECT_EQ(end_kind(k.why), &k);
    EXPECT_EQ(k.words(c), want[i].words);
    EXPECT_EQ(k.unreached(c), want[i].unreached);
    CycleEnd e;
    e.by = k.why;
    EXPECT_EQ(cycle_end_words(c, e), want[i].words);
  }
  EXPECT_EQ(end_kind(CycleEnd::Reason::none), nullptr);
}

// A cycle that holds no end: "nowhere within the run", and why, where more
// than the best time could have ended it (the best time's own line says
// why it found none); nothing without a cycle.
TEST(CycleEnds, ACycleThatEndsNowhereSaysWhy) {
  Case plain, cycle = plain, limited = plain, fixed = plain;
  cycle.regeneration = 4.0;
  limited.regeneration = 4.0;
  limited.coke_limit = 1.0;
  fixed = limited;
  fixed.on_stream = 2.0;
  const std::string limit = "no best time on stream, and the coke's peak stays below its limit "
                            "of 1 kmol C/kg cat";
  const struct {
    const char *what;
    const Case &c;
    const char *words;
    std::string unreached;
  } cases[] = {
      {"no cycle", plain, "", ""},
      {"a cycle", cycle, "nowhere within the run", ""},
      {"a cycle with a limit", limited, "nowhere within the run", limit},
      {"and a fixed time not reached", fixed, "nowhere within the run", limit},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(cycle_end_words(k.c, CycleEnd{}), k.words);
    EXPECT_EQ(unreached_words(k.c), k.unreached);
  }
}

// The earliest end ends the cycle; of two at one time, the earlier row: a
// fixed time on stream exactly where the coke's peak reaches its limit
// ends the cycle by the fixed time, one a little later by the limit.
TEST(EndWatchers, TheEarliestEndsTheCycleATieTheEarlierRow) {
  Case c;
  c.regeneration = 0.25;
  c.coke_limit = 0.005;
  const Result limited = run(c);
  ASSERT_EQ(limited.end.by, CycleEnd::Reason::coke_limit);
  const double t = limited.end.t;
  ASSERT_GT(t, 0);
  const struct {
    double on_stream;
    CycleEnd::Reason by;
  } cases[] = {
      {t, CycleEnd::Reason::on_stream},
      {std::nextafter(t, 1.0), CycleEnd::Reason::coke_limit},
      {0.5 * t, CycleEnd::Reason::on_stream},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.on_stream);
    Case fixed = c;
    fixed.on_stream = k.on_stream;
    const Result r = run(fixed);
    EXPECT_EQ(r.end.by, k.by);
    EXPECT_EQ(r.end.t, std::min(k.on_stream, t));
  }
}

} // namespace
