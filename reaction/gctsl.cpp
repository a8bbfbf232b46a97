#include <cmath>

#include "reaction/constants.hpp"
#include "reaction/reaction.hpp"

namespace morvel {

using namespace reaction;

void GCTSL_CALC(double T, double P, const double *y, double c, double *S,
                double *r, double &rc) noexcept {
  const double p1 = y[0] * P, p2 = y[1] * P, p3 = y[2] * P;

  const double RT = R * T;
  const double k1 = k0[0] * std::exp(-E[0] / RT);
  const double k2 = k0[1] * std::exp(-E[1] / RT);
  const double k3 = k0[2] * std::exp(-E[2] / RT);

  const double phi1 = std::exp(-aMC1 * c);
  const double phi23 = std::exp(-aMC23 * c);

  // Dehydrogenation, Langmuir-Hinshelwood with a reversible driving force:
  // negative past equilibrium, never floored.
  const double D1 = 1.0 + KB * p2 + KH * p3 + KD * p1;
  const double r1 = k1 * (p2 - p1 * p3 / Keq) / (D1 * D1) * phi1;

  // Coking, inhibited by hydrogen; one square root serves both.  The floor
  // tests are strict and a NaN pressure fails them, so NaN reaches the
  // formula rather than the floor.
  const double D2 = 1.0 + KHC * std::sqrt(p3);
  const double r2 =
      p2 < pmin ? pmin : k2 * std::pow(p2, nB) / (D2 * D2) * phi23 / MC;
  const double r3 =
      p1 < pmin ? pmin : k3 * std::pow(p1, nD) / (D2 * D2) * phi23 / MC;

  S[0] = r1 - nuC * r3;
  S[1] = -(r1 + nuC * r2);
  S[2] = r1;
  S[3] = S4;
  r[0] = r1;
  r[1] = r2;
  r[2] = r3;
  rc = r2 + r3;
}

} // namespace morvel
