// The coke of every cell in time: dc/dt of a cell is its mean coking rate,
// which one pass of the gas gives for all cells at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "reactor/sweep.hpp"

namespace morvel::reactor {

class CokeInTime {
public:
  virtual ~CokeInTime() = default;
  virtual bool ready(std::string &error) const = 0;
  // Advances the coke from the time reached to exactly t_out; c holds the
  // cells' coke, in and out.  A failure (a pass of the gas that stops or
  // fails) returns false with error saying where and why.
  virtual bool advance(double t_out, double *c, std::string &error) = 0;
};

// Called with the time reached after each pass of the gas.
using PassDone = std::function<void(double t)>;

// Dormand-Prince 5(4) under step control, never stepping past an output
// time: the coke is not stiff (h lambda about 0.05 at the steps taken).
std::unique_ptr<CokeInTime> make_rk_coke(const Case &c, Sweep &sweep, PassDone done);

#ifdef MORVEL_HAVE_CVODE
// CVODE's BDF with a diagonal Jacobian.
std::unique_ptr<CokeInTime> make_cvode_coke(const Case &c, Sweep &sweep, PassDone done);
#endif

} // namespace morvel::reactor
