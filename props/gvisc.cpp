#include "props/components.hpp"
#include "props/mixture.hpp"

namespace morvel {

// A linear mole-fraction mix of the component terms; one pow per component.
void GVISC_CALC(double T, const double *y, std::int64_t n, double &V) noexcept {
  V = 0.001 * props::mole_sum(y, n, [T](int i) { return props::mu(i, T); });
}

} // namespace morvel
