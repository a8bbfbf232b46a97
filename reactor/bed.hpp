// The gas along the catalyst mass W in one cell of coke content c: the
// balances of the flows, the energy and the Ergun pressure drop, and the
// limits of what the model covers.  The physics of the bed, as the one
// problem the integrators along W see (a BoundedRange of problem.hpp); no
// integrator here.
#pragma once

#include <array>
#include <string>

#include "reactor/case.hpp"
#include "reactor/export_client.hpp"
#include "reactor/gas_vector.hpp"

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
  Bed(const Case &case_, ExportClient &client);

  // The state at the inlet.
  GasVector inlet() const;
  // The inlet temperature, K: the case's at t = 0 until set, for the time
  // on stream of the pass that follows where the inlet has a course.
  void set_inlet_T(double T) { T_in_ = T; }
  double inlet_T() const { return T_in_; }

  // The coke content of the cell being integrated, kmol C/kg cat.
  void set_coke(double c) { coke_ = c; }

  // du/dW at u.  A state outside the physical range, or one where the
  // library answers with a value that is not a number, throws Unphysical
  // saying why: a trial state of a step too long.
  void f(const GasVector &u, GasVector &du);

  // Three functions of the state, positive while the gas is inside the
  // model's range: the pressure above its floor, the temperature above
  // T_min and below T_max.  Where a balance is off (isothermal, no pressure
  // drop) its function is a constant 1.
  static constexpr int n_limits = reactor::n_limits;
  enum Limit : int { pressure_floor, temperature_low, temperature_high };
  void limits(const GasVector &u, double *g) const;

  // The message for a stop at W, where limit (or, at -1, the one u shows)
  // was reached.
  std::string stop_message(double W, const GasVector &u, int limit) const;

private:
  const Case &case_;
  ExportClient &client_;
  std::array<double, 3> heats_;
  struct {
    double flow, viscous, inertial;
  } ergun_; // the Ergun equation's constants, folded once for the case
  double coke_ = 0;
  double T_in_;
};

} // namespace morvel::reactor
