// The gas along the catalyst mass W at a fixed coke content: the balances
// of the flows, the energy and the Ergun pressure drop, and the limits of
// what the model covers.  Plain arrays in and out; no integrator here.
#pragma once

#include <array>
#include <string>

#include "reactor/case.hpp"
#include "reactor/gas.hpp"
#include "reactor/gas_state.hpp"

namespace morvel::reactor {

// The bed stops where the pressure has fallen to this share of the inlet's.
inline constexpr double P_floor_share = 0.01;

// Total molar flow and mole fractions of four component flows.  A flow
// that is absent from the feed may dip a hair below zero: the library's
// coking rates floor at 1e-20 where their reactant is missing, and the
// integrator follows them.  The local gas takes such a flow as zero, so
// the library never sees a negative partial pressure.
struct Composition {
  double total;
  double y[4];
};
Composition composition(const double *F);

class Bed {
public:
  Bed(const Case &c, Gas &gas);

  // The state at the inlet.
  GasVector inlet() const;

  // du/dW at u, with the coke content c of the cell; on anything but ok,
  // fault says why.
  Eval derivatives(const double *u, double c, double *du, std::string &fault);

  // Three functions of the state, positive while the gas is inside the
  // model's range: the pressure above its floor, the temperature above
  // T_min and below T_max.  Where a balance is off (isothermal, no pressure
  // drop) its function is a constant 1.
  static constexpr int n_limits = reactor::n_limits;
  void limits(const double *u, double *g) const;

  // Whether the gas at u, in coke content c, is leaving the range right
  // there: a limit function at or below zero and not rising.  A root finder
  // watching for a sign change misses a start on the edge.  The rates are
  // evaluated only for a state on an edge.
  bool leaving(const double *u, double c);

  // The message for a stop at W, where a limit was reached.
  std::string limit_message(double W, const double *u) const;

private:
  const Case &c_;
  Gas &gas_;
  std::array<double, 3> heats_;
};

} // namespace morvel::reactor
