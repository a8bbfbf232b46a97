// Mixture viscosity, 0.001 sum y(i) 10^(B(i) (1/T - 1/A(i))).
//
// Accuracy: each term is pow(10, x) of libm, one call per component, on
// the exponent exactly as written: 1/T is formed once and 1/A(i) at compile
// time, both rounded as the run-time division would be, so the result is
// the written formula bit for bit up to the order of the sum.
//
// Special values: T = 0 makes 1/T infinite and every term with y(i) > 0
// infinite (0 * inf = NaN for an absent component); T = -0 gives terms of
// 0.  A very small positive T overflows pow to infinity, which libm may
// report as a range error in errno.  NaN in T or y propagates; n <= 0 gives
// +0 and reads no composition.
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
