/*
 * Wraps the creation, error checking and release of CVODE objects. A Context has to be made first
 * and outlive the vectors and integrators built on it. Setup calls pass their results through
 * check or check_made, where the first failure sticks, so a caller can run a whole sequence and
 * read one text at the end. CVODE's own messages arrive through keep_message and supply the reason
 * in that text.
 */
#include "reactor/cvode.hpp"

#include <cstdlib>

#include <cvode/cvode_diag.h>
#include <cvode/cvode_ls.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>

namespace morvel::reactor::cvode {

Context::Context() {
  if (SUNContext_Create(nullptr, &ctx_) != 0)
    ctx_ = nullptr;
}
Context::~Context() {
  if (ctx_)
    SUNContext_Free(&ctx_);
}

Vector::Vector(sunindextype n, const Context &ctx)
    : v_(ctx.ok() ? N_VNew_Serial(n, ctx.get()) : nullptr) {}
Vector::~Vector() {
  if (v_)
    N_VDestroy(v_);
}

Integrator::Integrator(const Context &ctx) {
  if (!check_made(ctx.get(), "SUNContext_Create"))
    return;
  mem_ = CVodeCreate(CV_BDF, ctx.get());
  // The handler gets this as its user pointer, so the object has to stay at one address.
  if (check_made(mem_, "CVodeCreate"))
    check(CVodeSetErrHandlerFn(mem_, keep_message, this), "CVodeSetErrHandlerFn");
}

// The integrator goes first, as it refers to the solver and matrix; CVodeFree accepts a null one.
Integrator::~Integrator() {
  CVodeFree(&mem_);
  if (LS_)
    SUNLinSolFree(LS_);
  if (A_)
    SUNMatDestroy(A_);
}

bool Integrator::check(int flag, const char *call) {
  if (!failure_.empty())
    return false;
  // CVODE's errors are negative; positive flags are news, such as a stop time reached, and pass.
  if (flag >= 0)
    return true;
  failure_ = std::string(call) + " failed (" + flag_name(flag) + ")" +
             (last_message_.empty() ? std::string() : ": " + last_message_);
  return false;
}

bool Integrator::check_made(const void *made, const char *call) {
  if (!failure_.empty())
    return false;
  if (made)
    return true;
  failure_ = std::string(call) + " failed: nothing was made";
  return false;
}

bool Integrator::use_dense_solver(N_Vector like, sunindextype n, const Context &ctx) {
  if (!ok())
    return false;
  A_ = SUNDenseMatrix(n, n, ctx.get());
  if (!check_made(A_, "SUNDenseMatrix"))
    return false;
  LS_ = SUNLinSol_Dense(like, A_, ctx.get());
  return check_made(LS_, "SUNLinSol_Dense") &&
         check(CVodeSetLinearSolver(mem_, LS_, A_), "CVodeSetLinearSolver");
}

bool Integrator::use_diagonal() { return ok() && check(CVDiag(mem_), "CVDiag"); }

std::string Integrator::solve_failure(int flag, const std::string &fault) const {
  return "(CVODE " + flag_name(flag) + "): " + (fault.empty() ? last_message_ : fault);
}

// Each message replaces the one before; copying it means msg need not outlive the call.
void Integrator::keep_message(int, const char *, const char *, char *msg, void *self) {
  static_cast<Integrator *>(self)->last_message_ = msg ? msg : "";
}

std::string flag_name(int flag) {
  // The name is allocated for the caller.
  char *name = CVodeGetReturnFlagName(flag);
  std::string s = name ? name : "unknown flag";
  std::free(name);
  return s;
}

} // namespace morvel::reactor::cvode
