#include "reactor/reactor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "reactor/bed.hpp"
#include "reactor/coke.hpp"
#include "reactor/gas.hpp"
#include "reactor/sweep.hpp"

namespace morvel::reactor {

namespace {

double enthalpy_flow(Gas &gas, const GasState &s) {
  const Composition mix = composition(s.F.data());
  return mix.total * gas.enthalpy(s.T, mix.y); // kmol/h * kJ/mol = MJ/h
}

} // namespace

bool run_reactor(const Case &c, const Exports &e, Result &out, std::string &error,
                 const Progress &progress) {
  if (!check_case(c, error))
    return false;
#ifndef MORVEL_HAVE_CVODE
  if (c.solver == Solver::cvode) {
    error = "the CVODE solver is not part of this build; the solvers are auto and explicit";
    return false;
  }
#endif
  const auto start = std::chrono::steady_clock::now();
  Gas gas(e);
  Bed bed(c, gas);
  const PassDone done = [&](double t) {
    if (progress)
      progress(t, c.times.back());
  };
  std::unique_ptr<Sweep> sweep;
  std::unique_ptr<CokeInTime> coke_in_time;
#ifdef MORVEL_HAVE_CVODE
  if (c.solver == Solver::cvode) {
    sweep = make_cvode_sweep(c, bed);
    coke_in_time = make_cvode_coke(c, *sweep, done);
  }
#endif
  if (!sweep) {
    sweep = make_rk_sweep(c, bed, c.solver == Solver::automatic);
    coke_in_time = make_rk_coke(c, *sweep, done);
  }
  if (!sweep->ready(error) || !coke_in_time->ready(error))
    return false;

  const std::int64_t n = c.cells;
  out = Result{};
  out.inlet = {c.feed, c.T_in, c.P_in};
  out.H_in = enthalpy_flow(gas, out.inlet);

  // The counts hold for what was computed, also when a later time fails.
  struct Tally {
    Result &out;
    Gas &gas;
    std::chrono::steady_clock::time_point start;
    ~Tally() {
      out.calls = gas.calls();
      out.wall_seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  } tally{out, gas, start};

  std::vector<double> coke(static_cast<std::size_t>(n), 0.0);
  std::vector<double> rc(static_cast<std::size_t>(n));
  const bool empty_bed = c.mass == 0.0;
  for (double t_out : c.times) {
    Snapshot s;
    s.t = t_out;
    if (empty_bed) {
      s.outlet = out.inlet;
      s.coke_rate = 0.0;
      s.profile = {{0.0, out.inlet, 0.0}};
    } else {
      if (!coke_in_time->advance(t_out, coke.data(), error))
        return false;
      if (!sweep->run(coke.data(), rc.data(), &s.profile, error))
        return false;
      s.outlet = sweep->state();
      s.coke_rate = sweep->Q();
    }
    const double carbon_in = 4 * (out.inlet.F[0] + out.inlet.F[1]);
    const double carbon_out = 4 * (s.outlet.F[0] + s.outlet.F[1]);
    s.carbon_error = s.coke_rate == 0.0
                         ? carbon_in - carbon_out
                         : (carbon_in - carbon_out - s.coke_rate) / s.coke_rate;
    s.coke_mean = 0;
    s.coke_max = 0;
    for (std::int64_t k = 0; k < (empty_bed ? 0 : n); ++k) {
      s.coke_mean += coke[k] / static_cast<double>(n);
      s.coke_max = std::max(s.coke_max, coke[k]);
    }
    s.H_out = enthalpy_flow(gas, s.outlet);
    out.snapshots.push_back(std::move(s));
    if (progress)
      progress(t_out, c.times.back());
  }
  return true;
}

} // namespace morvel::reactor
