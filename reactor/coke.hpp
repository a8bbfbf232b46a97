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

#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "reactor/bed_temperatures.hpp"
#include "reactor/case.hpp"
#include "reactor/norm.hpp"
#include "reactor/pass.hpp"
#include "reactor/rk.hpp"
#include "reactor/step.hpp"

namespace morvel::reactor {

// What the integration in time uses of a case.
struct CokeSettings {
  std::size_t cells;
  std::array<double, 4> feed; // kmol/h
  double t_end;               // h, the run's span (run_span)
  double rtol;
  double coke_atol;     // kmol C/kg cat
  double integral_atol; // kmol, of the integrals
  std::optional<double> regeneration; // h, a cycle's time off stream
  // The inlet temperature's course (case.hpp); empty: the case's T_in
  // throughout.
  std::vector<InletPoint> inlet_T;
};
CokeSettings coke_settings(const Case &c);

// The state in time: the cells' coke (kmol C/kg cat), then these
// integrals, kmol.
using CokeState = std::vector<double>;
enum Integral { butadiene_made, butene_converted, hydrogen_made, n_integrals };
// After the integrals, the coke at the inlet itself, kmol C/kg cat, where
// the gas is the feed: a point of its own beside the cells, for the coke's
// peak (coke_peak), whatever the cells' size.  Outside the error control,
// as it feeds nothing back: it follows the inlet cell's coke, which is
// under it.
inline constexpr std::size_t inlet_coke = n_integrals;
inline constexpr std::size_t n_after_cells = n_integrals + 1;

// The logarithmic time s = ln(1 + t/tau), and t from it.
struct LogTime {
  double tau = 0; // h
  double s_of(double t) const { return std::log1p(t / tau); }
  double t_of(double s) const { return tau * std::expm1(s); }
  double dt_ds(double s) const { return tau * std::exp(s); }
};

// The rates of the state, one pass of the gas each: per hour, and in s.
class CokeRates {
public:
  CokeRates(const CokeSettings &settings, GasPass &pass);

  // A stage of a step too long may put a cell's coke below zero, where the
  // deactivation factors would grow without bound; the pass takes such a
  // coke as none, as the local gas takes a flow below zero, and the error
  // control shortens the step.
  // At t, h on stream, where the inlet has a course.
  void per_hour(double t, const CokeState &x, CokeState &dxdt);
  // The right-hand side in s, on the clock.
  void f(double s, const CokeState &x, CokeState &dxds);

  LogTime clock;

private:
  const CokeSettings &settings_;
  GasPass &pass_;
  CokeState seen_; // the coke a pass is given
};

// tau from the fresh bed's rates r0, per hour (coke.cpp), and the probe
// that found it: the rates r1, per hour, after the coke the fresh bed lays
// down in a time h.
struct TimeScale {
  double tau, h; // h
  CokeState r1;
};
TimeScale probe_time_scale(CokeRates &rates, const CokeState &r0, double t_end);

// An accepted step of the integration in time, in s.
using CokeMethod = DormandPrince<CokeState>;
using CokeStep = AcceptedStep<CokeMethod, CokeState>;

// An event's time inside a step (a peak of a cycle's average production,
// a limit reached, the held inlet's turn) to this share of itself: far
// inside the six digits shown, and a few passes of the gas once the step
// that holds it is known.
inline constexpr double event_resolution = 1e-10;

// Where the average production over a cycle B(t)/(t + regeneration)
// peaks, step by step: each a time and the state there, in time order.
struct Peak {
  double t; // h
  CokeState x;
};
class CyclePeaks {
public:
  CyclePeaks(double regeneration, std::size_t cells) : regeneration_(regeneration), n_(cells) {}

  // The state at s = 0 and its rates in s.
  void start(const LogTime &clock, const CokeState &x, const CokeState &dxds);
  // Seeks a peak inside an accepted step, where the average stops rising:
  // located on the step's continuous extension, one pass of the gas at
  // each trial time.
  void seek(const CokeStep &step, CokeRates &rates);
  const std::vector<Peak> &peaks() const { return peaks_; }

private:
  // Positive while the average rises: the outlet's excess butadiene times
  // the cycle, less B.
  double rising(const LogTime &clock, double s, const CokeState &x,
                const CokeState &dxds) const;

  double regeneration_; // h
  std::size_t n_;
  double rising_ = 0; // at the end of the last step
  std::vector<Peak> peaks_;
};

// The bed's temperatures in the pass of an accepted step's last stage,
// which is the gas at the step's end, t.
struct StepTemperatures {
  double t; // h
  TemperatureRange range;
};

// Called with the time reached as the integration goes.
using PassDone = std::function<void(double t)>;
// Called with each accepted step, in time order, with the clock that reads
// its times in hours: the watchers of a cycle's ends (cycle_ends.hpp).
// Before a peak's search, and without a pass of the gas of its own, so
// that watching leaves the integration as it is.
using StepSeen = std::function<void(const CokeStep &, const LogTime &)>;

// The integration in time, output time by output time.
class CokeInTime {
public:
  CokeInTime(const CokeSettings &settings, GasPass &pass, PassDone done, StepSeen watch = {});

  // The state at t_out, which is at or after the last time asked for.  A
  // pass of the gas that stops throws Stop, anything else that ends the
  // integration Failure, each saying when.
  void advance(double t_out, CokeState &at);

  // The peaks of a cycle's average production so far; none without a cycle.
  const std::vector<Peak> &peaks() const;
  // The size of a state: the cells' coke and what follows them.
  std::size_t state_size() const { return x_.size(); }
  // The bed's temperatures at the fresh bed (t = 0) and at the end of each
  // accepted step so far, in time order.
  const std::vector<StepTemperatures> &step_temperatures() const { return temperatures_; }

private:
  // The problem the step controller sees: the rates in s, each accepted
  // step told to the integration.
  struct Watched {
    CokeInTime &in_time;
    void f(double s, const CokeState &x, CokeState &dxds) { in_time.rates_.f(s, x, dxds); }
    bool accepted(const CokeStep &step) { return in_time.accepted(step); }
  };
  void start();
  // Keeps the step for reading states inside it, shows it to the watcher,
  // seeks a peak in it, and pauses the integration once it passes the time
  // asked for.
  bool accepted(const CokeStep &step);

  const CokeSettings settings_;
  GasPass &pass_;
  PassDone done_;
  StepSeen watch_;
  CokeRates rates_;
  ErrorNorm<CokeState> norm_;
  CokeMethod method_;
  KeptStep<CokeMethod, CokeState> last_;
  std::optional<CyclePeaks> cycle_;
  std::vector<StepTemperatures> temperatures_;
  CokeState x_, f_;
  // The times where the inlet's course turns, in s: the integration lands
  // on each, so that no step spans a kink of the rates.
  std::vector<double> turns_;
  // Where the inlet is held to a conversion, the time it reaches its
  // highest is a turn too, found only in the step that crosses it: that
  // step is taken back and the integration lands on the turn.
  struct TakenBack {
    double W0, turn; // in s
    CokeState x0, f0;
  };
  std::optional<TakenBack> back_;
  bool at_highest_ = false;
  double s_ = 0, ds_ = 0, until_ = 0; // in s
  double reached_ = 0;                // h, the end of the last step accepted
  bool started_ = false;
};

} // namespace morvel::reactor
