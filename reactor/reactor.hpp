// A catalytic fixed bed, quasi-steady in the gas at each time on stream:
// the gas integrated along the catalyst mass W cell by cell (an explicit
// Runge-Kutta pair, a stiff cell on an implicit Rosenbrock method), the
// coke of each cell and what the bed makes in time on the explicit pair,
// in a logarithmic time.  Every property and rate comes from the
// library's exports.  Nothing here prints: results and
// error text are returned.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "loader/exports.hpp"
#include "reactor/case.hpp"
#include "reactor/cell_grid.hpp"
#include "reactor/gas_state.hpp"

namespace morvel::reactor {

using loader::Exports;

struct Snapshot {
  double t;               // h on stream
  double T_in;            // K, the inlet's at t
  GasState outlet;
  double coke_mean, coke_max; // kmol C/kg cat
  double coke_rate;       // integral of rc over the bed, kmol C/h
  // Carbon in minus out minus coke_rate, 4 (F1 + F2) in - out - coke_rate,
  // relative to coke_rate; the bare difference, kmol C/h, when coke_rate is
  // zero (an empty bed).
  double carbon_error;
  double H_out;           // enthalpy flow out, MJ/h relative to 273.15 K
  // Over the time on stream from 0 to t, kmol: butadiene made, butene
  // converted and hydrogen made, the integrals of the outlet's flows less
  // the feed's.  NaN for a run whose only output time is 0.
  double butadiene_made, butene_converted, hydrogen_made;
  // The lowest and highest gas temperature anywhere in the bed, K: in the
  // pass at t, and over the run from t = 0 to t (the fresh bed, every
  // accepted step in time, the output times).
  double T_bed_min, T_bed_max;
  double T_bed_min_run, T_bed_max_run;
  // The coke where it is highest along the bed, kmol C/kg cat (coke_peak,
  // bed_temperatures.hpp): it converges as the cells are refined, coke_max
  // (the largest cell's) only as their size.
  double coke_peak;
  std::vector<Node> profile; // empty unless the case keeps profiles
};

// The best time on stream of a cycle: where the butadiene made over a cycle
// per hour of the whole cycle, B(t) / (t + regeneration), peaks; there the
// outlet's excess butadiene times the cycle equals B(t).
struct BestTime {
  enum class Outcome {
    not_sought,     // no cycle, or no time on stream to integrate over
    found,          // a peak inside the run, the highest
    still_rising,   // the average still rises at the last output time
    never_positive, // the average never rises above zero
  };
  Outcome outcome = Outcome::not_sought;
  double t = 0;           // h on stream
  double production = 0;  // kmol/h of butadiene over the cycle
  double yield = 0, selectivity = 0; // cumulative, at t
  double coke_kmol = 0;   // kmol C on the catalyst at t
};

// The end of a cycle and the figures there: at its best time on stream, at
// the case's fixed time on stream instead, or earlier where the coke's peak
// reaches the case's coke limit first.  What each end watches, its code and
// its words are its row of cycle_ends (cycle_ends.hpp).
struct CycleEnd {
  enum class Reason {
    none,       // no cycle, or no end within the run (no best time, no limit reached)
    best_time,  // at the best time on stream
    coke_limit, // where the coke's peak reached the limit, before the other end
    on_stream,  // at the fixed time on stream
  };
  Reason by = Reason::none;
  double t = 0;          // h on stream
  double production = 0; // kmol/h of butadiene over the cycle, B(t) / (t + regeneration)
  double yield = 0, selectivity = 0; // cumulative, at t
  double coke_kmol = 0;  // kmol C on the catalyst at t, to burn off
  double coke_peak = 0;  // kmol C/kg cat, the coke where highest along the bed at t
  double T_bed_max = 0;  // K, the bed's highest temperature over the cycle's time on stream
};

struct Result {
  CellGrid grid;
  GasState inlet; // at t = 0, where the inlet temperature has a course
  double H_in; // MJ/h relative to 273.15 K, of that inlet
  std::vector<Snapshot> snapshots;
  std::uint64_t calls = 0; // export calls
  double wall_seconds = 0;
  // Passes of the gas through the bed, and the cell integrations of them
  // that went to the implicit method.
  std::uint64_t passes = 0;
  std::uint64_t implicit_cells = 0;
  // Whether a failed run ended at the edge of the model's range (the
  // pressure floor, the temperature range) rather than in a failure.
  bool stopped = false;
  // h, the case's; NaN without a cycle, so that the production over a
  // cycle is NaN too.
  double regeneration = std::numeric_limits<double>::quiet_NaN();
  BestTime best;
  CycleEnd end;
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

// The same figures over the time on stream up to a snapshot: the butene
// converted and the butadiene made per butene fed over that time, and the
// one per the other.  At t = 0 their limits, the outlet's figures; NaN
// where those rules leave a figure undefined, and for a snapshot without
// integrals.
Figures run_figures(const Result &r, const Snapshot &s);

// Butadiene made per hour of a cycle ending at the snapshot's time,
// kmol/h: B(t) / (t + regeneration); NaN without a cycle.
double cycle_production(const Result &r, const Snapshot &s);

// Kilograms of carbon per kmol, for the coke to burn off.
inline constexpr double carbon_kg_per_kmol = 12.011;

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
