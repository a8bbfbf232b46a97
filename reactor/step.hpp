// The one step controller of the reactor's integrations (the gas along the
// bed on either method, the coke in time), and its one root finder, which
// locates the stops at the edge of the model's range and the events in
// time (the best time on stream).
//
// A Problem gives
//   void f(const State &x, State &dxdt)    the right-hand side; may throw
//                                          Unphysical for a trial state
//                                          (or f(W, x, dxdt), where it
//                                          depends on W itself)
//   static constexpr int n_limits          functions of the state that stay
//   void limits(const State &x, double *g) positive inside the range
//   std::string stop(double W, const State &x, int limit)
//                                          the message for a stop at W
// and may give
//   bool accepted(double W0, double W1, const State &x0, const State &f0,
//                 const State &x1, const State &f1)
//                                          told of each accepted step, while
//                                          the method still holds its
//                                          stages; true pauses the span
// and a Method (rk.hpp, rosenbrock.hpp) one step with an error estimate.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "reactor/fault.hpp"
#include "reactor/norm.hpp"
#include "reactor/shown.hpp"

namespace morvel::reactor {

// The right-hand side of a problem at W, whether or not it depends on W.
template <class Problem, class State>
void evaluate(Problem &p, double W, const State &x, State &dxdt) {
  if constexpr (requires { p.f(W, x, dxdt); })
    p.f(W, x, dxdt);
  else
    p.f(x, dxdt);
}

// Steps, accepted or not, that one span (a cell, or the time between two
// output times) may take: far more than any needs, a bound on a stalled
// solve.
inline constexpr int step_budget = 200000;

// The next step to try toward an end `remaining` away, given the step dt
// the controller proposes: the last one ends on the end exactly, stretched
// by up to a tenth rather than leaving a sliver.
struct Trial {
  double h;
  bool last;
};
inline Trial trial_step(double remaining, double dt) {
  const bool last = remaining <= 1.1 * dt;
  return {last ? remaining : dt, last};
}

// Whether a step dt from W is lost in the rounding of W (or so small that
// nothing is left to take): an integration held to it cannot go on.
inline bool too_small(double dt, double W) {
  return !(dt > 8 * 2.220446049250313e-16 * (W < 0 ? -W : W)) || !(dt > 1e-290);
}

// The step after one of length h with error e (in the norm: 1 is the
// tolerance), for a method of the given orders: shrunk after a refused step
// by no more than 5 times, grown after a step well inside the tolerance by
// no more than 5 times.
inline double refused_step(double h, double e, int error_order) {
  return h * std::max(0.9 * std::pow(e, -1.0 / (error_order - 1)), 0.2);
}
inline double accepted_step(double h, double e, int order) {
  if (!(e < 0.5))
    return h;
  e = std::max(std::pow(5.0, -order), e);
  return h * 0.9 * std::pow(e, -1.0 / order);
}

// How a span ended.
enum class SpanEnd {
  reached,   // at its end exactly
  budget,    // the step budget given was spent first
  step_fell, // the step fell to the rounding of W
  paused,    // the problem asked to pause after an accepted step
};

// What a span leaves behind for its caller's message.
struct SpanNote {
  double at = 0;          // where it ended
  double dt = 0;          // the step it was held to
  std::string last_fault; // the last trial state refused, if any
  int fault_limit = -1;   // the range limit that state had passed, if any
  long steps = 0;         // steps tried
  double after_first = 0; // the step proposed after the first accepted, 0 if none
  double worst = 0;       // the largest error (in the norm) of a step accepted
};

// Where g, positive at a and negative (or zero) at b, reaches zero: the
// Illinois variant of regula falsi, narrowed until the bracket is at most
// `width` wide.  Returns the bracket's right end, the first point found at
// or past the zero (a itself where g vanishes there).
template <class G>
double first_zero(G &&g, double a, double b, double ga, double gb, double width) {
  int side = 0;
  for (int it = 0; it < 100 && b - a > width; ++it) {
    double s = ga > 0 ? a + (b - a) * ga / (ga - gb) : a;
    if (!(s > a && s < b))
      s = 0.5 * (a + b);
    const double gs = g(s);
    if (gs < 0) {
      b = s, gb = gs;
      if (side == -1)
        ga *= 0.5;
      side = -1;
    } else {
      a = s, ga = gs;
      if (side == +1)
        gb *= 0.5;
      side = +1;
    }
    if (ga == 0) // landed on the zero itself
      return a;
  }
  return b;
}

// The earliest place inside the step of length h from (W, x, f) where a
// limit function reaches zero, found on the step itself (a step of each
// trial length, by the Illinois variant of regula falsi); throws the stop
// there.  A trial state outside the physical range lies past every limit.
template <class Method, class Problem, class State>
[[noreturn]] void locate_stop(Method &m, Problem &p, const State &x, const State &f, double W,
                              double h) {
  constexpr int n = Problem::n_limits;
  using Limits = std::array<double, (n > 0 ? n : 1)>;
  Limits g0{};
  p.limits(x, g0.data());
  auto g_at = [&](double s, int i, State &xs) {
    if (s == 0) {
      xs = x;
      return g0[static_cast<std::size_t>(i)];
    }
    State fs = f, err = f;
    try {
      m.step(p, x, f, W, s, xs, fs, err);
    } catch (const Unphysical &) {
      return -1.0;
    }
    Limits g{};
    p.limits(xs, g.data());
    return g[static_cast<std::size_t>(i)];
  };
  double best = h;
  int best_limit = -1;
  State xs = x;
  for (int i = 0; i < n; ++i) {
    const double gh = g_at(h, i, xs);
    if (!(gh < 0))
      continue;
    // To the rounding of W: the stop is where the gas is.
    const double b = first_zero([&](double s) { return g_at(s, i, xs); }, 0.0, h,
                                g0[static_cast<std::size_t>(i)], gh, 4e-16 * (std::fabs(W) + h));
    if (b <= best) {
      best = b;
      best_limit = i;
    }
  }
  State x_best = x;
  if (best_limit >= 0)
    g_at(best, best_limit, x_best);
  throw Stop(p.stop(W + best, x_best, best_limit));
}

// The steps of a span: those to try, in order (a span taken before over
// the same interval), and those taken.  A step of the plan that the error
// control refuses ends the plan: the controller goes on from there.
struct StepPlan {
  const std::vector<double> *replay = nullptr;
  std::vector<double> *taken = nullptr;
};

// Integrates x (with f its derivative) from a to exactly b under step
// control; dt is the step to start with (0: chosen here) and comes back as
// the one to go on with.  A state past a limit of the range is located and
// thrown as a Stop.
template <class Method, class Problem, class Norm, class State>
SpanEnd integrate_span(Method &m, Problem &p, const Norm &norm, State &x, State &f, double a,
                       double b, double &dt, int budget, SpanNote &note, StepPlan plan = {}) {
  std::size_t planned = plan.replay ? plan.replay->size() : 0, next = 0;
  if (plan.taken)
    plan.taken->clear();
  if (!(dt > 0) && planned == 0) {
    try {
      dt = first_step(norm, x, f, b - a, Method::order,
                      [&](const State &u, State &du) { evaluate(p, a, u, du); });
    } catch (const Unphysical &) {
      dt = 1e-6 * (b - a); // the trial Euler step left the range: start short
    }
  }
  double W = a;
  note = SpanNote{};
  State x1 = x, f1 = f, err = f;
  bool refused = false;
  while (W < b) {
    if (++note.steps > budget) {
      note.at = W;
      note.dt = dt;
      return SpanEnd::budget;
    }
    const Trial trial = trial_step(b - W, next < planned ? (*plan.replay)[next] : dt);
    const double h = trial.h;
    double e;
    try {
      m.step(p, x, f, W, h, x1, f1, err);
      e = norm(x, err);
    } catch (const Unphysical &u) {
      note.last_fault = u.what();
      note.fault_limit = u.limit;
      e = -1;
    }
    if (!(e >= 0 && e <= 1)) {
      refused = true;
      planned = 0;
      dt = e < 0 ? 0.25 * h : refused_step(h, e, Method::error_order);
      if (too_small(dt, W)) {
        note.at = W;
        note.dt = dt;
        return SpanEnd::step_fell;
      }
      continue;
    }
    if constexpr (Problem::n_limits > 0) {
      double g[Problem::n_limits];
      p.limits(x1, g);
      if (*std::min_element(g, g + Problem::n_limits) < 0)
        locate_stop(m, p, x, f, W, h);
    }
    const double W1 = trial.last ? b : W + h;
    bool pause = false;
    if constexpr (requires { p.accepted(W, W1, x, f, x1, f1); })
      pause = p.accepted(W, W1, x, f, x1, f1);
    x = x1;
    f = f1;
    W = W1;
    ++next;
    if (plan.taken)
      plan.taken->push_back(h);
    // No longer right after a refused step (Hairer, Norsett and Wanner's
    // rule): the error that refused it is still near, and a step grown past
    // it is refused again.  Where that error moves along the state (a
    // deactivation front crossing the bed's cells) it would be so every
    // other step.
    double proposed = accepted_step(h, e, Method::order);
    if (refused)
      proposed = std::min(proposed, h);
    refused = false;
    // After the last step of a span, which may have been cut short, the
    // longer of the proposal and the step before the cut.
    dt = trial.last ? std::max(proposed, dt) : proposed;
    if (note.after_first == 0)
      note.after_first = dt;
    note.worst = std::max(note.worst, e);
    if (pause && W < b) {
      note.at = W;
      return SpanEnd::paused;
    }
  }
  note.at = b;
  return SpanEnd::reached;
}

} // namespace morvel::reactor
