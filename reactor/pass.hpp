// One quasi-steady pass of the gas through the bed for a given coke
// profile, cell by cell: the coke content jumps at each cell boundary, so
// every cell is integrated on its own, from its inlet to exactly its end.
// The one cell loop of the reactor.
#pragma once

#include <cstdint>
#include <vector>

#include "reactor/bed.hpp"
#include "reactor/norm.hpp"
#include "reactor/reactor.hpp"
#include "reactor/rk.hpp"
#include "reactor/rosenbrock.hpp"
#include "reactor/step.hpp"

namespace morvel::reactor {

class GasPass {
public:
  GasPass(const Case &case_, Bed &bed, const CellGrid &grid);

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

  // The next pass for the rates chooses its steps afresh, under the error
  // control alone; the passes for the rates after it try the same steps
  // first, cell by cell, each still under the error control, which may
  // refuse one and go on from there.  A pass in time is then a smooth
  // function of the coke, not one with a jump of the order of the
  // tolerance wherever the step sequence changes, which the error control
  // in time would see as noise.
  void adapt() { adapting_ = true; }

  // Cells integrated on the implicit method so far, over all passes.
  std::uint64_t implicit_cells() const { return implicit_cells_; }
  // Passes run so far (a pass asked for at the last one's coke is not run
  // again).
  std::uint64_t passes() const { return passes_; }

private:
  void cell(std::int64_t k, double W0, double W1, double &dt);
  void implicit(std::int64_t k, double W0, double W1, double &dt, StepPlan plan);
  [[noreturn]] void fell(const SpanNote &note, const GasVector &x) const;

  const Case &case_;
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
  bool fallback_;
  std::vector<int> stiff_for_; // passes left on the implicit method, per cell
  // Each cell's steps in the last pass for the rates, and on which method:
  // the mesh such a pass that does not adapt takes again.
  enum class Method : unsigned char { dormand_prince, bogacki_shampine, rosenbrock };
  struct Mesh {
    std::vector<double> steps;
    Method method = Method::dormand_prince;
    double worst = 0;
  };
  std::vector<Mesh> meshes_;
  std::vector<double> taken_;
  bool adapting_ = true;
  GasVector x_{}, f_{};
  struct {
    bool valid = false, profiled = false;
    Use use = Use::outlet;
    std::vector<double> coke, rc;
    std::vector<Node> profile;
  } last_; // the last pass, whole
  std::uint64_t implicit_cells_ = 0;
  std::uint64_t passes_ = 0;
};

} // namespace morvel::reactor
