#include "host/reactor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#include <cvode/cvode.h>
#include <cvode/cvode_diag.h>
#include <nvector/nvector_serial.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>

#include "host/gas.hpp"

namespace morvel::host {

namespace {

constexpr double R_gas = 8.314462618; // J/(mol K), for the gas density
constexpr double atm = 101325.0;      // Pa

// Gas state along the bed: F(1..4), T, P and Q, the integral of rc.
enum : int { iT = 4, iP = 5, iQ = 6, n_gas = 7 };

std::string shown(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// CVODE's name for a return flag; the name is allocated for the caller.
std::string flag_name(int flag) {
  char *name = CVodeGetReturnFlagName(flag);
  std::string s = name ? name : "unknown flag";
  std::free(name);
  return s;
}

// Total molar flow and mole fractions of four component flows.  A flow
// that is absent from the feed may dip a hair below zero: the library's
// coking rates floor at 1e-20 where their reactant is missing, and the
// integrator follows them.  The local gas takes such a flow as zero, so
// the library never sees a negative partial pressure.
struct Composition {
  double total;
  double y[4];
};
Composition composition(const double *F) {
  double f[4];
  for (int i = 0; i < 4; ++i)
    f[i] = F[i] > 0 ? F[i] : 0.0;
  const double Ft = f[0] + f[1] + f[2] + f[3];
  return {Ft, {f[0] / Ft, f[1] / Ft, f[2] / Ft, f[3] / Ft}};
}

// The bed stops where the pressure has fallen to this share of the inlet's.
constexpr double P_floor_share = 0.01;

struct Sundials {
  SUNContext ctx = nullptr;
  Sundials() { SUNContext_Create(nullptr, &ctx); }
  ~Sundials() { SUNContext_Free(&ctx); }
};

// A BDF integrator whose own messages are kept for our error report
// rather than printed.
struct CvodeMem {
  void *mem = nullptr;
  std::string last_message;
  explicit CvodeMem(SUNContext ctx) : mem(CVodeCreate(CV_BDF, ctx)) {
    CVodeSetErrHandlerFn(mem, keep_message, this);
  }
  ~CvodeMem() { CVodeFree(&mem); }
  CvodeMem(const CvodeMem &) = delete;
  CvodeMem &operator=(const CvodeMem &) = delete;

private:
  static void keep_message(int, const char *, const char *, char *msg, void *self) {
    static_cast<CvodeMem *>(self)->last_message = msg ? msg : "";
  }
};

struct Vector {
  N_Vector v;
  Vector(sunindextype n, SUNContext ctx) : v(N_VNew_Serial(n, ctx)) {}
  ~Vector() { N_VDestroy(v); }
  double *data() const { return N_VGetArrayPointer(v); }
};

// One quasi-steady pass of the gas through the bed for a given coke profile.
class Sweep {
public:
  Sweep(const Case &c, Gas &gas, SUNContext ctx)
      : c_(c), gas_(gas), u_(n_gas, ctx), atol_(n_gas, ctx), cv_(ctx),
        A_(SUNDenseMatrix(n_gas, n_gas, ctx)),
        LS_(SUNLinSol_Dense(u_.v, A_, ctx)) {
    double *a = atol_.data();
    for (int i = 0; i < 4; ++i)
      a[i] = c.bed_atol;
    a[iT] = c.bed_atol * c.T_in;
    a[iP] = c.bed_atol * c.P_in;
    a[iQ] = c.bed_atol;
    inlet_u();
    CVodeInit(cv_.mem, rhs, 0.0, u_.v);
    CVodeSVtolerances(cv_.mem, c.bed_rtol, atol_.v);
    CVodeSetUserData(cv_.mem, this);
    CVodeSetLinearSolver(cv_.mem, LS_, A_);
    CVodeSetMaxNumSteps(cv_.mem, 200000);
    // Stop exactly where the gas leaves what the model covers: the pressure
    // falling towards zero, the temperature leaving the range of the
    // heat-capacity correlations.
    CVodeRootInit(cv_.mem, 3, limits);
    const int falling[3] = {-1, -1, -1};
    CVodeSetRootDirection(cv_.mem, const_cast<int *>(falling));
    heats_ = gas_.heats();
  }
  ~Sweep() {
    SUNLinSolFree(LS_);
    SUNMatDestroy(A_);
  }

  // Integrates the gas through every cell of coke content c; writes the
  // mean coking rate of each cell into rc_mean, and the nodes into profile
  // when it is not null.
  bool run(const double *c, double *rc_mean, std::vector<Node> *profile,
           std::string &error) {
    inlet_u();
    const int n = c_.cells;
    const double dW = c_.mass / n;
    if (profile) {
      profile->clear();
      profile->push_back({0.0, state(), c[0]});
    }
    double *u = u_.data();
    for (int k = 0; k < n; ++k) {
      const double W0 = k * dW, W1 = k + 1 == n ? c_.mass : (k + 1) * dW;
      const double Q0 = u[iQ];
      coke_ = c[k];
      CVodeReInit(cv_.mem, W0, u_.v);
      CVodeSetStopTime(cv_.mem, W1);
      double W = W0;
      fault_.clear();
      const int flag = CVode(cv_.mem, W1, u_.v, &W, CV_NORMAL);
      if (flag == CV_ROOT_RETURN) {
        error = limit_reached(W);
        return false;
      }
      if (flag < 0) {
        error = "the gas integration failed at W = " + shown(W) +
                " kg (CVODE " + flag_name(flag) + ")" + ": " +
                (fault_.empty() ? cv_.last_message : fault_);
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
  void inlet_u() {
    double *u = u_.data();
    for (int i = 0; i < 4; ++i)
      u[i] = c_.feed[i];
    u[iT] = c_.T_in;
    u[iP] = c_.P_in;
    u[iQ] = 0.0;
  }

  // Positive while the gas is inside the model's range.
  static int limits(double, N_Vector uv, double *g, void *self) {
    const Sweep &s = *static_cast<Sweep *>(self);
    const double *u = N_VGetArrayPointer(uv);
    g[0] = s.c_.pressure_drop ? u[iP] - P_floor_share * s.c_.P_in : 1.0;
    g[1] = s.c_.adiabatic ? u[iT] - T_min : 1.0;
    g[2] = s.c_.adiabatic ? T_max - u[iT] : 1.0;
    return 0;
  }

  std::string limit_reached(double W) const {
    const double *u = u_.data();
    if (c_.pressure_drop && u[iP] <= P_floor_share * c_.P_in * (1 + 1e-9))
      return "the pressure drop exceeds the inlet pressure at W = " + shown(W) +
             " kg of " + shown(c_.mass) + " kg: the pressure has fallen to " +
             shown(u[iP]) + " atm, " + shown(100 * P_floor_share) + " % of the inlet's " +
             shown(c_.P_in) +
             " atm (a shorter or wider bed, larger particles or a higher "
             "inlet pressure let the gas through)";
    return "the bed temperature leaves " + shown(T_min) + " to " + shown(T_max) +
           " K, the range of the heat-capacity correlations, at W = " + shown(W) +
           " kg (T = " + shown(u[iT]) + " K)";
  }

  static int rhs(double, N_Vector uv, N_Vector duv, void *self) {
    return static_cast<Sweep *>(self)->derivatives(N_VGetArrayPointer(uv),
                                                   N_VGetArrayPointer(duv));
  }

  int derivatives(const double *u, double *du) {
    const Composition mix = composition(u);
    const double Ft = mix.total, T = u[iT], P = u[iP];
    const double *y = mix.y;
    if (!(Ft > 0) || !(T > 0) || !(P > 0)) {
      fault_ = "the gas left its physical range (total flow " +
               shown(Ft) + " kmol/h, T " + shown(T) +
               " K, P " + shown(P) + " atm)";
      return 1; // recoverable: CVODE retries with a smaller step
    }
    const Rates k = gas_.rates(T, P, y, coke_);
    for (int i = 0; i < 4; ++i)
      du[i] = k.S[i];
    du[iQ] = k.rc;

    du[iT] = 0.0;
    if (c_.adiabatic) {
      const double C = gas_.heat_capacity(T, y); // kJ/(mol K)
      if (!(C > 0)) {
        fault_ = "the mixture heat capacity is not positive (" + shown(C) +
                 " kJ/(mol K) at T " + shown(T) + " K)";
        return -1;
      }
      const double q = heats_[0] * k.r[0] + heats_[1] * k.r[1] + heats_[2] * k.r[2];
      du[iT] = -q / (Ft * C);
    }

    du[iP] = 0.0;
    if (c_.pressure_drop) {
      // Ergun, in SI, then per kg of catalyst and in atm.
      const double M = gas_.molar_mass(y);     // kg/kmol
      const double mu = gas_.viscosity(T, y);  // Pa s
      const double G = Ft * M / 3600.0 / c_.area; // kg/(m2 s)
      const double rho = P * atm * (M / 1000.0) / (R_gas * T);
      const double eps = c_.void_fraction, dp = c_.particle_diameter;
      const double dPdz = -(G / (rho * dp)) * ((1 - eps) / (eps * eps * eps)) *
                          (150.0 * (1 - eps) * mu / dp + 1.75 * G);
      du[iP] = dPdz / (c_.area * c_.bulk_density) / atm;
    }
    return 0;
  }

  const Case &c_;
  Gas &gas_;
  Vector u_, atol_;
  CvodeMem cv_;
  SUNMatrix A_;
  SUNLinearSolver LS_;
  std::array<double, 3> heats_{};
  double coke_ = 0.0;
  std::string fault_;
};

// The coke of every cell in time: dc/dt is the cell's mean coking rate.
struct CokeHistory {
  Sweep &sweep;
  std::vector<double> rc;
  std::string error;
  const Progress *progress;
  double t_end;

  static int rhs(double t, N_Vector cv, N_Vector dcv, void *self) {
    auto &h = *static_cast<CokeHistory *>(self);
    if (!h.sweep.run(N_VGetArrayPointer(cv), N_VGetArrayPointer(dcv), nullptr,
                     h.error))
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

Outlet outlet_figures(const GasState &in, const GasState &out) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (!(in.F[1] > 0)) // no butene fed: nothing to convert
    return {nan, nan, nan};
  const double X = (in.F[1] - out.F[1]) / in.F[1];
  const double Y = (out.F[0] - in.F[0]) / in.F[1];
  return {X, Y, X != 0 ? Y / X : nan};
}

bool run_reactor(const Case &c, const Exports &e, Result &out,
                 std::string &error, const Progress &progress) {
  if (!check_case(c, error))
    return false;
  const auto start = std::chrono::steady_clock::now();
  Gas gas(e);
  Sundials sun;
  Sweep sweep(c, gas, sun.ctx);

  const int n = c.cells;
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

  Vector coke(n, sun.ctx);
  double *cc = coke.data();
  std::fill(cc, cc + n, 0.0);
  std::vector<double> rc(static_cast<std::size_t>(n));

  const bool empty_bed = c.mass == 0.0;
  CvodeMem cv(sun.ctx);
  CokeHistory history{sweep, {}, {}, &progress, c.times.back()};
  if (!empty_bed) {
    CVodeInit(cv.mem, CokeHistory::rhs, 0.0, coke.v);
    CVodeSStolerances(cv.mem, c.time_rtol, c.time_atol);
    CVodeSetUserData(cv.mem, &history);
    CVDiag(cv.mem); // the coke of a cell acts mostly on its own rate
    CVodeSetMaxNumSteps(cv.mem, 200000);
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
        CVodeSetStopTime(cv.mem, t_out);
        const int flag = CVode(cv.mem, t_out, coke.v, &t, CV_NORMAL);
        if (flag < 0) {
          error = "the coke integration failed at t = " + shown(t) +
                  " h (CVODE " + flag_name(flag) + ")" + ": " +
                  (history.error.empty() ? cv.last_message : history.error);
          return false;
        }
      }
      if (!sweep.run(cc, rc.data(), &s.profile, error))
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
    for (int k = 0; k < (empty_bed ? 0 : n); ++k) {
      s.coke_mean += cc[k] / n;
      s.coke_max = std::max(s.coke_max, cc[k]);
    }
    s.H_out = enthalpy_flow(gas, s.outlet);
    out.snapshots.push_back(std::move(s));
    if (progress)
      progress(t_out, c.times.back());
  }
  return true;
}

} // namespace morvel::host
