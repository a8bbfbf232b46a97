/*
 * Integrates the cells' coke in time with CVODE, starting from a fresh bed at t = 0 and taking the
 * rates from one run of the sweep per right-hand side call. Setup happens in the constructor,
 * which cannot return an error, so ready has to be asked before the first advance. Each advance
 * continues from the state the last one left, so output times must come in rising order.
 */
#include <algorithm>
#include <cstdio>

#include "reactor/coke.hpp"
#include "reactor/cvode.hpp"
#include "reactor/shown.hpp"

namespace morvel::reactor {

namespace {

class CvodeCoke final : public CokeInTime {
public:
  CvodeCoke(const Case &c, Sweep &sweep, PassDone done)
      : sweep_(sweep), done_(std::move(done)), n_(c.cells), coke_(n_, ctx_),
        cv_(ctx_) {
    if (!cv_.check_made(coke_.ok() ? &coke_ : nullptr, "N_VNew_Serial"))
      return;
    std::fill(coke_.data(), coke_.data() + n_, 0.0);
    void *m = cv_.mem();
    // CVodeInit comes first, as the other settings act on an initialised solver; && ends the chain
    // at the first failure.
    cv_.check(CVodeInit(m, rhs, 0.0, coke_.get()), "CVodeInit") &&
        cv_.check(CVodeSStolerances(m, c.time_rtol, c.time_atol), "CVodeSStolerances") &&
        cv_.check(CVodeSetUserData(m, this), "CVodeSetUserData") &&
        cv_.use_diagonal() && // a cell's coke acts mostly on its own rate
        cv_.check(CVodeSetMaxNumSteps(m, cvode::max_steps), "CVodeSetMaxNumSteps");
  }

  bool ready(std::string &error) const override {
    if (cv_.ok())
      return true;
    error = "setting up the coke integration: " + cv_.failure();
    return false;
  }

  bool advance(double t_out, double *c, std::string &error) override {
    // At t_out = 0 the zero coke is copied out without a sweep.
    if (t_out > t_) {
      // Never past the output time: CVODE can interpolate back only
      // within its last step, which may be far longer than the gap to an
      // earlier output time.
      if (!cv_.check(CVodeSetStopTime(cv_.mem(), t_out), "CVodeSetStopTime")) {
        error = "the coke integration at t = " + shown(t_) + " h: " + cv_.failure();
        return false;
      }
      const int flag = CVode(cv_.mem(), t_out, coke_.get(), &t_, CV_NORMAL);
      if (flag < 0) {
        error = "the coke integration failed at t = " + shown(t_) + " h " +
                cv_.solve_failure(flag, error_);
        return false;
      }
    }
    std::copy(coke_.data(), coke_.data() + n_, c);
    return true;
  }

private:
  static int rhs(double t, N_Vector cv, N_Vector dcv, void *self) {
    auto &h = *static_cast<CvodeCoke *>(self);
    // A negative return makes CVODE give up at once, where a positive one would make it retry with
    // a smaller step; error_ keeps the sweep's message for advance.
    if (!h.sweep_.run(N_VGetArrayPointer(cv), N_VGetArrayPointer(dcv), nullptr, h.error_))
      return -1;
    if (h.done_)
      h.done_(t);
    return 0;
  }

  // Declared before the vector and the integrator, so built before them and destroyed after.
  cvode::Context ctx_;
  Sweep &sweep_;
  PassDone done_;
  std::int64_t n_;
  cvode::Vector coke_;
  cvode::Integrator cv_;
  double t_ = 0;
  std::string error_;
};

} // namespace

std::unique_ptr<CokeInTime> make_cvode_coke(const Case &c, Sweep &sweep, PassDone done) {
  return std::make_unique<CvodeCoke>(c, sweep, std::move(done));
}

} // namespace morvel::reactor
