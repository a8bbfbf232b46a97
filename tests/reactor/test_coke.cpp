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

} // namespace
