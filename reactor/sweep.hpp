// One quasi-steady pass of the gas through the bed for a given coke
// profile, cell by cell: the coke content jumps at each cell boundary, so
// every cell is integrated on its own, from its inlet to exactly its end.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "reactor/bed.hpp"
#include "reactor/reactor.hpp"

namespace morvel::reactor {

class Sweep {
public:
  virtual ~Sweep() = default;

  // Whether setting up succeeded; error says why if not.
  virtual bool ready(std::string &error) const = 0;

  // Integrates the gas through every cell of coke content c; writes the
  // mean coking rate of each cell into rc_mean, and the nodes into profile
  // when it is not null.  A stop (the pressure floor, the temperature
  // range) or a failure returns false with error saying where and why.
  virtual bool run(const double *c, double *rc_mean, std::vector<Node> *profile,
                   std::string &error) = 0;

  // The outlet of the last pass, and Q there: the coking rate integrated
  // over the bed, kmol C/h.
  virtual GasState state() const = 0;
  virtual double Q() const = 0;
};

// The gas on an explicit Runge-Kutta pair, the step carried from cell to
// cell and from one pass to the next; a cell that the explicit method
// cannot take within its step budget (a stiff bed) is redone on an
// implicit Rosenbrock method when stiff_fallback is set.
std::unique_ptr<Sweep> make_rk_sweep(const Case &c, Bed &bed, bool stiff_fallback);

#ifdef MORVEL_HAVE_CVODE
// The gas on CVODE's BDF, restarted at every cell boundary.
std::unique_ptr<Sweep> make_cvode_sweep(const Case &c, Bed &bed);
#endif

} // namespace morvel::reactor
