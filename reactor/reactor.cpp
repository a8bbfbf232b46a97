#include "reactor/reactor.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <new>

#include "reactor/bed.hpp"
#include "reactor/bed_temperatures.hpp"
#include "reactor/coke.hpp"
#include "reactor/cycle_watch.hpp"
#include "reactor/fault.hpp"
#include "reactor/export_client.hpp"
#include "reactor/pass.hpp"
#include "reactor/message_number.hpp"

namespace morvel::reactor {

namespace {

double enthalpy_flow(ExportClient &client, const GasState &s) {
  const Composition mix = composition(s.F.data());
  return mix.total * client.enthalpy(s.T, mix.y); // kmol/h * kJ/mol = MJ/h
}

double mean_coke(const double *c, std::size_t n) {
  double mean = 0;
  for (std::size_t k = 0; k < n; ++k)
    mean += std::max(c[k], 0.0) / static_cast<double>(n);
  return mean;
}

// The best time on stream of a cycle, from the peaks of its average
// production found up to the last output time reached: the highest peak,
// unless the average is higher still, and rising, at that last time.
void best_time(const Case &case_, Result &out, const std::vector<Peak> &peaks) {
  BestTime &best = out.best;
  best = BestTime{};
  if (!has_cycle(case_) || !(case_.times.back() > 0) || out.snapshots.empty())
    return;
  const std::size_t n = static_cast<std::size_t>(case_.cells);
  bool found = false;
  for (const Peak &peak : peaks) {
    Snapshot s{};
    s.t = peak.t;
    s.butadiene_made = peak.x[n + butadiene_made];
    s.butene_converted = peak.x[n + butene_converted];
    const double production = cycle_production(out, s);
    if (!(production > 0) || (found && !(production > best.production)))
      continue;
    const Figures run = run_figures(out, s);
    best = {BestTime::Outcome::found, peak.t, production, run.yield, run.selectivity,
            case_.mass * mean_coke(peak.x.data(), n)};
    found = true;
  }
  const Snapshot &last = out.snapshots.back();
  const double production = cycle_production(out, last);
  const double rising = (last.outlet.F[0] - out.inlet.F[0]) * (last.t + *case_.regeneration) -
                        last.butadiene_made;
  if (rising > 0 && production > 0 && (!found || production > best.production)) {
    best = BestTime{};
    best.outcome = BestTime::Outcome::still_rising;
  } else if (!found) {
    best.outcome = BestTime::Outcome::never_positive;
  }
}

// The bed's temperatures over the run: the fresh bed's, every accepted
// step's in time and every output time's, each taken once its time is
// reached.
class RunTemperatures {
public:
  explicit RunTemperatures(const CokeInTime &in_time) : in_time_(in_time) {}
  // The range over the run to t, with the pass at t itself.
  TemperatureRange to(double t, const TemperatureRange &at_t) {
    const std::vector<StepTemperatures> &steps = in_time_.step_temperatures();
    for (; taken_ < steps.size() && steps[taken_].t <= t; ++taken_)
      range_.take(steps[taken_].range);
    range_.take(at_t);
    return range_;
  }

private:
  const CokeInTime &in_time_;
  std::size_t taken_ = 0;
  TemperatureRange range_;
};

// The cycle's end (CycleEnd), once the run has reached it: the earliest
// of the case's ends (cycle_ends.hpp), and the figures there.  A pass of
// the gas at the end's state gives the bed's temperatures there.
void cycle_end(const Case &case_, Result &out, const CokeInTime &in_time, GasPass &pass,
               const EndWatchers &ends) {
  CycleEnd &end = out.end;
  end = CycleEnd{};
  const EndWatchers::First first = ends.first(out, in_time);
  if (first.why == CycleEnd::Reason::none)
    return;
  const std::size_t n = static_cast<std::size_t>(case_.cells);
  const CokeState &x = *first.at.x;
  end.by = first.why;
  end.t = first.at.t;
  Snapshot s{};
  s.t = end.t;
  s.butadiene_made = x[n + butadiene_made];
  s.butene_converted = x[n + butene_converted];
  const Figures run = run_figures(out, s);
  end.production = cycle_production(out, s);
  end.yield = run.yield;
  end.selectivity = run.selectivity;
  end.coke_kmol = case_.mass * mean_coke(x.data(), n);
  end.coke_peak = coke_peak(x.data(), n, x[n + inlet_coke]);
  pass.set_inlet_T(inlet_T_at(case_, end.t));
  std::vector<double> coke(n), rc(n);
  for (std::size_t k = 0; k < n; ++k)
    coke[k] = std::max(x[k], 0.0);
  pass.run(coke.data(), rc.data(), nullptr);
  TemperatureRange range = pass.temperatures();
  for (const StepTemperatures &st : in_time.step_temperatures())
    if (st.t <= end.t)
      range.take(st.range);
  for (const Snapshot &o : out.snapshots)
    if (o.t <= end.t)
      range.take({o.T_bed_min, o.T_bed_max});
  end.T_bed_max = range.high;
}

// The outlet butene of the fresh bed a held conversion needs at its start,
// in absolute tolerances of the flows along the bed.
constexpr double held_butene_tolerances = 100;

// An inlet held to the conversion of the fresh bed at its start: that
// conversion, then every pass finds its inlet temperature for it, to a
// thousandth of the pass's relative tolerance of the highest inlet (the
// coke's integration in time sees the found temperature through the rates,
// and a root as coarse as the pass would be noise to its error control).
void hold_conversion(const Case &case_, GasPass &pass) {
  const std::size_t n = static_cast<std::size_t>(case_.cells);
  std::vector<double> fresh(n, 0.0), rc(n);
  pass.set_inlet_T(case_.T_in);
  // With the profile where the run keeps them, as the pass at t = 0 then
  // asks: that pass is this one again, with profiles or without.
  std::vector<Node> profile;
  pass.run(fresh.data(), rc.data(), case_.keep_profiles ? &profile : nullptr);
  const double fed = case_.feed[1], left = pass.outlet().F[1];
  // The butene the fresh bed leaves must stand well clear of what the pass
  // resolves of a flow (its absolute tolerance).  Below that the conversion
  // is complete to the pass's accuracy and flat in the inlet temperature:
  // the root on the inlet is any temperature of a range, found anew by each
  // pass, and the coke's integration sees it as noise and its steps
  // collapse.  On the 4 kg bed the butene left falls about twentyfold per
  // 10 K near 840 K, from 130 tolerances at 835 K (a run of a second) to 30
  // at 840 K (tens of seconds) and the rounding at 850 K (no end).
  const double resolved = held_butene_tolerances * bed_atol_of(case_);
  if (!(left >= resolved))
    throw Failure("inlet.T.start = " + toml_number(case_.T_in) + ": the fresh bed leaves " +
                  message_number(left) + " of its " + message_number(fed) +
                  " kmol/h of butene there, under " + message_number(resolved) + " kmol/h (" +
                  message_number(held_butene_tolerances) +
                  " times the flows' absolute tolerance along the bed): its conversion is "
                  "complete to what a pass resolves and does not change with the inlet "
                  "temperature, so a held inlet has no temperature to find for it; start "
                  "lower, feed more butene or take a smaller bed");
  const double target = (fed - left) / fed;
  pass.hold_conversion(target, case_.T_in, *case_.T_hold_max,
                       1e-3 * case_.bed_rtol * *case_.T_hold_max);
}

// The inlet at t = 0, held to its conversion where the case holds it, and
// the enthalpy it brings in.
void set_inlet(const Case &case_, ExportClient &client, GasPass &pass, Result &out) {
  out.inlet = {case_.feed, case_.T_in, case_.P_in};
  if (case_.T_hold_max && !empty_bed(case_))
    hold_conversion(case_, pass);
  if (case_.regeneration)
    out.regeneration = *case_.regeneration;
  out.H_in = enthalpy_flow(client, out.inlet);
}

// The counts hold for what was computed, also when a later time fails.
struct Tally {
  Result &out;
  ExportClient &client;
  GasPass &pass;
  std::chrono::steady_clock::time_point start;
  ~Tally() {
    out.calls = client.calls();
    out.implicit_cells = pass.implicit_cells();
    out.passes = pass.passes();
    out.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

// The snapshots at the output times, one after the other: the state in
// time there, a pass of the gas through the bed at it, and the figures of
// both.
class OutputTimes {
public:
  OutputTimes(const Case &case_, ExportClient &client, GasPass &pass, CokeInTime &in_time,
              EndWatchers &ends, Result &out)
      : case_(case_), client_(client), pass_(pass), in_time_(in_time), ends_(ends), out_(out),
        n_(static_cast<std::size_t>(case_.cells)), empty_(empty_bed(case_)),
        integrals_(case_.times.back() > 0), state_(n_ + n_after_cells, 0.0), coke_(n_, 0.0),
        rc_(n_), run_temperatures_(in_time) {}
  // The best time on stream from what was reached, also when a later
  // time stops the run.
  ~OutputTimes() { best_time(case_, out_, in_time_.peaks()); }

  Snapshot at(double t_out) {
    // The states of the cycle's fixed ends are read in turn with the
    // output times (the integration only goes forward).
    ends_.read_to(t_out, in_time_);
    Snapshot s;
    s.t = t_out;
    s.T_in = inlet_T_at(case_, t_out);
    const TemperatureRange bed_range = empty_ ? empty_bed_at(s) : gas_at(s);
    bed_figures(s, bed_range);
    return s;
  }

private:
  // A bed without catalyst: the feed goes through as it is.
  TemperatureRange empty_bed_at(Snapshot &s) {
    s.outlet = {out_.inlet.F, s.T_in, out_.inlet.P};
    s.coke_rate = 0.0;
    if (case_.keep_profiles)
      s.profile = {{0.0, s.outlet, 0.0}};
    state_.assign(state_.size(), 0.0);
    TemperatureRange range;
    range.take(s.T_in);
    return range;
  }

  // The state in time at s.t, and the pass of the gas through the bed's
  // coke there: its outlet, its coking rate and its temperatures.
  TemperatureRange gas_at(Snapshot &s) {
    in_time_.advance(s.t, state_);
    // A state read inside a step may hold a cell's coke a rounding below
    // zero where there is none yet.
    for (std::size_t k = 0; k < n_; ++k)
      coke_[k] = std::max(state_[k], 0.0);
    pass_.set_inlet_T(s.T_in);
    try {
      pass_.run(coke_.data(), rc_.data(), case_.keep_profiles ? &s.profile : nullptr);
    } catch (const Stop &stop) {
      if (s.t == 0)
        throw;
      throw Stop(std::string(stop.what()) + ", at t = " + message_number(s.t) + " h on stream");
    }
    s.outlet = pass_.outlet();
    s.T_in = pass_.inlet_T(); // where it is held, the one the pass found
    s.coke_rate = pass_.Q();
    return pass_.temperatures();
  }

  // The bed's temperatures, coke and balances at s.t, and the integrals
  // to it.
  void bed_figures(Snapshot &s, const TemperatureRange &bed_range) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    s.T_bed_min = bed_range.low;
    s.T_bed_max = bed_range.high;
    const TemperatureRange run_range = run_temperatures_.to(s.t, bed_range);
    s.T_bed_min_run = run_range.low;
    s.T_bed_max_run = run_range.high;
    s.coke_peak = empty_ ? 0.0 : coke_peak(coke_.data(), n_, state_[n_ + inlet_coke]);
    s.butadiene_made = integrals_ ? state_[n_ + butadiene_made] : nan;
    s.butene_converted = integrals_ ? state_[n_ + butene_converted] : nan;
    s.hydrogen_made = integrals_ ? state_[n_ + hydrogen_made] : nan;
    const double carbon_in = 4 * (out_.inlet.F[0] + out_.inlet.F[1]);
    const double carbon_out = 4 * (s.outlet.F[0] + s.outlet.F[1]);
    s.carbon_error = s.coke_rate == 0.0
                         ? carbon_in - carbon_out
                         : (carbon_in - carbon_out - s.coke_rate) / s.coke_rate;
    s.coke_mean = empty_ ? 0.0 : mean_coke(coke_.data(), n_);
    s.coke_max = 0;
    if (!empty_)
      for (double ck : coke_)
        s.coke_max = std::max(s.coke_max, ck);
    s.H_out = enthalpy_flow(client_, s.outlet);
  }

  const Case &case_;
  ExportClient &client_;
  GasPass &pass_;
  CokeInTime &in_time_;
  EndWatchers &ends_;
  Result &out_;
  const std::size_t n_;
  const bool empty_;
  const bool integrals_; // without time on stream there is nothing to integrate
  CokeState state_;
  std::vector<double> coke_, rc_;
  RunTemperatures run_temperatures_;
};

// The run itself; what ends it early is thrown.
void solve(const Case &case_, const Exports &e, Result &out, const Progress &progress) {
  const auto start = std::chrono::steady_clock::now();
  ExportClient client(e);
  Bed bed(case_, client);
  out.grid = CellGrid(case_.cells, case_.mass);
  GasPass pass(pass_settings(case_), bed, out.grid);
  EndWatchers ends(case_);
  CokeInTime coke_in_time(
      coke_settings(case_), pass,
      [&](double t) {
        if (progress)
          progress(t, run_span(case_));
      },
      [&](const CokeStep &step, const LogTime &clock) { ends.seek(step, clock); });
  set_inlet(case_, client, pass, out);
  const Tally tally{out, client, pass, start};
  OutputTimes outputs(case_, client, pass, coke_in_time, ends, out);
  for (double t_out : case_.times) {
    out.snapshots.push_back(outputs.at(t_out));
    if (progress)
      progress(t_out, run_span(case_));
  }
  ends.read_to(run_span(case_), coke_in_time);
  best_time(case_, out, coke_in_time.peaks());
  cycle_end(case_, out, coke_in_time, pass, ends);
}

} // namespace

bool run_reactor(const Case &c, const Exports &e, Result &out, std::string &error,
                 const Progress &progress) {
  if (!check_case(c, error))
    return false;
  out = Result{};
  try {
    solve(c, e, out, progress);
    return true;
  } catch (const Stop &stop) {
    out.stopped = true;
    error = stop.what();
  } catch (const Failure &failure) {
    error = failure.what();
  } catch (const std::bad_alloc &) {
    error = "out of memory after " + std::to_string(out.snapshots.size()) + " output times";
  }
  return false;
}

} // namespace morvel::reactor
