#include "props/components.hpp"
#include "props/mixture.hpp"

namespace morvel {

// A linear mole-fraction mix of the component terms; one pow per component.
// 1/T is formed once: the pow calls could otherwise force it to be
// reloaded and divided again for every component.
void GVISC_CALC(double T, const double *y, std::int64_t n, double &V) noexcept {
  const double inv_T = 1.0 / T;
  V = 0.001 * props::mole_sum(y, n, [inv_T](int i) {
        return props::mu_at_inverse_T(i, inv_T);
      });
}

} // namespace morvel
