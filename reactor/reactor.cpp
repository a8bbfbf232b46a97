#include "reactor/reactor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "reactor/bed.hpp"
#include "reactor/cvode.hpp"
#include "reactor/gas.hpp"

namespace morvel::reactor {

namespace {

// CVODE's step budget per call: far above what a cell or an output
// interval needs (tens to hundreds of steps), low enough that a solve that
// stalls reports itself within seconds instead of running on.
constexpr long max_steps = 200000;

std::string shown(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// One quasi-steady pass of the gas through the bed for a given coke
// profile, on CVODE's BDF with a dense Newton solver, restarted at each
// cell boundary, where the coke content jumps.
class Sweep {
public:
  Sweep(const Case &c, Bed &bed, const cvode::Context &ctx)
      : c_(c), bed_(bed), u_(n_gas, ctx), atol_(n_gas, ctx), cv_(ctx, cvode::Method::bdf) {
    if (!cv_.check_made(u_.ok() && atol_.ok() ? &u_ : nullptr, "N_VNew_Serial"))
      return;
    double *a = atol_.data();
    for (int i = 0; i < 4; ++i)
      a[i] = c.bed_atol;
    a[iT] = c.bed_atol * c.T_in;
    a[iP] = c.bed_atol * c.P_in;
    a[iQ] = c.bed_atol;
    set_inlet();
    void *m = cv_.mem();
    // Stop exactly where the gas leaves what the model covers: the pressure
    // falling towards zero, the temperature leaving the range of the
    // heat-capacity correlations.
    int falling[Bed::n_limits] = {-1, -1, -1};
    cv_.check(CVodeInit(m, rhs, 0.0, u_.get()), "CVodeInit") &&
        cv_.check(CVodeSVtolerances(m, c.bed_rtol, atol_.get()), "CVodeSVtolerances") &&
        cv_.check(CVodeSetUserData(m, this), "CVodeSetUserData") &&
        cv_.use_dense_solver(u_.get(), n_gas, ctx) &&
        cv_.check(CVodeSetMaxNumSteps(m, max_steps), "CVodeSetMaxNumSteps") &&
        cv_.check(CVodeRootInit(m, Bed::n_limits, limits), "CVodeRootInit") &&
        cv_.check(CVodeSetRootDirection(m, falling), "CVodeSetRootDirection");
  }

  // Whether setting up succeeded; error says which call failed if not.
  bool ready(std::string &error) const {
    if (cv_.ok())
      return true;
    error = "setting up the gas integration: " + cv_.failure();
    return false;
  }

  // Integrates the gas through every cell of coke content c; writes the
  // mean coking rate of each cell into rc_mean, and the nodes into profile
  // when it is not null.
  bool run(const double *c, double *rc_mean, std::vector<Node> *profile, std::string &error) {
    set_inlet();
    const std::int64_t n = c_.cells;
    const double dW = c_.mass / static_cast<double>(n);
    if (profile) {
      profile->clear();
      profile->push_back({0.0, state(), c[0]});
    }
    double *u = u_.data();
    void *m = cv_.mem();
    for (std::int64_t k = 0; k < n; ++k) {
      const double W0 = static_cast<double>(k) * dW,
                   W1 = k + 1 == n ? c_.mass : static_cast<double>(k + 1) * dW;
      const double Q0 = u[iQ];
      coke_ = c[k];
      if (!cv_.check(CVodeReInit(m, W0, u_.get()), "CVodeReInit") ||
          !cv_.check(CVodeSetStopTime(m, W1), "CVodeSetStopTime")) {
        error = "the gas integration at W = " + shown(W0) + " kg: " + cv_.failure();
        return false;
      }
      double W = W0;
      fault_.clear();
      const int flag = CVode(m, W1, u_.get(), &W, CV_NORMAL);
      if (flag == CV_ROOT_RETURN) {
        error = bed_.limit_message(W, u);
        return false;
      }
      if (flag < 0) {
        error = "the gas integration failed at W = " + shown(W) + " kg " +
                cv_.solve_failure(flag, fault_);
        return false;
      }
      rc_mean[k] = (u[iQ] - Q0) / (W1 - W0);
      if (profile)
        profile->push_back({W1, state(), c[k]});
    }
    return true;
  }

  GasState state() const {
    const double *u = u_.data();
    return {{u[0], u[1], u[2], u[3]}, u[iT], u[iP]};
  }
  double Q() const { return u_.data()[iQ]; }

private:
  void set_inlet() {
    const GasVector in = bed_.inlet();
    std::copy(in.begin(), in.end(), u_.data());
  }

  static int limits(double, N_Vector uv, double *g, void *self) {
    static_cast<Sweep *>(self)->bed_.limits(N_VGetArrayPointer(uv), g);
    return 0;
  }

  static int rhs(double, N_Vector uv, N_Vector duv, void *self) {
    auto &s = *static_cast<Sweep *>(self);
    switch (s.bed_.derivatives(N_VGetArrayPointer(uv), s.coke_, N_VGetArrayPointer(duv),
                               s.fault_)) {
    case Eval::ok: return 0;
    case Eval::retry: return 1; // recoverable: CVODE retries with a smaller step
    case Eval::fail: break;
    }
    return -1;
  }

  const Case &c_;
  Bed &bed_;
  cvode::Vector u_, atol_;
  cvode::Integrator cv_;
  double coke_ = 0.0;
  std::string fault_;
};

// The coke of every cell in time: dc/dt is the cell's mean coking rate,
// which one sweep of the gas gives for all cells at once.
struct CokeRates {
  Sweep &sweep;
  std::string error;
  const Progress *progress;
  double t_end;

  static int rhs(double t, N_Vector cv, N_Vector dcv, void *self) {
    auto &h = *static_cast<CokeRates *>(self);
    if (!h.sweep.run(N_VGetArrayPointer(cv), N_VGetArrayPointer(dcv), nullptr, h.error))
      return -1;
    if (*h.progress)
      (*h.progress)(t, h.t_end);
    return 0;
  }
};

double enthalpy_flow(Gas &gas, const GasState &s) {
  const Composition mix = composition(s.F.data());
  return mix.total * gas.enthalpy(s.T, mix.y); // kmol/h * kJ/mol = MJ/h
}

} // namespace

bool run_reactor(const Case &c, const Exports &e, Result &out, std::string &error,
                 const Progress &progress) {
  if (!check_case(c, error))
    return false;
  const auto start = std::chrono::steady_clock::now();
  Gas gas(e);
  Bed bed(c, gas);
  cvode::Context ctx;
  Sweep sweep(c, bed, ctx);
  if (!sweep.ready(error))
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

  cvode::Vector coke_v(n, ctx);
  cvode::Integrator cv(ctx, cvode::Method::bdf);
  if (!cv.check_made(coke_v.ok() ? &coke_v : nullptr, "N_VNew_Serial")) {
    error = "setting up the coke integration: " + cv.failure();
    return false;
  }
  double *coke = coke_v.data();
  std::fill(coke, coke + n, 0.0);
  std::vector<double> rc(static_cast<std::size_t>(n));

  const bool empty_bed = c.mass == 0.0;
  CokeRates rates{sweep, {}, &progress, c.times.back()};
  if (!empty_bed) {
    void *m = cv.mem();
    const bool set = cv.check(CVodeInit(m, CokeRates::rhs, 0.0, coke_v.get()), "CVodeInit") &&
                     cv.check(CVodeSStolerances(m, c.time_rtol, c.time_atol),
                              "CVodeSStolerances") &&
                     cv.check(CVodeSetUserData(m, &rates), "CVodeSetUserData") &&
                     cv.use_diagonal() && // a cell's coke acts mostly on its own rate
                     cv.check(CVodeSetMaxNumSteps(m, max_steps), "CVodeSetMaxNumSteps");
    if (!set) {
      error = "setting up the coke integration: " + cv.failure();
      return false;
    }
  }

  double t = 0.0;
  for (double t_out : c.times) {
    Snapshot s;
    s.t = t_out;
    if (empty_bed) {
      s.outlet = out.inlet;
      s.coke_rate = 0.0;
      s.profile = {{0.0, out.inlet, 0.0}};
    } else {
      if (t_out > t) {
        // Never past the output time: CVODE can interpolate back only
        // within its last step, which may be far longer than the gap to an
        // earlier output time.
        if (!cv.check(CVodeSetStopTime(cv.mem(), t_out), "CVodeSetStopTime")) {
          error = "the coke integration at t = " + shown(t) + " h: " + cv.failure();
          return false;
        }
        const int flag = CVode(cv.mem(), t_out, coke_v.get(), &t, CV_NORMAL);
        if (flag < 0) {
          error = "the coke integration failed at t = " + shown(t) + " h " +
                  cv.solve_failure(flag, rates.error);
          return false;
        }
      }
      if (!sweep.run(coke, rc.data(), &s.profile, error))
        return false;
      s.outlet = sweep.state();
      s.coke_rate = sweep.Q();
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
