// A catalytic fixed bed, quasi-steady in the gas at each time on stream:
// the gas integrated along the catalyst mass W, the coke of each cell in
// time, both with CVODE's BDF method.  Every property and rate comes from
// the library's exports.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/case.hpp"
#include "host/exports.hpp"

namespace morvel::host {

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
  double carbon_error;    // (4 (F1 + F2) in - out - coke_rate) / coke_rate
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

// Outlet figures of a snapshot, the columns of the report.  NaN where the
// figure is undefined: all three without butene in the feed, the
// selectivity where nothing is converted.
struct Outlet {
  double conversion; // of butene
  double yield;      // of butadiene, per butene fed
  double selectivity;
};
Outlet outlet_figures(const GasState &in, const GasState &out);

// Called now and then during the time integration with the time reached.
using Progress = std::function<void(double t, double t_end)>;

// Runs the case; on failure returns false with error saying where and why,
// and out holds the snapshots completed before it.
bool run_reactor(const Case &c, const Exports &e, Result &out,
                 std::string &error, const Progress &progress = {});

} // namespace morvel::host
