// CVODE as the reactor uses it: a context, serial vectors, and an
// integrator whose every call's return flag is checked.  CVODE's own
// messages are kept for our error text rather than printed.
#pragma once

#include <string>

#include <cvode/cvode.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sundials/sundials_linearsolver.h>
#include <sundials/sundials_matrix.h>

namespace morvel::reactor::cvode {

// Everything of SUNDIALS hangs off one context.
class Context {
public:
  Context();
  ~Context();
  Context(const Context &) = delete;
  Context &operator=(const Context &) = delete;
  SUNContext get() const { return ctx_; }
  bool ok() const { return ctx_ != nullptr; }

private:
  SUNContext ctx_ = nullptr;
};

class Vector {
public:
  Vector(sunindextype n, const Context &ctx);
  ~Vector();
  Vector(const Vector &) = delete;
  Vector &operator=(const Vector &) = delete;
  N_Vector get() const { return v_; }
  bool ok() const { return v_ != nullptr; }
  double *data() const { return N_VGetArrayPointer(v_); }

private:
  N_Vector v_ = nullptr;
};

// CVODE's step budget per call: far above what a cell or an output
// interval needs (tens to hundreds of steps), low enough that a solve that
// stalls reports itself within seconds instead of running on.
inline constexpr long max_steps = 200000;

// One CVODE integrator, on its BDF method.  check() takes every setup call's flag; the first
// failure is kept as text that names the call, and every later check
// fails too, so that a setup sequence can be written straight and judged
// once.
class Integrator {
public:
  explicit Integrator(const Context &ctx);
  ~Integrator();
  Integrator(const Integrator &) = delete;
  Integrator &operator=(const Integrator &) = delete;

  void *mem() const { return mem_; }
  bool ok() const { return failure_.empty(); }

  // Whether flag reports success; on failure keeps "CALL failed (FLAG): why".
  bool check(int flag, const char *call);
  // The same for a constructor that returns null on failure.
  bool check_made(const void *made, const char *call);
  const std::string &failure() const { return failure_; }

  // A dense direct linear solver for Newton iterations (BDF on a small
  // system); owned here.
  bool use_dense_solver(N_Vector like, sunindextype n, const Context &ctx);
  // The diagonal approximate Jacobian, for a system whose unknowns act
  // mostly on their own rates.
  bool use_diagonal();

  // What a failed CVode() call says: the flag's name, then our own fault
  // when the right-hand side set one, else CVODE's last message.
  std::string solve_failure(int flag, const std::string &fault) const;

private:
  void *mem_ = nullptr;
  SUNMatrix A_ = nullptr;
  SUNLinearSolver LS_ = nullptr;
  std::string last_message_;
  std::string failure_;
  static void keep_message(int, const char *, const char *, char *msg, void *self);
};

// CVODE's name of a return flag.
std::string flag_name(int flag);

} // namespace morvel::reactor::cvode
