#include "reactor/coke.hpp"

#include <algorithm>

#include "reactor/fault.hpp"
#include "reactor/shown.hpp"
#include "reactor/step.hpp"

namespace morvel::reactor {

namespace {

// The absolute tolerances in time: the coke's as the case sets it; the
// integrals', kmol, the flows' resolution along the bed (kmol/h) over the
// whole time on stream.
CokeInTime::State tolerances(const Case &c) {
  const std::size_t n = static_cast<std::size_t>(c.cells);
  CokeInTime::State a(n + CokeInTime::n_integrals, c.time_atol);
  for (std::size_t i = n; i < a.size(); ++i)
    a[i] = bed_atol_of(c) * c.times.back();
  return a;
}

// A peak's time to this share of itself: far inside the six digits shown,
// and a few passes of the gas once the step that holds it is known.
constexpr double peak_resolution = 1e-10;

// The probe that finds tau: the coke the fresh bed lays down in a time h,
// grown tenfold until the fastest cell's coking rate falls by this share
// of itself: a thousand times the rounding a pass leaves in a rate (its
// tolerance, 1e-6 by default; less, as the probe takes the fresh bed's
// steps again), and small enough for the fall to be linear in h, so that
// tau does not depend on which h it took.  One pass on most beds.
constexpr double probe_change = 1e-3;

// tau as this many of that cell's time scale h / (its rate's fall): the
// inlet's cells deactivate fastest, the bed as a whole (and the outlet)
// some ten times slower.  Measured over the benchmark's cases: 10 takes
// 3 to 20 % fewer calls than 1 at errors 1.5 to 5 times smaller; 30 about
// as many calls as 10 at errors up to 2 times larger.
constexpr double tau_over_probe = 10;

} // namespace

CokeInTime::CokeInTime(const Case &case_, GasPass &pass, PassDone done)
    : case_(case_), pass_(pass), done_(std::move(done)), n_(static_cast<std::size_t>(case_.cells)),
      norm_(case_.time_rtol, tolerances(case_), n_ + n_integrals),
      x_(n_ + n_integrals, 0.0), f_(x_.size()), seen_(n_), x0_(x_), f0_(x_) {}

void CokeInTime::rates(const State &x, State &dxdt) {
  for (std::size_t k = 0; k < n_; ++k)
    seen_[k] = x[k] > 0 ? x[k] : 0.0;
  pass_.run(seen_.data(), dxdt.data(), nullptr, GasPass::Use::rates);
  const GasState out = pass_.outlet();
  dxdt[n_ + butadiene_made] = out.F[0] - case_.feed[0];
  dxdt[n_ + butene_converted] = case_.feed[1] - out.F[1];
  dxdt[n_ + hydrogen_made] = out.F[2] - case_.feed[2];
}

void CokeInTime::f(double s, const State &x, State &dxds) {
  rates(x, dxds);
  const double scale = dt_ds(s);
  for (double &v : dxds)
    v *= scale;
}

double CokeInTime::time_scale(const State &r0, double &h, State &r1) {
  const double t_end = case_.times.back();
  double fastest = 0; // the largest fall of a cell's rate over h, relative
  h = 1e-6 * t_end;
  State x(x_.size(), 0.0);
  r1.resize(x_.size());
  for (int tries = 1;; ++tries, h *= 10) {
    for (std::size_t k = 0; k < n_; ++k)
      x[k] = h * r0[k];
    rates(x, r1);
    fastest = 0;
    for (std::size_t k = 0; k < n_; ++k)
      if (r0[k] > 0)
        fastest = std::max(fastest, (r0[k] - r1[k]) / r0[k]);
    if (fastest >= probe_change || h >= t_end || tries == 8)
      break; // h is the probe's, also after the last try
  }
  // No deactivation to speak of over the run: the run's own span.
  return fastest > 0 ? std::min(tau_over_probe * h / fastest, t_end) : t_end;
}

double CokeInTime::rising(double s, const State &x, const State &dxds) const {
  const double t = t_of(s);
  return dxds[n_ + butadiene_made] / dt_ds(s) * (t + case_.regeneration) -
         x[n_ + butadiene_made];
}

bool CokeInTime::accepted(double s0, double s1, const State &x0, const State &f0,
                          const State &x1, const State &f1) {
  s0_ = s0;
  reached_ = t_of(s1);
  // The next pass is the next step's first stage.
  pass_.adapt();
  x0_ = x0;
  f0_ = f0;
  if (has_cycle(case_)) {
    const double r1 = rising(s1, x1, f1);
    // The average peaks where it stops rising: located on the step's
    // continuous extension, one pass of the gas at each trial time.
    if (rising_ > 0 && !(r1 > 0)) {
      State xs(x1.size()), fs(x1.size());
      auto at = [&](double s) {
        method_.interpolate(s, s0, x0, f0, s1, x1, f1, xs);
        f(s, xs, fs);
        return rising(s, xs, fs);
      };
      const double s = first_zero(at, s0, s1, rising_, r1, peak_resolution * s1);
      method_.interpolate(s, s0, x0, f0, s1, x1, f1, xs);
      peaks_.push_back({t_of(s), xs});
    }
    rising_ = r1;
  }
  if (done_)
    done_(reached_);
  return s1 >= until_;
}

void CokeInTime::advance(double t_out, State &at) {
  const double t_end = case_.times.back();
  try {
    if (t_out > 0 && !started_) {
      // The fresh bed's rates, per hour, give tau; times tau they are the
      // rates in s at s = 0, where dt/ds = tau.
      rates(x_, f_);
      double h_probe;
      State f1;
      tau_ = time_scale(f_, h_probe, f1);
      for (double &v : f_)
        v *= dt_ds(0);
      rising_ = rising(0, x_, f_);
      // The first step from the whole run's span, the scale on which the
      // deactivation plays out, with the probe's last pass for the trial
      // Euler step: h_probe / tau in s, at rates tau r1.
      for (double &v : f1)
        v *= dt_ds(0);
      ds_ = first_step_from(norm_, x_, f_, s_of(t_end), decltype(method_)::order, h_probe / tau_,
                            f1);
      started_ = true;
    }
    // The last output time ends the integration exactly; the others are
    // read inside the steps.
    until_ = s_of(t_out);
    while (s_ < until_) {
      SpanNote note;
      switch (integrate_span(method_, *this, norm_, x_, f_, s_, s_of(t_end), ds_, step_budget,
                             note)) {
      case SpanEnd::reached: s_ = s_of(t_end); break;
      case SpanEnd::paused: s_ = note.at; break;
      case SpanEnd::budget:
        throw Failure("no progress in " + std::to_string(step_budget) + " steps");
      case SpanEnd::step_fell:
        throw Failure("the step fell to " + shown(note.dt * dt_ds(note.at)) + " h" +
                      (note.last_fault.empty() ? std::string() : " (" + note.last_fault + ")"));
      }
    }
  } catch (const Stop &s) {
    throw Stop(std::string(s.what()) + ", in the coke's step from t = " + shown(reached_) +
               " h on stream");
  } catch (const Failure &e) {
    throw Failure("the coke integration failed at t = " + shown(reached_) + " h: " + e.what());
  }
  if (t_out == 0 || s_ == until_)
    at = x_;
  else
    method_.interpolate(until_, s0_, x0_, f0_, s_, x_, f_, at);
}

} // namespace morvel::reactor
