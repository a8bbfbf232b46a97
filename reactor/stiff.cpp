#include "reactor/stiff.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include <boost/numeric/odeint/stepper/rosenbrock4.hpp>
#include <boost/numeric/odeint/stepper/rosenbrock4_controller.hpp>

#include "reactor/shown.hpp"
#include "reactor/step.hpp"


namespace morvel::reactor {

namespace {

namespace odeint = boost::numeric::odeint;
namespace ublas = boost::numeric::ublas;
using Vec = ublas::vector<double>;
using Mat = ublas::matrix<double>;

// Steps the implicit method may take in one cell: far more than a cell
// needs, a bound on a stalled solve.
constexpr int implicit_step_budget = 100000;

// A state the model cannot take, thrown out of the stepper.
struct Fault {
  bool retry;
  std::string why;
};

class RosenbrockCell final : public StiffCell {
public:
  explicit RosenbrockCell(StiffProblem p) : p_(std::move(p)), ctrl_(p_.atol[0], p_.rtol) {}

  bool run(double W0, double W1, GasVector &x, double &dt, std::string &error) override {
    Vec v(n_gas);
    for (int i = 0; i < n_gas; ++i)
      v[i] = x[i];
    double W = W0;
    std::string last_fault;
    for (int steps = 0; W < W1; ++steps) {
      if (steps > implicit_step_budget) {
        error = "the gas integration failed at W = " + shown(W) +
                " kg: no progress in " + std::to_string(implicit_step_budget) + " steps";
        return false;
      }
      const Trial trial = trial_step(W1 - W, dt);
      double h = trial.h;
      const double h_taken = h;
      const Vec v0 = v;
      double Wt = W;
      odeint::controlled_step_result res;
      try {
        res = ctrl_.try_step(std::make_pair(Rhs{*this}, Jacobian{*this}), v, Wt, h);
      } catch (const Fault &fault) {
        if (!fault.retry) {
          error = "the gas integration failed at W = " + shown(W) + " kg: " + fault.why;
          return false;
        }
        last_fault = fault.why;
        v = v0;
        res = odeint::fail;
        h = 0.25 * h_taken;
      }
      if (res == odeint::fail) {
        dt = h;
        if (too_small(dt, W)) {
          error = step_fell(W, dt, last_fault);
          return false;
        }
        continue;
      }
      if (crossed(v)) {
        locate(v0, W, h_taken, x, error);
        return false;
      }
      W = trial.last ? W1 : Wt;
      dt = carried_step(trial, h, dt);
    }
    for (int i = 0; i < n_gas; ++i)
      x[i] = v[i];
    return true;
  }

private:
  void f(const Vec &x, Vec &dxdt) {
    std::string why;
    switch (p_.f(&x[0], &dxdt[0], why)) {
    case Eval::ok: return;
    case Eval::retry: throw Fault{true, why};
    case Eval::fail: throw Fault{false, why};
    }
  }
  struct Rhs {
    RosenbrockCell &s;
    void operator()(const Vec &x, Vec &dxdt, double) const { s.f(x, dxdt); }
  };
  // Forward differences, each unknown moved by the square root of the
  // rounding unit times its size (or the size below which its tolerance
  // counts it as zero).
  struct Jacobian {
    RosenbrockCell &s;
    void operator()(const Vec &x, Mat &J, double, Vec &dfdt) const {
      Vec f0(n_gas), f1(n_gas), xp = x;
      s.f(x, f0);
      for (int i = 0; i < n_gas; ++i)
        J(i, iQ) = 0; // nothing depends on Q, the coking rate's integral
      for (int j = 0; j < n_gas; ++j) {
        if (j == iQ)
          continue;
        const double d =
            1.4901161193847656e-08 * std::max(std::fabs(x[j]), s.p_.atol[j] / s.p_.rtol);
        xp[j] = x[j] + d;
        s.f(xp, f1);
        xp[j] = x[j];
        for (int i = 0; i < n_gas; ++i)
          J(i, j) = (f1[i] - f0[i]) / d;
      }
      for (int i = 0; i < n_gas; ++i)
        dfdt[i] = 0; // autonomous in W within a cell
    }
  };

  bool crossed(const Vec &v) const {
    double g[n_limits];
    p_.limits(&v[0], g);
    for (double x : g)
      if (x < 0)
        return true;
    return false;
  }

  // Bisects the step from (W, v0) of length h for where a limit is first
  // reached, and says so; x is the state there.
  void locate(const Vec &v0, double W, double h, GasVector &x, std::string &error) {
    odeint::rosenbrock4<double> stepper;
    double a = 0, b = h;
    Vec vb(n_gas), vs(n_gas);
    bool have_b = false;
    while (b - a > 4e-16 * (std::fabs(W) + b)) {
      const double s = 0.5 * (a + b);
      bool past = true;
      try {
        stepper.do_step(std::make_pair(Rhs{*this}, Jacobian{*this}), v0, W, vs, s);
        past = crossed(vs);
      } catch (const Fault &) {
      }
      if (past) {
        b = s;
        vb = vs;
        have_b = true;
      } else {
        a = s;
      }
    }
    if (!have_b)
      stepper.do_step(std::make_pair(Rhs{*this}, Jacobian{*this}), v0, W, vb, b);
    for (int i = 0; i < n_gas; ++i)
      x[i] = vb[i];
    error = p_.stop(W + b, x.data());
  }

  StiffProblem p_;
  odeint::rosenbrock4_controller<odeint::rosenbrock4<double>> ctrl_;
};

} // namespace

std::unique_ptr<StiffCell> make_stiff_cell(StiffProblem problem) {
  return std::make_unique<RosenbrockCell>(std::move(problem));
}

} // namespace morvel::reactor
