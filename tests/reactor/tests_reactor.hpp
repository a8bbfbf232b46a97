// What the reactor's suites share: a run that must succeed, and short
// cases.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "reactor/case.hpp"
#include "reactor/reactor.hpp"

namespace morvel::test {

// Every integration there is.
inline const reactor::Solver solvers[] = {reactor::Solver::automatic,
                                          reactor::Solver::explicit_rk};

inline reactor::Result run(const reactor::Case &c) {
  reactor::Result r;
  std::string error;
  EXPECT_TRUE(reactor::run_reactor(c, exports(), r, error)) << error;
  return r;
}

// A short run: the first two output times.
inline reactor::Case brief(void (*edit)(reactor::Case &)) {
  reactor::Case c;
  c.times = {0, 1e-4};
  edit(c);
  return c;
}

} // namespace morvel::test
