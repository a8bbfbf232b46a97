/*
 * Integrates the coke of the bed's cells in time with an adaptive Runge-Kutta scheme, starting
 * from zero coke at t = 0. Each evaluation of the right-hand side is one run of the sweep, which
 * turns coke values into their rates. State, derivative, time and step size persist between calls
 * of advance, so output times are to be asked for in ascending order; one already reached just
 * copies out the present coke.
 */
#include <cmath>
#include <cstdio>
#include <vector>

#include "reactor/coke.hpp"
#include "reactor/rk.hpp"
#include "reactor/step.hpp"
#include "reactor/shown.hpp"

namespace morvel::reactor {

namespace {

using State = std::vector<double>;
using Norm = rk::ErrorNorm<State>;
using Stepper = rk::Stepper<State>;
using Controlled = rk::Controlled<State>;

// Steps, accepted or not, between two output times: far above what the
// coke needs, a bound on a stalled solve.
constexpr int max_steps = 200000;

class RkCoke final : public CokeInTime {
public:
  RkCoke(const Case &c, Sweep &sweep, PassDone done)
      : c_(c), sweep_(sweep), done_(std::move(done)), n_(static_cast<std::size_t>(c.cells)),
        norm_(c.time_rtol, std::vector<double>(n_, c.time_atol), n_), ctrl_(norm_),
        x_(n_, 0.0), f_(n_), x1_(n_), f1_(n_) {}

  bool ready(std::string &) const override { return true; }

  bool advance(double t_out, double *c, std::string &error) override {
    const System sys{*this};
    try {
      // Done once: the derivative filled here is also the one the first trial step starts from. An
      // output at t = 0 runs no sweep.
      if (t_out > t_ && !started_) {
        sys(x_, f_, 0.0);
        dt_ = rk::first_step(norm_, x_, f_, c_.times.back(), Stepper::order_value,
                             [&](const State &x, State &dxdt) { sys(x, dxdt, 0.0); });
        started_ = true;
      }
      int steps = 0;
      while (t_ < t_out) {
        if (++steps > max_steps) {
          error = "the coke integration failed at t = " + shown(t_) + " h: no progress in " +
                  std::to_string(max_steps) + " steps";
          return false;
        }
        // Never past the output time; the last step ends on it exactly.
        const Trial trial = trial_step(t_out - t_, dt_);
        double h = trial.h;
        double t = t_;
        // A refused step leaves t_ alone, since t is a copy, and the loop retries with the h
        // handed back.
        if (ctrl_.try_step(sys, x_, f_, t, x1_, f1_, h) == rk::odeint::fail) {
          dt_ = h;
          continue;
        }
        x_.swap(x1_);
        f_.swap(f1_);
        // Taking t_out itself keeps rounding in the sum from leaving a sliver of a step.
        t_ = trial.last ? t_out : t;
        dt_ = carried_step(trial, h, dt_);
      }
    } catch (const rk::Fault &fault) {
      error = "the coke integration failed at t = " + shown(t_) + " h: " + fault.why;
      return false;
    }
    std::copy(x_.begin(), x_.end(), c);
    return true;
  }

private:
  struct System {
    RkCoke &s;
    void operator()(const State &x, State &dxdt, double t) const {
      std::string error;
      if (!s.sweep_.run(x.data(), dxdt.data(), nullptr, error))
        throw rk::Fault{false, error};
      // Stages of refused steps report here too, so the times passed on need not increase.
      if (s.done_)
        s.done_(t);
    }
  };

  const Case &c_;
  Sweep &sweep_;
  PassDone done_;
  // n_ sizes norm_ and norm_ feeds ctrl_, so this declaration order has to stay.
  std::size_t n_;
  Norm norm_;
  Controlled ctrl_;
  State x_, f_, x1_, f1_;
  double t_ = 0, dt_ = 0;
  bool started_ = false;
};

} // namespace

std::unique_ptr<CokeInTime> make_rk_coke(const Case &c, Sweep &sweep, PassDone done) {
  return std::make_unique<RkCoke>(c, sweep, std::move(done));
}

} // namespace morvel::reactor
