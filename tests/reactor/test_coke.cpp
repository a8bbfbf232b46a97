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

} // namespace
