#include <algorithm>
#include <cmath>
#include <limits>

#include "reactor/reactor.hpp"

namespace morvel::reactor {

namespace {

// Whether a flow's change from a to b is more than the rounding it carries.
// The rounding follows the flows the change passes through: the flow itself
// and the butene fed, which the butadiene is formed from.  A flow that is
// zero in the feed (butadiene from a butene-only feed, at t = 0 on an
// unconverting bed) is otherwise judged against nothing, and its last bits
// pass as a yield.
bool resolved(double a, double b, double fed) {
  return std::fabs(b - a) >
         figure_resolution * std::max({std::fabs(a), std::fabs(b), std::fabs(fed)});
}

} // namespace

Figures figures(const GasState &in, const GasState &out) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double F2 = in.F[1];
  if (!(F2 > 0)) // no butene fed: nothing to convert
    return {nan, nan, nan};
  const double X = resolved(F2, out.F[1], F2) ? (F2 - out.F[1]) / F2 : nan;
  const double Y = resolved(in.F[0], out.F[0], F2) ? (out.F[0] - in.F[0]) / F2 : nan;
  // Butadiene per butene converted; no selectivity where butene is formed.
  const double S = X > 0 && !std::isnan(Y) ? Y / X : nan;
  return {X, Y, S};
}

Figures run_figures(const Result &r, const Snapshot &s) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (std::isnan(s.butadiene_made))
    return {nan, nan, nan};
  if (s.t == 0)
    return figures(r.inlet, s.outlet);
  // The flows integrated over the time on stream, fed and out, judged as
  // the outlet's are: each change against the amounts it passes through.
  const double fed2 = r.inlet.F[1] * s.t, fed1 = r.inlet.F[0] * s.t;
  if (!(fed2 > 0))
    return {nan, nan, nan};
  const double X = resolved(fed2, fed2 - s.butene_converted, fed2) ? s.butene_converted / fed2
                                                                   : nan;
  const double Y = resolved(fed1, fed1 + s.butadiene_made, fed2) ? s.butadiene_made / fed2 : nan;
  const double S = X > 0 && !std::isnan(Y) ? Y / X : nan;
  return {X, Y, S};
}

double cycle_production(const Result &r, const Snapshot &s) {
  return s.butadiene_made / (s.t + r.regeneration); // NaN without a cycle
}

} // namespace morvel::reactor
