// The gas along the bed on Boost.Odeint's Dormand-Prince 5(4) pair.  A
// one-step method keeps no history, so a cell boundary, where the coke
// content jumps, costs one evaluation of the right-hand side and nothing
// else: the step size is carried into the next cell, and the inlet cell's
// from one pass to the next.
#include <array>
#include <cmath>
#include <cstdio>

#include "reactor/rk.hpp"
#include "reactor/stiff.hpp"
#include "reactor/sweep.hpp"
#include "reactor/shown.hpp"
#include "reactor/step.hpp"

namespace morvel::reactor {

namespace {

using State = std::array<double, n_gas>;
using Norm = rk::ErrorNorm<State>;
using Stepper = rk::Stepper<State>;
using Controlled = rk::Controlled<State>;

// Steps (accepted or not) the explicit method may take in one cell before
// the cell counts as stiff: a non-stiff cell takes one to a few, while in
// a stiff one the step is held to the pair's stability limit, a few times
// 1/|lambda|, whatever the tolerance asks.
constexpr int explicit_step_budget = 24;

// A cell that needed the implicit method goes straight to it for this
// many further passes, then tries the explicit pair again: the profile
// changes little from one pass to the next, and the catalyst's
// deactivation takes the stiffness away in time.
constexpr int stiff_passes = 8;

// The implicit method's error estimate is only as good as its Jacobian,
// here forward differences good to about the square root of the rounding
// unit: below this relative tolerance its steps stall, and a stiff cell
// stays on the explicit pair, which gets there in more steps.
constexpr double stiff_rtol_min = 1e-9;

// The error of the Q integral is not controlled: Q is a quadrature riding
// on the stages of the flows, T and P.
constexpr std::size_t controlled_components = iQ;

State tolerances(const Case &c) {
  State a{};
  for (int i = 0; i < 4; ++i)
    a[i] = c.bed_atol;
  a[iT] = c.bed_atol * c.T_in;
  a[iP] = c.bed_atol * c.P_in;
  a[iQ] = c.bed_atol;
  return a;
}

class RkSweep final : public Sweep {
public:
  RkSweep(const Case &c, Bed &bed, bool stiff_fallback)
      : c_(c), bed_(bed), norm_(c.bed_rtol, tolerances(c), controlled_components),
        ctrl_(norm_), fallback_(stiff_fallback && c.bed_rtol >= stiff_rtol_min),
        stiff_(make_stiff_cell(stiff_problem())),
        stiff_for_(static_cast<std::size_t>(c.cells), 0) {}

  bool ready(std::string &) const override { return true; }

  bool run(const double *c, double *rc_mean, std::vector<Node> *profile,
           std::string &error) override {
    x_ = bed_.inlet();
    const std::int64_t n = c_.cells;
    const double dW = c_.mass / static_cast<double>(n);
    if (profile) {
      profile->clear();
      profile->push_back({0.0, state(), c[0]});
    }
    double dt = inlet_dt_;
    for (std::int64_t k = 0; k < n; ++k) {
      const double W0 = static_cast<double>(k) * dW,
                   W1 = k + 1 == n ? c_.mass : static_cast<double>(k + 1) * dW;
      const double Q0 = x_[iQ];
      coke_ = c[k];
      const bool first = k == 0;
      if (!cell(k, W0, W1, dt, first, error))
        return false;
      rc_mean[k] = (x_[iQ] - Q0) / (W1 - W0);
      if (profile)
        profile->push_back({W1, state(), c[k]});
    }
    return true;
  }

  GasState state() const override { return {{x_[0], x_[1], x_[2], x_[3]}, x_[iT], x_[iP]}; }
  double Q() const override { return x_[iQ]; }

private:
  // The right-hand side as Odeint calls it; a state the model cannot take
  // is thrown as an rk::Fault.
  struct System {
    RkSweep &s;
    void operator()(const State &x, State &dxdt, double) const {
      std::string why;
      switch (s.bed_.derivatives(x.data(), s.coke_, dxdt.data(), why)) {
      case Eval::ok: return;
      case Eval::retry: throw rk::Fault{true, why};
      case Eval::fail: throw rk::Fault{false, why};
      }
    }
  };

  StiffProblem stiff_problem() {
    StiffProblem p;
    p.f = [this](const double *u, double *du, std::string &why) {
      return bed_.derivatives(u, coke_, du, why);
    };
    p.limits = [this](const double *u, double *g) { bed_.limits(u, g); };
    p.stop = [this](double W, const double *u) { return bed_.limit_message(W, u); };
    p.atol = tolerances(c_);
    p.rtol = c_.bed_rtol;
    p.scale = c_.mass;
    return p;
  }

