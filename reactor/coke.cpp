#include "reactor/coke.hpp"

#include "reactor/fault.hpp"
#include "reactor/shown.hpp"
#include "reactor/step.hpp"

namespace morvel::reactor {

CokeInTime::CokeInTime(const Case &case_, GasPass &pass, PassDone done)
    : case_(case_), pass_(pass), done_(std::move(done)),
      norm_(case_.time_rtol, State(static_cast<std::size_t>(case_.cells), case_.time_atol),
            static_cast<std::size_t>(case_.cells)),
      x_(static_cast<std::size_t>(case_.cells), 0.0), f_(x_.size()), seen_(x_.size()) {}

void CokeInTime::f(const State &x, State &dxdt) {
  for (std::size_t k = 0; k < x.size(); ++k)
    seen_[k] = x[k] > 0 ? x[k] : 0.0;
  pass_.run(seen_.data(), dxdt.data(), nullptr);
}

void CokeInTime::advance(double t_out, double *c) {
  const double t_start = t_;
  try {
    if (t_out > t_ && !started_) {
      f(x_, f_);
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
    if (t_out > t_) {
      SpanNote note;
      switch (integrate_span(method_, *this, norm_, x_, f_, t_, t_out, dt_, step_budget, note)) {
      case SpanEnd::reached: break;
      case SpanEnd::budget:
        throw Failure("no progress in " + std::to_string(step_budget) + " steps");
      case SpanEnd::step_fell:
        throw Failure("the step fell to " + shown(note.dt) + " h" +
                      (note.last_fault.empty() ? std::string() : " (" + note.last_fault + ")"));
      }
      t_ = t_out;
    }
  } catch (const Stop &s) {
    throw Stop(std::string(s.what()) + ", in the coke's step from t = " + shown(t_) +
               " h on stream");
  } catch (const Failure &e) {
    throw Failure("the coke integration failed at t = " + shown(t_ > t_start ? t_ : t_start) +
                  " h: " + e.what());
  }
  std::copy(x_.begin(), x_.end(), c);
}

} // namespace morvel::reactor
