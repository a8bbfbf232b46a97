// A catalytic fixed bed, quasi-steady in the gas at each time on stream:
// the gas integrated along the catalyst mass W cell by cell (an explicit
// Runge-Kutta pair, a stiff cell on an implicit Rosenbrock method), the
// coke of each cell in time on the explicit pair.  Every property and rate
// comes from the library's exports.  Nothing here prints: results and
// error text are returned.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "loader/exports.hpp"
#include "reactor/case.hpp"

namespace morvel::reactor {

using loader::Exports;

struct GasState {
  std::array<double, 4> F; // kmol/h
  double T;                // K
  double P;                // atm
};

struct Node {
  double W;     // kg of catalyst from the inlet
  GasState gas; // at W
  double c;     // coke of the cell ending at W (the first cell's at W = 0)
};

// The coke cells along the bed, of equal catalyst mass; the last ends on
// the bed's mass exactly.
struct CellGrid {
  std::int64_t cells = 0;
  double mass = 0; // kg
  double dW = 0;   // kg per cell
  CellGrid() = default;
  explicit CellGrid(const Case &c)
      : cells(c.cells), mass(c.mass), dW(c.mass / static_cast<double>(c.cells)) {}
  double start(std::int64_t k) const { return static_cast<double>(k) * dW; }
  double end(std::int64_t k) const {
    return k + 1 == cells ? mass : static_cast<double>(k + 1) * dW;
  }
};

struct Snapshot {
  double t;               // h on stream
  GasState outlet;
  double coke_mean, coke_max; // kmol C/kg cat
  double coke_rate;       // integral of rc over the bed, kmol C/h
  // Carbon in minus out minus coke_rate, 4 (F1 + F2) in - out - coke_rate,
  // relative to coke_rate; the bare difference, kmol C/h, when coke_rate is
  // zero (an empty bed).
  double carbon_error;
  double H_out;           // enthalpy flow out, MJ/h relative to 273.15 K
  std::vector<Node> profile; // empty unless the case keeps profiles
};

struct Result {
  CellGrid grid;
  GasState inlet;
  double H_in; // MJ/h relative to 273.15 K
  std::vector<Snapshot> snapshots;
  std::uint64_t calls = 0; // export calls
  double wall_seconds = 0;
  // Cell integrations that went to the implicit method, over all passes.
  std::uint64_t implicit_cells = 0;
  // Whether a failed run ended at the edge of the model's range (the
  // pressure floor, the temperature range) rather than in a failure.
  bool stopped = false;
};

// Butene conversion, butadiene yield and selectivity at an outlet.  NaN
// where the figure is undefined or carries no information: all three
// without butene in the feed; the conversion or the yield where its flow
// changes by no more than figure_resolution of the flow or of the butene
// fed, which is then mostly the rounding the integration left in it; the
// selectivity where
// either of them is undefined or no butene is converted (X <= 0).
struct Figures {
  double conversion; // of butene
  double yield;      // of butadiene, per butene fed
  double selectivity;
};
Figures figures(const GasState &inlet, const GasState &outlet);

// The smallest change of a flow, relative to the flow, that the outlet
// figures take for a change: about 4.5e6 times the rounding of a double
// (2.2e-16).  The thousands of steps of a pass through the bed leave some
// 1e-14 of rounding in an outlet flow that barely changed.
inline constexpr double figure_resolution = 1e-9;

// Called now and then during the time integration with the time reached.
using Progress = std::function<void(double t, double t_end)>;

// Runs the case; on failure returns false with error saying where and why,
// and out holds the snapshots completed before it (out.stopped tells a
// stop at the range's edge from a failure).
bool run_reactor(const Case &c, const Exports &e, Result &out, std::string &error,
                 const Progress &progress = {});

} // namespace morvel::reactor
