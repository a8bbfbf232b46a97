/*
 * Mixes the component heat capacities at T through cp_sum; 0.001 turns J into kJ.
 */
#include "props/components.hpp"
#include "props/mixture.hpp"

namespace morvel {

void GHCAPMCV_CALC(double T, const double *y, std::int64_t n,
                   double &C) noexcept {
  C = 0.001 * props::cp_sum(T, y, n);
}

} // namespace morvel
