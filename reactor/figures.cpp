#include <limits>

#include "reactor/reactor.hpp"

namespace morvel::reactor {

Figures figures(const GasState &in, const GasState &out) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (!(in.F[1] > 0)) // no butene fed: nothing to convert
    return {nan, nan, nan};
  const double X = (in.F[1] - out.F[1]) / in.F[1];
  const double Y = (out.F[0] - in.F[0]) / in.F[1];
  return {X, Y, X != 0 ? Y / X : nan};
}

} // namespace morvel::reactor
