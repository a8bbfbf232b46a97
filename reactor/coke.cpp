#include "reactor/coke.hpp"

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

} // namespace

CokeInTime::CokeInTime(const Case &case_, GasPass &pass, PassDone done)
    : case_(case_), pass_(pass), done_(std::move(done)), n_(static_cast<std::size_t>(case_.cells)),
      norm_(case_.time_rtol, tolerances(case_), n_ + n_integrals),
      x_(n_ + n_integrals, 0.0), f_(x_.size()), seen_(n_), x0_(x_), f0_(x_) {}

void CokeInTime::f(const State &x, State &dxdt) {
  for (std::size_t k = 0; k < n_; ++k)
    seen_[k] = x[k] > 0 ? x[k] : 0.0;
  pass_.run(seen_.data(), dxdt.data(), nullptr);
  const GasState out = pass_.outlet();
  dxdt[n_ + butadiene_made] = out.F[0] - case_.feed[0];
  dxdt[n_ + butene_converted] = case_.feed[1] - out.F[1];
  dxdt[n_ + hydrogen_made] = out.F[2] - case_.feed[2];
}

double CokeInTime::rising(double t, const State &x, const State &dxdt) const {
  return dxdt[n_ + butadiene_made] * (t + case_.regeneration) - x[n_ + butadiene_made];
}

bool CokeInTime::accepted(double t0, double t1, const State &x0, const State &f0,
                          const State &x1, const State &f1) {
  t0_ = t0;
  reached_ = t1;
  x0_ = x0;
  f0_ = f0;
  if (has_cycle(case_)) {
    const double r1 = rising(t1, x1, f1);
    // The average peaks where it stops rising: located on the step's
    // continuous extension, one pass of the gas at each trial time.
    if (rising_ > 0 && !(r1 > 0)) {
      State xs(x1.size()), fs(x1.size());
      auto at = [&](double s) {
        method_.interpolate(s, t0, x0, f0, t1, x1, f1, xs);
        f(xs, fs);
        return rising(s, xs, fs);
      };
      const double t = first_zero(at, t0, t1, rising_, r1, peak_resolution * t1);
      method_.interpolate(t, t0, x0, f0, t1, x1, f1, xs);
      peaks_.push_back({t, xs});
    }
    rising_ = r1;
  }
  if (done_)
    done_(t1);
  return t1 >= until_;
}

void CokeInTime::advance(double t_out, State &at) {
  try {
    if (t_out > t_ && !started_) {
      f(x_, f_);
      rising_ = rising(0, x_, f_);
      // The first step from the whole run's span, the scale on which the
      // deactivation plays out.
      try {
        dt_ = first_step(norm_, x_, f_, case_.times.back(), decltype(method_)::order,
                         [&](const State &u, State &du) { f(u, du); });
      } catch (const Unphysical &) {
        dt_ = 0; // chosen by the step control
      }
      started_ = true;
    }
    until_ = t_out;
    while (t_ < t_out) {
      SpanNote note;
      switch (integrate_span(method_, *this, norm_, x_, f_, t_, case_.times.back(), dt_,
                             step_budget, note)) {
      case SpanEnd::reached: t_ = case_.times.back(); break;
      case SpanEnd::paused: t_ = note.at; break;
      case SpanEnd::budget:
        throw Failure("no progress in " + std::to_string(step_budget) + " steps");
      case SpanEnd::step_fell:
        throw Failure("the step fell to " + shown(note.dt) + " h" +
                      (note.last_fault.empty() ? std::string() : " (" + note.last_fault + ")"));
      }
    }
  } catch (const Stop &s) {
    throw Stop(std::string(s.what()) + ", in the coke's step from t = " + shown(reached_) +
               " h on stream");
  } catch (const Failure &e) {
    throw Failure("the coke integration failed at t = " + shown(reached_) + " h: " + e.what());
  }
  if (t_out == t_)
    at = x_;
  else
    method_.interpolate(t_out, t0_, x0_, f0_, t_, x_, f_, at);
}

} // namespace morvel::reactor
