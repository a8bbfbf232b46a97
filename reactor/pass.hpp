// One quasi-steady pass of the gas through the bed for a given coke
// profile, cell by cell: the coke content jumps at each cell boundary, so
// every cell is integrated on its own, from its inlet to exactly its end.
// The one cell loop of the reactor.
#pragma once

#include <cstdint>
#include <vector>

#include "reactor/bed.hpp"
#include "reactor/bed_temperatures.hpp"
#include "reactor/case.hpp"
#include "reactor/cell_grid.hpp"
#include "reactor/gas_state.hpp"
#include "reactor/gas_vector.hpp"
#include "reactor/norm.hpp"
#include "reactor/rk.hpp"
#include "reactor/rosenbrock.hpp"
#include "reactor/step.hpp"

namespace morvel::reactor {

// What a pass uses of a case.
struct PassSettings {
  double rtol;         // along the bed
  double flow_atol;    // kmol/h, the flows' (and Q's) absolute tolerance
  double feed_total;   // kmol/h, of which T and P get flow_atol's share
  double T_in, P_in;   // K, atm: the scales of T's and P's tolerances
  bool stiff_fallback; // whether a stiff cell may go to the implicit method
};
PassSettings pass_settings(const Case &c);

// The methods a cell may be integrated on.
enum class CellMethod : unsigned char { dormand_prince, bogacki_shampine, rosenbrock };

// What the passes remember of each cell: the steps the last pass for the
// rates took there and on which method, and for how many more passes a
// stiff cell stays on the implicit method.  A pass for the rates that does
// not adapt takes the same steps again, as far as the error control lets
// it (pass.cpp).
class CellHistory {
public:
  CellHistory(std::int64_t cells, bool stiff_fallback);

  // How cell k is integrated in the next pass: on which method, the steps
  // it follows (null: the controller's own), and whether the steps it
  // takes are recorded for the passes after it.
  struct Course {
    CellMethod method;
    const std::vector<double> *follow;
    bool record;
  };
  Course course(std::int64_t k, bool rates);

  // Cell k took the steps `taken` (swapped out) on method m, the largest
  // error of one at worst (in the norm).
  void record(std::int64_t k, CellMethod m, std::vector<double> &taken, double worst);
  // Cell k was stiff for the explicit pair: it goes straight to the
  // implicit method for the passes after it.
  void found_stiff(std::int64_t k);

  // The next pass for the rates chooses its steps afresh; the passes for
  // the rates after it follow them.
  void adapt() { adapting_ = true; }
  void rates_pass_done() { adapting_ = false; }

private:
  struct Cell {
    std::vector<double> steps;
    CellMethod method = CellMethod::dormand_prince;
    double worst = 0;
    int stiff_for = 0; // passes left on the implicit method
  };
  std::vector<Cell> cells_;
  bool stiff_fallback_;
  bool adapting_ = true;
};

class GasPass {
public:
  GasPass(const PassSettings &settings, Bed &bed, const CellGrid &grid);

  // What a pass is for: an outlet (and profile) at an output time, on the
  // bed's tolerance; or the rates of the coke's integration in time, on
  // rates_tolerance times it (pass.cpp).
  enum class Use { outlet, rates };

  // Integrates the gas through every cell, cell k at coke content coke[k];
  // writes the mean coking rate of each cell into rc_mean, and the nodes
  // into profile when it is not null.  A stop at the range's edge throws
  // Stop, anything else that ends the pass Failure.
  void run(const double *coke, double *rc_mean, std::vector<Node> *profile,
           Use use = Use::outlet);

  // The outlet of the last pass, and Q there: the coking rate integrated
  // over the bed, kmol C/h.
  GasState outlet() const { return {{x_[0], x_[1], x_[2], x_[3]}, x_[iT], x_[iP]}; }
  double Q() const { return x_[iQ]; }
  // The lowest and highest gas temperature anywhere in the bed in the last
  // pass: at the inlet, at the end of every step, and where T turns inside
  // a step (bed_temperatures.hpp).
  const TemperatureRange &temperatures() const { return range_; }
  // The coking rate of the feed at the inlet, on catalyst of coke content
  // c, kmol C/(kg cat h).
  double inlet_coking_rate(double c);
  // The inlet temperature of the passes that follow, K (the bed's).
  void set_inlet_T(double T) { bed_.set_inlet_T(T); }
  double inlet_T() const { return bed_.inlet_T(); }
  // From now on each pass finds its own inlet temperature within [T_low,
  // T_high] so that the outlet's conversion of butene is `target`: a
  // bracketed root on the pass (regula falsi, one pass a trial) to `width`
  // K, at or just above the root; at T_low where the conversion there
  // already reaches the target, at T_high where even that falls short.
  void hold_conversion(double target, double T_low, double T_high, double width) {
    hold_ = Hold{true, target, T_low, T_high, width};
  }
  // Where the inlet is held: whether the last pass found it at its highest;
  // and, one pass at the highest inlet, the outlet's conversion there less
  // the target at the coke given (positive while the hold has room).
  bool held_at_highest() const { return hold_.on && bed_.inlet_T() == hold_.T_high; }
  double past_highest(const double *coke, double *rc_mean);

  // The next pass for the rates chooses its steps afresh, under the error
  // control alone; the passes for the rates after it try the same steps
  // first, cell by cell, each still under the error control, which may
  // refuse one and go on from there.  A pass in time is then a smooth
  // function of the coke, not one with a jump of the order of the
  // tolerance wherever the step sequence changes, which the error control
  // in time would see as noise.
  void adapt() { history_.adapt(); }

  // Cells integrated on the implicit method so far, over all passes.
  std::uint64_t implicit_cells() const { return implicit_cells_; }
  // Passes run so far (a pass asked for at the last one's coke is not run
  // again).
  std::uint64_t passes() const { return passes_; }

private:
  // One pass at the bed's inlet temperature as it stands.
  void run_at_inlet(const double *coke, double *rc_mean, std::vector<Node> *profile, Use use);
  double conversion() const;
  void cell(std::int64_t k, double W0, double W1, double &dt);
  void implicit(std::int64_t k, double W0, double W1, double &dt, SpanSteps steps);
  [[noreturn]] void end_where_the_step_fell(const SpanNote &note, const GasVector &x) const;

  bool stiff_fallback_;
  Bed &bed_;
  const CellGrid &grid_;
  // Per use: the error norm, and the inlet cell's first step, the one
  // proposed after the last such pass's first, so that it grows as the
  // catalyst deactivates (0: not known yet).
  struct Accuracy {
    ErrorNorm<GasVector> norm;
    double inlet_dt = 0;
  };
  Accuracy accuracy_[2];
  Use use_ = Use::outlet;
  DormandPrince<GasVector> explicit_;
  BogackiShampine<GasVector> low_order_;
  Rosenbrock<n_gas> implicit_;
  CellHistory history_;
  std::vector<double> taken_;
  GasVector x_{}, f_{};
  TemperatureRange range_;
  struct {
    bool valid = false, profiled = false;
    Use use = Use::outlet;
    double T_in = 0;
    std::vector<double> coke, rc;
    std::vector<Node> profile;
  } last_; // the last pass, whole
  std::uint64_t implicit_cells_ = 0;
  std::uint64_t passes_ = 0;
  struct Hold {
    bool on = false;
    double target = 0, T_low = 0, T_high = 0, width = 0;
  } hold_;
};

} // namespace morvel::reactor
