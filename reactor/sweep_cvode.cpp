// The gas along the bed on CVODE's BDF with a dense Newton solver,
// restarted at each cell boundary, where the coke content jumps.
#include <algorithm>
#include <cstdio>

#include "reactor/cvode.hpp"
#include "reactor/sweep.hpp"
#include "reactor/shown.hpp"

namespace morvel::reactor {

namespace {

// One quasi-steady pass of the gas through the bed for a given coke
// profile, on CVODE's BDF with a dense Newton solver, restarted at each
// cell boundary, where the coke content jumps.
class CvodeSweep final : public Sweep {
public:
  CvodeSweep(const Case &c, Bed &bed)
      : c_(c), bed_(bed), u_(n_gas, ctx_), atol_(n_gas, ctx_), cv_(ctx_) {
    const cvode::Context &ctx = ctx_;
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
        cv_.check(CVodeSetMaxNumSteps(m, cvode::max_steps), "CVodeSetMaxNumSteps") &&
        cv_.check(CVodeRootInit(m, Bed::n_limits, limits), "CVodeRootInit") &&
        cv_.check(CVodeSetRootDirection(m, falling), "CVodeSetRootDirection");
  }

  // Whether setting up succeeded; error says which call failed if not.
  bool ready(std::string &error) const override {
    if (cv_.ok())
      return true;
    error = "setting up the gas integration: " + cv_.failure();
    return false;
  }

  // Integrates the gas through every cell of coke content c; writes the
  // mean coking rate of each cell into rc_mean, and the nodes into profile
  // when it is not null.
  bool run(const double *c, double *rc_mean, std::vector<Node> *profile,
           std::string &error) override {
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
      if (bed_.leaving(u, coke_)) {
        error = bed_.limit_message(W0, u);
        return false;
      }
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

  GasState state() const override {
    const double *u = u_.data();
    return {{u[0], u[1], u[2], u[3]}, u[iT], u[iP]};
  }
  double Q() const override { return u_.data()[iQ]; }

private:
  void set_inlet() {
    const GasVector in = bed_.inlet();
    std::copy(in.begin(), in.end(), u_.data());
  }

  static int limits(double, N_Vector uv, double *g, void *self) {
    static_cast<CvodeSweep *>(self)->bed_.limits(N_VGetArrayPointer(uv), g);
    return 0;
  }

  static int rhs(double, N_Vector uv, N_Vector duv, void *self) {
    auto &s = *static_cast<CvodeSweep *>(self);
    switch (s.bed_.derivatives(N_VGetArrayPointer(uv), s.coke_, N_VGetArrayPointer(duv),
                               s.fault_)) {
    case Eval::ok: return 0;
    case Eval::retry: return 1; // recoverable: CVODE retries with a smaller step
    case Eval::fail: break;
    }
    return -1;
  }

  cvode::Context ctx_;
  const Case &c_;
  Bed &bed_;
  cvode::Vector u_, atol_;
  cvode::Integrator cv_;
  double coke_ = 0.0;
  std::string fault_;
};

} // namespace

std::unique_ptr<Sweep> make_cvode_sweep(const Case &c, Bed &bed) {
  return std::make_unique<CvodeSweep>(c, bed);
}

} // namespace morvel::reactor
