// The coke of every cell in time, and what the bed makes over the time on
// stream.  dc/dt of a cell is its mean coking rate, which one pass of the
// gas gives for all cells at once; the same pass's outlet gives the rates
// of the integrals (butadiene made, butene converted, hydrogen made), so
// they are integrated on the same stages and under the same error control
// as the coke, not by a quadrature over the output times.  The coke is not
// stiff (h lambda about 0.05 at the steps taken): the explicit pair, in
// steps of its own over the whole time on stream; an output time inside a
// step is read from the pair's continuous extension.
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
  // The state: the cells' coke (kmol C/kg cat), then these integrals, kmol.
  using State = std::vector<double>;
  enum Integral { butadiene_made, butene_converted, hydrogen_made, n_integrals };

  CokeInTime(const Case &case_, GasPass &pass, PassDone done);

  // The state at t_out, which is at or after the last time asked for.  A
  // pass of the gas that stops throws Stop, anything else that ends the
  // integration Failure, each saying when.
  void advance(double t_out, State &at);

  // Where the average production over a cycle peaked, in time order: each
  // a time and the state there.  Sought only for a case with a cycle.
  struct Peak {
    double t;
    State x;
  };
  const std::vector<Peak> &peaks() const { return peaks_; }

  // The problem the step controller sees.
  static constexpr int n_limits = 0;
  // A pass of the gas at the cells' coke x.  A stage of a step too long
  // may put a cell's coke below zero, where the deactivation factors would
  // grow without bound; the pass takes such a coke as none, as the local
  // gas takes a flow below zero, and the error control shortens the step.
  void f(const State &x, State &dxdt);
  void limits(const State &, double *) const {}
  std::string stop(double, const State &, int) const { return {}; }
  // Keeps the step for reading states inside it, seeks a peak in it, and
  // pauses the integration once it passes the time asked for.
  bool accepted(double t0, double t1, const State &x0, const State &f0, const State &x1,
                const State &f1);

private:
  // Positive while the cycle's average production B(t)/(t + regeneration)
  // rises: the outlet's excess butadiene times the cycle, less B.
  double rising(double t, const State &x, const State &dxdt) const;

  const Case &case_;
  GasPass &pass_;
  PassDone done_;
  std::size_t n_; // cells
  ErrorNorm<State> norm_;
  DormandPrince<State> method_;
  State x_, f_, seen_; // seen_: the coke a pass is given
  State x0_, f0_;      // the last step's start
  double t_ = 0, t0_ = 0, dt_ = 0, until_ = 0;
  double reached_ = 0; // the end of the last step accepted
  double rising_ = 0; // at t_
  bool started_ = false;
  std::vector<Peak> peaks_;
};

} // namespace morvel::reactor
