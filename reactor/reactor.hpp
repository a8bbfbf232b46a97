// A catalytic fixed bed, quasi-steady in the gas at each time on stream:
// the gas integrated along the catalyst mass W, the coke of each cell in
// time, both with CVODE's BDF method.  Every property and rate comes from
// the library's exports.  Nothing here prints: results and error text are
// returned.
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
  std::vector<Node> profile;
};

struct Result {
  GasState inlet;
  double H_in; // MJ/h relative to 273.15 K
  std::vector<Snapshot> snapshots;
  std::uint64_t calls = 0; // export calls
  double wall_seconds = 0;
};

// Butene conversion, butadiene yield and selectivity at an outlet.  NaN
// where the figure is undefined or carries no information: all three
// without butene in the feed; the conversion or the yield where its flow
// changes by no more than figure_resolution of the flow, which is then
// mostly the rounding the integration left in it; the selectivity where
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
// and out holds the snapshots completed before it.
bool run_reactor(const Case &c, const Exports &e, Result &out, std::string &error,
                 const Progress &progress = {});

} // namespace morvel::reactor