  // Integrates one cell from W0 to exactly W1; dt is the step to start
  // with, and comes back as the step to go on with.
  bool cell(std::int64_t k, double W0, double W1, double &dt, bool inlet, std::string &error) {
    const System sys{*this};
    if (fallback_ && stiff_for_[static_cast<std::size_t>(k)] > 0) {
      --stiff_for_[static_cast<std::size_t>(k)];
      return stiff_->run(W0, W1, x_, dt, error);
    }
    // The cell redone on the implicit method from its inlet, which it then
    // keeps for a few passes.
    const State x_start = x_;
    auto to_implicit = [&] {
      x_ = x_start;
      stiff_for_[static_cast<std::size_t>(k)] = stiff_passes;
      return stiff_->run(W0, W1, x_, dt, error);
    };
    State f{};
    try {
      sys(x_, f, W0);
    } catch (const rk::Fault &fault) {
      error = "the gas integration failed at W = " + shown(W0) + " kg: " + fault.why;
      return false;
    }
    if (!(dt > 0))
      dt = rk::first_step(norm_, x_, f, W1 - W0, Stepper::order_value,
                          [&](const State &x, State &dxdt) { sys(x, dxdt, W0); });
    double W = W0;
    int tries = 0;
    std::string last_fault;
    while (W < W1) {
      // A stiff cell: held to the explicit pair's stability limit.
      if (++tries > explicit_step_budget && fallback_)
        return to_implicit();
      const Trial trial = trial_step(W1 - W, dt);
      double h = trial.h;
      const double h_taken = h;
      double Wt = W;
      State x1, f1;
      rk::odeint::controlled_step_result res;
      try {
        res = ctrl_.try_step(sys, x_, f, Wt, x1, f1, h);
      } catch (const rk::Fault &fault) {
        if (!fault.retry) {
          error = "the gas integration failed at W = " + shown(W) + " kg: " + fault.why;
          return false;
        }
        last_fault = fault.why;
        res = rk::odeint::fail;
        h = 0.25 * h_taken;
      }
      if (res == rk::odeint::fail) {
        dt = h;
        if (too_small(dt, W)) {
          // Held to steps at the rounding of W: the implicit method, from
          // a step of its own.
          if (fallback_) {
            dt = 1e-6 * (W1 - W0);
            return to_implicit();
          }
          error = step_fell(W, dt, last_fault);
          return false;
        }
        continue;
      }
      if (inlet && W == W0)
        inlet_dt_ = h_taken; // the inlet cell's first step, for the next pass
      if (crossed(x1)) {
        error = locate(W, h_taken, f);
        return false;
      }
      x_ = x1;
      f = f1;
      W = trial.last ? W1 : Wt;
      dt = carried_step(trial, h, dt);
    }
    return true;
  }

  // Whether a limit function is below zero at x.
  bool crossed(const State &x) const {
    double g[Bed::n_limits];
    bed_.limits(x.data(), g);
    for (double v : g)
      if (v < 0)
        return true;
    return false;
  }

  // The earliest place inside the step of length h from (W, x_, f) where a
  // limit function reaches zero, found on the step itself (a step of each
  // trial length, by the Illinois variant of regula falsi), and the message
  // for a stop there.
  std::string locate(double W, double h, const State &f) {
    const System sys{*this};
    double g0[Bed::n_limits];
    bed_.limits(x_.data(), g0);
    // g of limit i after a step of length s; an unphysical state lies past
    // every limit.
    auto g_at = [&](double s, int i, State &x) {
      if (s == 0) {
        x = x_;
        return g0[i];
      }
      State fs;
      try {
        stepper_.do_step(sys, x_, f, W, x, fs, s);
      } catch (const rk::Fault &) {
        return -1.0;
      }
      double g[Bed::n_limits];
      bed_.limits(x.data(), g);
      return g[i];
    };
    double best = h;
    State x_best{};
    for (int i = 0; i < Bed::n_limits; ++i) {
      State x;
      double a = 0, b = h, ga = g0[i], gb = g_at(h, i, x);
      if (!(gb < 0))
        continue;
      State xb = x;
      int side = 0;
      for (int it = 0; it < 100 && b - a > 4e-16 * (std::fabs(W) + b); ++it) {
        double s = ga > 0 ? a + (b - a) * ga / (ga - gb) : a;
        if (!(s > a && s < b))
          s = 0.5 * (a + b);
        const double gs = g_at(s, i, x);
        if (gs < 0) {
          b = s, gb = gs, xb = x;
          if (side == -1)
            ga *= 0.5;
          side = -1;
        } else {
          a = s, ga = gs;
          if (side == +1)
            gb *= 0.5;
          side = +1;
        }
        if (ga == 0) { // landed on the root itself
          b = a;
          g_at(a, i, xb);
          break;
        }
      }
      if (b <= best) {
        best = b;
        x_best = xb;
      }
    }
    x_ = x_best;
    return bed_.limit_message(W + best, x_best.data());
  }

  const Case &c_;
  Bed &bed_;
  Norm norm_;
  Controlled ctrl_;
  Stepper stepper_;
  bool fallback_;
  std::unique_ptr<StiffCell> stiff_;
  std::vector<int> stiff_for_; // passes left on the implicit method, per cell
  State x_{};
  double coke_ = 0;
  double inlet_dt_ = 0; // 0: not known yet
};

} // namespace

std::unique_ptr<Sweep> make_rk_sweep(const Case &c, Bed &bed, bool stiff_fallback) {
  return std::make_unique<RkSweep>(c, bed, stiff_fallback);
}

} // namespace morvel::reactor
