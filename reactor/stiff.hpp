// A cell of the gas on an implicit method, for beds where the explicit
// pair is held to its stability limit: Boost.Odeint's Rosenbrock 4(3)
// with a Jacobian by forward differences.  uBLAS, which it works on, does
// not build as C++20, so this file pair sees the bed only through the
// functions below and compiles as C++17.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "reactor/gas_state.hpp"

namespace morvel::reactor {

struct StiffProblem {
  // du/dW at u; on anything but ok, why says why.
  std::function<Eval(const double *u, double *du, std::string &why)> f;
  // The limit functions at u, positive inside the model's range.
  std::function<void(const double *u, double *g)> limits;
  // The message for a stop at W, where a limit was reached, at state u.
  std::function<std::string(double W, const double *u)> stop;
  GasVector atol;
  double rtol;
  double scale; // the bed's mass, kg: how small a step may become
};

class StiffCell {
public:
  virtual ~StiffCell() = default;
  // Integrates x from W0 to exactly W1; dt is the step to start with and
  // comes back as the one to go on with.  A stop or a failure returns
  // false with error saying where and why.
  virtual bool run(double W0, double W1, GasVector &x, double &dt, std::string &error) = 0;
};

std::unique_ptr<StiffCell> make_stiff_cell(StiffProblem problem);

} // namespace morvel::reactor
