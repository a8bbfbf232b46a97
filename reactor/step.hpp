// The one step controller of the reactor's integrations (the gas along the
// bed on either method, the coke in time), and its one root finder, which
// locates the stops at the edge of the model's range and the events in
// time (the best time on stream).  What it asks of a problem is in
// problem.hpp; a Method (rk.hpp, rosenbrock.hpp) takes one step with an
// error estimate.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "reactor/fault.hpp"
#include "reactor/norm.hpp"
#include "reactor/problem.hpp"

namespace morvel::reactor {

// Steps, accepted or not, that one span (a cell, or the time between two
// output times) may take: far more than any needs, a bound on a stalled
// solve.
inline constexpr int step_budget = 200000;

// What a span that spent the step budget says.
inline std::string no_progress() {
  return "no progress in " + std::to_string(step_budget) + " steps";
}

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
// tolerance): shrunk after a refused step by e^(-1/shrink_order) (each
// method's shrink_order says why) and by no more than 5 times, grown after
// a step well inside the tolerance by no more than 5 times.
inline double refused_step(double h, double e, int shrink_order) {
  return h * std::max(0.9 * std::pow(e, -1.0 / shrink_order), 0.2);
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
  requires BoundedRange<Problem, State>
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
  throw Stop(p.stop_message(W + best, x_best, best_limit));
}

// The steps of a span: those to follow, in order (the steps a span took
// before over the same interval), and where to record the steps it takes.
// A step followed that the error control refuses ends the following: the
// controller goes on from there.
struct SpanSteps {
  const std::vector<double> *follow = nullptr;
  std::vector<double> *record = nullptr;
};

// Whether a method reads states inside its last step (its continuous
// extension).
template <class Method, class State>
concept HasDenseOutput = requires(const Method &m, double W, const State &x, State &out) {
  m.interpolate(W, W, x, x, W, x, x, out);
};

// A step the error control accepted, from (W0, x0, f0) to (W1, x1, f1), as
// the span hands it to a problem that watches its steps: its ends, and the
// state anywhere inside it from the method's continuous extension.  Valid
// until the method takes its next step.
template <class Method, class State>
struct AcceptedStep {
  const Method &method;
  double W0, W1;
  const State &x0, &f0, &x1, &f1;

  void state_at(double W, State &out) const
    requires HasDenseOutput<Method, State>
  {
    method.interpolate(W, W0, x0, f0, W1, x1, f1, out);
  }
};

// An accepted step kept past its span, for reading states inside it later:
// valid until the method takes its next step.
template <class Method, class State>
  requires HasDenseOutput<Method, State>
class KeptStep {
public:
  explicit KeptStep(const Method &method) : method_(method) {}

  void keep(const AcceptedStep<Method, State> &step) {
    W0_ = step.W0;
    W1_ = step.W1;
    x0_ = step.x0;
    f0_ = step.f0;
    x1_ = step.x1;
    f1_ = step.f1;
  }
  void state_at(double W, State &out) const {
    method_.interpolate(W, W0_, x0_, f0_, W1_, x1_, f1_, out);
  }

private:
  const Method &method_;
  double W0_ = 0, W1_ = 0;
  State x0_{}, f0_{}, x1_{}, f1_{};
};

// Integrates x (with f its derivative) from a to exactly b under step
// control; dt is the step to start with (0: chosen here) and comes back as
// the one to go on with.  A state past a limit of the range is located and
// thrown as a Stop.
template <class Method, class Problem, class Norm, class State>
  requires RightHandSide<Problem, State>
SpanEnd integrate_span(Method &m, Problem &p, const Norm &norm, State &x, State &f, double a,
                       double b, double &dt, int budget, SpanNote &note, SpanSteps steps = {}) {
  std::size_t to_follow = steps.follow ? steps.follow->size() : 0, next = 0;
  if (steps.record)
    steps.record->clear();
  if (!(dt > 0) && to_follow == 0) {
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
    const Trial trial = trial_step(b - W, next < to_follow ? (*steps.follow)[next] : dt);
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
      to_follow = 0;
      dt = e < 0 ? 0.25 * h : refused_step(h, e, Method::shrink_order);
      if (too_small(dt, W)) {
        note.at = W;
        note.dt = dt;
        return SpanEnd::step_fell;
      }
      continue;
    }
    if constexpr (BoundedRange<Problem, State>) {
      double g[Problem::n_limits];
      p.limits(x1, g);
      if (*std::min_element(g, g + Problem::n_limits) < 0)
        locate_stop(m, p, x, f, W, h);
    }
    const double W1 = trial.last ? b : W + h;
    bool pause = false;
    using Step = AcceptedStep<Method, State>;
    if constexpr (WatchesSteps<Problem, Step>)
      pause = p.accepted(Step{m, W, W1, x, f, x1, f1});
    x = x1;
    f = f1;
    W = W1;
    ++next;
    if (steps.record)
      steps.record->push_back(h);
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
