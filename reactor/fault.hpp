// How the reactor's integrations report what stops them.  Thrown inside
// reactor/ and turned into the run's error text in one place, run_reactor.
#pragma once

#include <stdexcept>
#include <string>

namespace morvel::reactor {

// The run cannot go on: what() says where and why.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The gas reached the edge of what the model covers (the pressure floor,
// the temperature range): the run ends there, and what() says where.
struct Stop : Failure {
  using Failure::Failure;
};

// A trial state of a step outside the physical range (no gas, T or P not
// positive): a shorter step may stay inside.  limit names the range limit
// that the state passed on the way out, where a balance that has one is on
// (the pressure below zero is past its floor), else -1.
struct Unphysical : std::runtime_error {
  Unphysical(const std::string &why, int limit) : std::runtime_error(why), limit(limit) {}
  int limit;
};

} // namespace morvel::reactor
