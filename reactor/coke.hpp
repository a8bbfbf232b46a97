// The coke of every cell in time, and what the bed makes over the time on
// stream.  dc/dt of a cell is its mean coking rate, which one pass of the
// gas gives for all cells at once; the same pass's outlet gives the rates
// of the integrals (butadiene made, butene converted, hydrogen made), so
// they are integrated on the same stages and under the same error control
// as the coke, not by a quadrature over the output times.  The coke is not
// stiff (h lambda about 0.05 at the steps taken): the explicit pair, in
// steps of its own over the whole time on stream; an output time inside a
// step is read from the pair's continuous extension.
//
// The integration runs in a logarithmic time s = ln(1 + t/tau), d/ds =
// (tau + t) d/dt: the catalyst deactivates within tau of coming on stream
// and ever more slowly after, so that in s the state changes at about one
// pace throughout, and a step in s spans seconds at first and hours later.
// tau is the case's own, from two or three passes of the fresh bed before
// the first step (coke.cpp).
#pragma once

#include <cmath>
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

  // The problem the step controller sees: the state in s.
  static constexpr int n_limits = 0;
  void f(double s, const State &x, State &dxds);
  void limits(const State &, double *) const {}
  std::string stop(double, const State &, int) const { return {}; }
  // Keeps the step for reading states inside it, seeks a peak in it, and
  // pauses the integration once it passes the time asked for.
  bool accepted(double t0, double t1, const State &x0, const State &f0, const State &x1,
                const State &f1);

private:
  // A pass of the gas at the cells' coke x: the rates in time, per hour.
  // A stage of a step too long may put a cell's coke below zero, where the
  // deactivation factors would grow without bound; the pass takes such a
  // coke as none, as the local gas takes a flow below zero, and the error
  // control shortens the step.
  void rates(const State &x, State &dxdt);
  // tau from the fresh bed's rates r0, and the probe that found it: the
  // rates r1 after the coke the fresh bed lays down in a time h; s and t
  // from each other.
  double time_scale(const State &r0, double &h, State &r1);
  double s_of(double t) const { return std::log1p(t / tau_); }
  double t_of(double s) const { return tau_ * std::expm1(s); }
  double dt_ds(double s) const { return tau_ * std::exp(s); }

  // Positive while the cycle's average production B(t)/(t + regeneration)
  // rises: the outlet's excess butadiene times the cycle, less B.
  double rising(double s, const State &x, const State &dxds) const;

  const Case &case_;
  GasPass &pass_;
  PassDone done_;
  std::size_t n_; // cells
  ErrorNorm<State> norm_;
  DormandPrince<State> method_;
  State x_, f_, seen_; // seen_: the coke a pass is given
  State x0_, f0_;      // the last step's start
  double tau_ = 0;   // h
  double s_ = 0, s0_ = 0, ds_ = 0, until_ = 0; // in s
  double reached_ = 0; // the end of the last step accepted
  double rising_ = 0; // at s_
  bool started_ = false;
  std::vector<Peak> peaks_;
};

} // namespace morvel::reactor
