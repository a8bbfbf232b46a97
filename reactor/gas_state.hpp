// The gas as the bed's results hold it: its state at a place along the
// bed, and a node of a profile along it.
#pragma once

#include <array>

namespace morvel::reactor {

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

} // namespace morvel::reactor
