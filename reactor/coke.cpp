#include "reactor/coke.hpp"

#include <algorithm>

#include "reactor/fault.hpp"
#include "reactor/message_number.hpp"

namespace morvel::reactor {

namespace {

// The absolute tolerances in time: the coke's as the case sets it; the
// integrals' their own.
CokeState tolerances(const CokeSettings &s) {
  CokeState a(s.cells + n_after_cells, s.coke_atol);
  for (std::size_t i = s.cells; i < s.cells + n_integrals; ++i)
    a[i] = s.integral_atol;
  return a;
}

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

CokeSettings coke_settings(const Case &c) {
  // The integrals' absolute tolerance is the flows' resolution along the
  // bed (kmol/h) over the whole time on stream.
  return {static_cast<std::size_t>(c.cells), c.feed,       run_span(c),
          c.time_rtol,                      c.time_atol, bed_atol_of(c) * run_span(c),
          c.regeneration,                   c.T_schedule};
}

CokeRates::CokeRates(const CokeSettings &settings, GasPass &pass)
    : settings_(settings), pass_(pass), seen_(settings.cells) {}

void CokeRates::per_hour(double t, const CokeState &x, CokeState &dxdt) {
  const std::size_t n = settings_.cells;
  if (!settings_.inlet_T.empty())
    pass_.set_inlet_T(course_at(settings_.inlet_T, t));
  for (std::size_t k = 0; k < n; ++k)
    seen_[k] = x[k] > 0 ? x[k] : 0.0;
  pass_.run(seen_.data(), dxdt.data(), nullptr, GasPass::Use::rates);
  const GasState out = pass_.outlet();
  const std::array<double, 4> &feed = settings_.feed;
  dxdt[n + butadiene_made] = out.F[0] - feed[0];
  dxdt[n + butene_converted] = feed[1] - out.F[1];
  dxdt[n + hydrogen_made] = out.F[2] - feed[2];
  dxdt[n + inlet_coke] = pass_.inlet_coking_rate(std::max(x[n + inlet_coke], 0.0));
}

void CokeRates::f(double s, const CokeState &x, CokeState &dxds) {
  per_hour(clock.t_of(s), x, dxds);
  const double scale = clock.dt_ds(s);
  for (double &v : dxds)
    v *= scale;
}

TimeScale probe_time_scale(CokeRates &rates, const CokeState &r0, double t_end) {
  const std::size_t n = r0.size() - n_after_cells;
  TimeScale probe{0, 1e-6 * t_end, CokeState(r0.size())};
  double fastest = 0; // the largest fall of a cell's rate over h, relative
  CokeState x(r0.size(), 0.0);
  for (int tries = 1;; ++tries, probe.h *= 10) {
    for (std::size_t k = 0; k < n; ++k)
      x[k] = probe.h * r0[k];
    rates.per_hour(0.0, x, probe.r1); // the fresh bed's inlet
    fastest = 0;
    for (std::size_t k = 0; k < n; ++k)
      if (r0[k] > 0)
        fastest = std::max(fastest, (r0[k] - probe.r1[k]) / r0[k]);
    if (fastest >= probe_change || probe.h >= t_end || tries == 8)
      break; // h is the probe's, also after the last try
  }
  // No deactivation to speak of over the run: the run's own span.
  probe.tau = fastest > 0 ? std::min(tau_over_probe * probe.h / fastest, t_end) : t_end;
  return probe;
}

double CyclePeaks::rising(const LogTime &clock, double s, const CokeState &x,
                          const CokeState &dxds) const {
  const double t = clock.t_of(s);
  return dxds[n_ + butadiene_made] / clock.dt_ds(s) * (t + regeneration_) -
         x[n_ + butadiene_made];
}

void CyclePeaks::start(const LogTime &clock, const CokeState &x, const CokeState &dxds) {
  rising_ = rising(clock, 0, x, dxds);
}

void CyclePeaks::seek(const CokeStep &step, CokeRates &rates) {
  const double r1 = rising(rates.clock, step.W1, step.x1, step.f1);
  if (rising_ > 0 && !(r1 > 0)) {
    CokeState xs(step.x1.size()), fs(step.x1.size());
    auto at = [&](double s) {
      step.state_at(s, xs);
      rates.f(s, xs, fs);
      return rising(rates.clock, s, xs, fs);
    };
    const double s =
        first_zero(at, step.W0, step.W1, rising_, r1, event_resolution * step.W1);
    step.state_at(s, xs);
    peaks_.push_back({rates.clock.t_of(s), xs});
  }
  rising_ = r1;
}

CokeInTime::CokeInTime(const CokeSettings &settings, GasPass &pass, PassDone done,
                       StepSeen watch)
    : settings_(settings), pass_(pass), done_(std::move(done)), watch_(std::move(watch)),
      rates_(settings_, pass),
      norm_(settings_.rtol, tolerances(settings_), settings_.cells + n_integrals),
      last_(method_), x_(settings_.cells + n_after_cells, 0.0), f_(x_.size()) {
  if (settings_.regeneration)
    cycle_.emplace(*settings_.regeneration, settings_.cells);
}

const std::vector<Peak> &CokeInTime::peaks() const {
  static const std::vector<Peak> none;
  return cycle_ ? cycle_->peaks() : none;
}

void CokeInTime::start() {
  // The fresh bed's rates, per hour, give tau; times tau they are the
  // rates in s at s = 0, where dt/ds = tau.
  rates_.per_hour(0.0, x_, f_);
  temperatures_.push_back({0.0, pass_.temperatures()}); // the fresh catalyst's
  TimeScale probe = probe_time_scale(rates_, f_, settings_.t_end);
  const LogTime &clock = rates_.clock = LogTime{probe.tau};
  for (double &v : f_)
    v *= clock.dt_ds(0);
  if (cycle_)
    cycle_->start(clock, x_, f_);
  // The first step from the whole run's span, the scale on which the
  // deactivation plays out, with the probe's last pass for the trial
  // Euler step: h / tau in s, at rates tau r1.
  for (double &v : probe.r1)
    v *= clock.dt_ds(0);
  ds_ = first_step_from(norm_, x_, f_, clock.s_of(settings_.t_end), CokeMethod::order,
                        probe.h / clock.tau, probe.r1);
  for (double t : schedule_turns(settings_.inlet_T, settings_.t_end))
    turns_.push_back(clock.s_of(t));
  started_ = true;
}

bool CokeInTime::accepted(const CokeStep &step) {
  if (!at_highest_ && pass_.held_at_highest()) {
    // The held inlet reached its highest inside this step: where, on the
    // step's continuous extension (one pass at the highest inlet a trial).
    at_highest_ = true;
    const std::size_t n = settings_.cells;
    CokeState xs(step.x1.size());
    std::vector<double> coke(n), rc(n);
    auto room = [&](double s) {
      step.state_at(s, xs);
      for (std::size_t k = 0; k < n; ++k)
        coke[k] = std::max(xs[k], 0.0);
      return pass_.past_highest(coke.data(), rc.data());
    };
    const double r0 = room(step.W0);
    pass_.adapt();
    if (r0 > 0) {
      const double turn =
          first_zero(room, step.W0, step.W1, r0, room(step.W1), event_resolution * step.W1);
      if (turn > step.W0 && turn < step.W1) {
        back_ = TakenBack{step.W0, turn, step.x0, step.f0};
        return true; // taken back in advance(), nothing of it kept
      }
    }
  }
  reached_ = rates_.clock.t_of(step.W1);
  // The last pass was the step's last stage, at its end (before a peak's
  // search runs others).
  temperatures_.push_back({reached_, pass_.temperatures()});
  // The next pass is the next step's first stage.
  pass_.adapt();
  last_.keep(step);
  if (watch_)
    watch_(step, rates_.clock);
  if (cycle_)
    cycle_->seek(step, rates_);
  if (done_)
    done_(reached_);
  return step.W1 >= until_;
}

void CokeInTime::advance(double t_out, CokeState &at) {
  if (t_out == 0) { // the fresh bed
    at = x_;
    return;
  }
  const LogTime &clock = rates_.clock;
  try {
    if (!started_)
      start();
    // The last output time ends the integration exactly; the others are
    // read inside the steps.
    const double s_end = clock.s_of(settings_.t_end);
    until_ = clock.s_of(t_out);
    Watched problem{*this};
    while (s_ < until_) {
      // To the next turn of the inlet's course, or the end: the rates are
      // continuous there, their slope in time is not.
      const auto turn = std::upper_bound(turns_.begin(), turns_.end(), s_);
      const double b = turn != turns_.end() && *turn < s_end ? *turn : s_end;
      SpanNote note;
      switch (integrate_span(method_, problem, norm_, x_, f_, s_, b, ds_, step_budget, note)) {
      case SpanEnd::reached: s_ = b; break;
      case SpanEnd::paused: s_ = note.at; break;
      case SpanEnd::budget: throw Failure(no_progress());
      case SpanEnd::step_fell:
        throw Failure("the step fell to " + message_number(note.dt * clock.dt_ds(note.at)) +
                      " h" +
                      (note.last_fault.empty() ? std::string() : " (" + note.last_fault + ")"));
      }
      if (back_) { // the step that crossed the held inlet's highest, again to it
        s_ = back_->W0;
        x_ = back_->x0;
        f_ = back_->f0;
        turns_.insert(std::upper_bound(turns_.begin(), turns_.end(), back_->turn), back_->turn);
        back_.reset();
      }
    }
  } catch (const Stop &s) {
    throw Stop(std::string(s.what()) + ", in the coke's step from t = " +
               message_number(reached_) + " h on stream");
  } catch (const Failure &e) {
    throw Failure("the coke integration failed at t = " + message_number(reached_) +
                  " h: " + e.what());
  }
  if (s_ == until_)
    at = x_;
  else
    last_.state_at(until_, at);
}

} // namespace morvel::reactor
