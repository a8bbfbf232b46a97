// The coke and the amounts made in time (coke.cpp), through whole runs.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests_reactor.hpp"

namespace {

using namespace morvel::reactor;
using morvel::test::brief;
using morvel::test::exports;
using morvel::test::run;
using morvel::test::solvers;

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

// The amounts made hold the time tolerance relative to themselves on a
// short run as on a long one: their absolute tolerance is the flows'
// resolution over the run's own span, not over an hour.  With the coke's
// and the flows' absolute tolerances at their loosest the amounts made
// steer the step; a run ending at 1e-3 h makes some 2e-3 kmol, so an hour's
// worth of resolution (1e-7 kmol) would let them drift 17 times the
// relative tolerance.  The reference: a thousandth of the time tolerances.
TEST(ReactorSolver, AShortRunsAmountsMadeHoldTheTimeTolerance) {
  for (const double t_end : {1e-3, 1e-2}) {
    SCOPED_TRACE(testing::Message() << "t_end = " << t_end << " h");
    Case c;
    c.times = {0, t_end};
    c.bed_atol = bed_atol_feed_share_max * feed_total(c);
    c.time_atol = time_atol_max;
    Case fine = c;
    fine.time_rtol /= 1000;
    fine.time_atol /= 1000;
    const Snapshot a = run(c).snapshots.back(), b = run(fine).snapshots.back();
    const double made[][2] = {{a.butadiene_made, b.butadiene_made},
                              {a.butene_converted, b.butene_converted},
                              {a.hydrogen_made, b.hydrogen_made}};
    for (const auto &m : made)
      EXPECT_LE(std::fabs(m[0] - m[1]), c.time_rtol * std::fabs(m[1]) + c.bed_atol * t_end)
          << m[0] << " against " << m[1] << " kmol";
  }
}

// The clock of the integration in time is the bed's own, from how fast its
// fresh catalyst cokes: the first step resolves the onset of the coking
// whether the run ends in an hour or in a thousand, and once the bed is
// spent each further decade of time on stream costs two steps or so.  A
// clock of an hour, or of the run's span, or of a cell that cokes slowly,
// spends four to seven steps a decade there; one far too short, or from a
// fall of the rate misread, starts the run with steps a fifth to a
// three-hundredth as long as a run that ends later takes.
// The steps are seen as a user sees them, in the times reached.
TEST(ReactorSolver, TheIntegrationInTimeKeepsToTheBedsOwnClock) {
  for (const double P : {1.2, 5.0}) {
    SCOPED_TRACE(testing::Message() << "P = " << P << " atm");
    auto steps_to = [&](double t_end) {
      Case c;
      c.P_in = P;
      c.times = {0, t_end};
      std::vector<double> reached;
      Result r;
      std::string error;
      EXPECT_TRUE(run_reactor(c, exports(), r, error, [&](double t, double) {
        if (t > 0 && (reached.empty() || t > reached.back()))
          reached.push_back(t);
      })) << error;
      return reached;
    };
    const std::vector<double> hour = steps_to(1), long_run = steps_to(1000);
    ASSERT_FALSE(hour.empty());
    ASSERT_FALSE(long_run.empty());
    EXPECT_LT(std::max(hour[0], long_run[0]), 2 * std::min(hour[0], long_run[0]))
        << "first steps to " << hour[0] << " and " << long_run[0] << " h";
    const auto after_an_hour =
        std::count_if(long_run.begin(), long_run.end(), [](double t) { return t > 1; });
    EXPECT_LE(after_an_hour, 3 * 3) << "steps from 1 to 1000 h";
  }
}

// A coke limit the peak reaches within the integration's first step in
// time (1e-6 and 1e-5 kmol C/kg cat, at 6.7e-8 h and 6.7e-7 h on the
// default bed): the cycle ends where the peak reaches it, not at a later
// step.
TEST(CokeLimit, ReachedWithinTheFirstStepEndsTheCycleThere) {
  Case c;
  c.regeneration = 0.3;
  for (const double limit : {1e-6, 1e-5}) {
    SCOPED_TRACE(limit);
    c.coke_limit = limit;
    const Result r = run(c);
    ASSERT_EQ(r.end.by, CycleEnd::Reason::coke_limit);
    ASSERT_GT(r.end.t, 0);
    // The peak at the end's time, and at times a tenth before and after.
    Case at = c;
    at.coke_limit.reset();
    at.regeneration.reset();
    at.times = {0, 0.9 * r.end.t, r.end.t, 1.1 * r.end.t};
    const Result p = run(at);
    ASSERT_EQ(p.snapshots.size(), 4u);
    EXPECT_LT(p.snapshots[1].coke_peak, limit);
    EXPECT_NEAR(p.snapshots[2].coke_peak, limit, 1e-4 * limit);
    EXPECT_GT(p.snapshots[3].coke_peak, limit);
  }
}

} // namespace
