// The coke cells along the bed.
#pragma once

#include <cstdint>

namespace morvel::reactor {

// The cells, of equal catalyst mass; the last ends on the bed's mass
// exactly.
struct CellGrid {
  std::int64_t cells = 0;
  double mass = 0; // kg
  double dW = 0;   // kg per cell
  CellGrid() = default;
  CellGrid(std::int64_t cells, double mass)
      : cells(cells), mass(mass), dW(mass / static_cast<double>(cells)) {}
  double start(std::int64_t k) const { return static_cast<double>(k) * dW; }
  double end(std::int64_t k) const {
    return k + 1 == cells ? mass : static_cast<double>(k + 1) * dW;
  }
};

} // namespace morvel::reactor
