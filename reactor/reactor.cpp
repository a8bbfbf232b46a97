#include "reactor/reactor.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <new>

#include "reactor/bed.hpp"
#include "reactor/coke.hpp"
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

// The run itself; what ends it early is thrown.
void solve(const Case &case_, const Exports &e, Result &out, const Progress &progress) {
  const auto start = std::chrono::steady_clock::now();
  ExportClient client(e);
  Bed bed(case_, client);
  out.grid = CellGrid(case_.cells, case_.mass);
  GasPass pass(pass_settings(case_), bed, out.grid);
  CokeInTime coke_in_time(coke_settings(case_), pass, [&](double t) {
    if (progress)
      progress(t, case_.times.back());
  });

  out.inlet = {case_.feed, case_.T_in, case_.P_in};
  if (case_.regeneration)
    out.regeneration = *case_.regeneration;
  out.H_in = enthalpy_flow(client, out.inlet);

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
  } tally{out, client, pass, start};

  const std::size_t n = static_cast<std::size_t>(case_.cells);
  CokeState state(n + n_integrals, 0.0);
  std::vector<double> coke(n, 0.0), rc(n);
  const bool empty = empty_bed(case_);
  // The best time on stream from what was reached, also when a later
  // time stops the run.
  struct Best {
    Result &out;
    const Case &case_;
    CokeInTime &coke_in_time;
    ~Best() { best_time(case_, out, coke_in_time.peaks()); }
  } best{out, case_, coke_in_time};
  // Without time on stream there is nothing to integrate.
  const bool integrals = case_.times.back() > 0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double t_out : case_.times) {
    Snapshot s;
    s.t = t_out;
    if (empty) {
      s.outlet = out.inlet;
      s.coke_rate = 0.0;
      if (case_.keep_profiles)
        s.profile = {{0.0, out.inlet, 0.0}};
      state.assign(state.size(), 0.0);
    } else {
      coke_in_time.advance(t_out, state);
      // A state read inside a step may hold a cell's coke a rounding below
      // zero where there is none yet.
      for (std::size_t k = 0; k < n; ++k)
        coke[k] = std::max(state[k], 0.0);
      try {
        pass.run(coke.data(), rc.data(), case_.keep_profiles ? &s.profile : nullptr);
      } catch (const Stop &stop) {
        if (t_out == 0)
          throw;
        throw Stop(std::string(stop.what()) + ", at t = " + message_number(t_out) + " h on stream");
      }
      s.outlet = pass.outlet();
      s.coke_rate = pass.Q();
    }
    s.butadiene_made = integrals ? state[n + butadiene_made] : nan;
    s.butene_converted = integrals ? state[n + butene_converted] : nan;
    s.hydrogen_made = integrals ? state[n + hydrogen_made] : nan;
    const double carbon_in = 4 * (out.inlet.F[0] + out.inlet.F[1]);
    const double carbon_out = 4 * (s.outlet.F[0] + s.outlet.F[1]);
    s.carbon_error = s.coke_rate == 0.0
                         ? carbon_in - carbon_out
                         : (carbon_in - carbon_out - s.coke_rate) / s.coke_rate;
    s.coke_mean = empty ? 0.0 : mean_coke(coke.data(), n);
    s.coke_max = 0;
    if (!empty)
      for (double ck : coke)
        s.coke_max = std::max(s.coke_max, ck);
    s.H_out = enthalpy_flow(client, s.outlet);
    out.snapshots.push_back(std::move(s));
    if (progress)
      progress(t_out, case_.times.back());
  }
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
