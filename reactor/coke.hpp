// The coke of every cell in time: dc/dt of a cell is its mean coking rate,
// which one pass of the gas gives for all cells at once.  The coke is not
// stiff (h lambda about 0.05 at the steps taken): the explicit pair, under
// the same step control and error norm as the gas, never stepping past an
// output time.
#pragma once

#include <functional>
#include <vector>

#include "reactor/norm.hpp"
#include "reactor/pass.hpp"
#include "reactor/rk.hpp"

namespace morvel::reactor {

// Called with the time reached as the integration goes.
using PassDone = std::function<void(double t)>;

class CokeInTime {
public:
  CokeInTime(const Case &case_, GasPass &pass, PassDone done);

  // Advances the coke from the time reached to exactly t_out; c receives
  // the cells' coke.  A pass of the gas that stops throws Stop, anything
  // else that ends the integration Failure, each saying when.
  void advance(double t_out, double *c);

  // The problem the step controller sees: the cells' coke in time.
  using State = std::vector<double>;
  static constexpr int n_limits = 0;
  // A pass of the gas at the cells' coke x.  A stage of a step too long
  // may put a cell's coke below zero, where the deactivation factors would
  // grow without bound; the pass takes such a coke as none, as the local
  // gas takes a flow below zero, and the error control shortens the step.
  void f(const State &x, State &dxdt);
  void limits(const State &, double *) const {}
  std::string stop(double, const State &, int) const { return {}; }
  void reached(double t) {
    t_ = t;
    if (done_)
      done_(t);
  }

private:
  const Case &case_;
  GasPass &pass_;
  PassDone done_;
  ErrorNorm<State> norm_;
  DormandPrince<State> method_;
  State x_, f_, seen_; // seen_: the coke a pass is given
  double t_ = 0, dt_ = 0;
  bool started_ = false;
};

} // namespace morvel::reactor
