/*
 * Weights the molar masses by mole fraction: half butadiene, half hydrogen gives 28.054.
 */
#include "props/components.hpp"
#include "props/mixture.hpp"

namespace morvel {

void AVMOLW_CALC(const double *y, std::int64_t n, double &M) noexcept {
  M = props::mole_sum(y, n, [](int i) { return props::MW[i]; });
}

} // namespace morvel
