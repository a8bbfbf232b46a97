// Kinetics of the three reactions with coke deactivation.
//
// Accuracy: r1 and the rate constants are the formulas exactly as written,
// operation for operation.  The coking rates r2, r3 share one factor
// phi23 / MC / D2^2, formed with one packed division and a multiply by the
// compile-time 1/MC; against the rates written term by term they differ by
// at most 4 ulp of the largest term (3.0 ulp seen over the benchmark
// states).  The sources and rc are sums of these, in the order written.
//
// Special values: a NaN input propagates; a NaN partial pressure fails the
// strict floor tests and reaches its formula, never the floor.  p3 < 0
// makes sqrt(p3) NaN (the instruction, errno untouched), so r2 and r3 are
// NaN where not floored while r1 stays finite.  T = 0 gives exp(-inf) = 0
// rate constants.  A pressure below 1e-20 (zero, negative, subnormal)
// floors its coking rate at exactly 1e-20.  A coke content of large
// magnitude makes exp overflow or underflow, and libm may report that
// range error in errno.
#include <cmath>

#include "reaction/constants.hpp"
#include "reaction/reaction.hpp"

namespace morvel {

namespace {

// Two independent IEEE divisions in one packed instruction: the divider is
// what bounds this routine, and each lane rounds exactly as a scalar
// division does.
struct Quotients {
  double a, b;
};
inline Quotients divide2(double a0, double a1, double b0, double b1) noexcept {
  typedef double v2 __attribute__((vector_size(16)));
  const v2 q = v2{a0, a1} / v2{b0, b1};
  return {q[0], q[1]};
}

} // namespace

void GCTSL_CALC(double T, double P, const double *y, double c, double *S,
                double *r, double &rc) noexcept {
  using namespace reaction;
  const double p1 = y[0] * P, p2 = y[1] * P, p3 = y[2] * P;

  // The exponents keep their division: exp magnifies an argument's rounding
  // by the argument's size, up to 6 here.
  const double RT = R * T;
  const Quotients x12 = divide2(-E[0], -E[1], RT, RT);
  const Quotients x3q = divide2(-E[2], p1 * p3, RT, Keq);
  const double k1 = k0[0] * std::exp(x12.a);
  const double k2 = k0[1] * std::exp(x12.b);
  const double k3 = k0[2] * std::exp(x3q.a);

  const double phi1 = std::exp(-aMC1 * c);
  const double phi23 = std::exp(-aMC23 * c);

  // Dehydrogenation, Langmuir-Hinshelwood with a reversible driving force:
  // negative past equilibrium, never floored.  Near equilibrium r1 is a
  // small difference of large terms, so it keeps every operation as written:
  // k1 (p2 - p1 p3 / Keq) / D1^2 phi1.
  const double D1 = 1.0 + KB * p2 + KH * p3 + KD * p1;
  // Coking, inhibited by hydrogen; one square root and one division serve
  // both rates: w = phi23 / MC / D2^2.
  const double D2 = 1.0 + KHC * std::sqrt(p3);
  const Quotients q = divide2(k1 * (p2 - x3q.b), phi23 * inv_MC, D1 * D1, D2 * D2);
  const double r1 = q.a * phi1;
  const double w = q.b;

  // The floor tests are strict and a NaN pressure fails them, so NaN
  // reaches the formula rather than the floor.
  const double r2 = p2 < pmin ? pmin : k2 * std::pow(p2, nB) * w;
  const double r3 = p1 < pmin ? pmin : k3 * std::pow(p1, nD) * w;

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
