#include "props/components.hpp"
#include "props/mixture.hpp"

namespace morvel {

// Not an integral of Cp from 273.15 K: the heat capacity at T itself times
// the temperature difference.  0.001 turns J into kJ.
void GENTHM_CALC(double T, const double *y, std::int64_t n,
                 double &H) noexcept {
  const double s = props::cp_sum(T, y, n);
  H = (0.001 * s) * (T - 273.15);
}

} // namespace morvel
