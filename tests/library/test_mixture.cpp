// The four mixture routines through the loaded library.
#include <array>
#include <cmath>
#include <cstdint>

#include "harness.hpp"
#include "props/mixture.hpp"

namespace {

using namespace morvel::test;

enum Prop { M, H, C, V };
const char *const prop_export[] = {"MORVEL_PUAVMOLW", "MORVEL_PUGENTHM",
                                   "MORVEL_PUGHCAPMCV", "MORVEL_PUGVISC"};

// The routine's direct model call, for bitwise comparison with the export.
double direct(Prop p, double T, const double *y, std::int64_t n) {
  double v = 0;
  switch (p) {
  case M: morvel::AVMOLW_CALC(y, n, v); break;
  case H: morvel::GENTHM_CALC(T, y, n, v); break;
  case C: morvel::GHCAPMCV_CALC(T, y, n, v); break;
  case V: morvel::GVISC_CALC(T, y, n, v); break;
  }
  return v;
}

// One call through the export.  The composition sits at position 9 of a
// 30-element XIN with guard NaNs after the values given, so a routine that
// reads past the count it was given turns NaN.  The molar mass takes its
// composition from KIN(1), the others from KIN(3) with T at KIN(1) and an
// unread KIN(2).
double call_prop(Prop p, double T, std::initializer_list<double> y,
                 std::int64_t n) {
  Frame f(30, 6);
  if (p == M) {
    f.in(1, 9, y);
  } else {
    f.in(1, 22, {T}).in(2, 2).in(3, 9, y);
  }
  f.n(n).out(1, 6, 1);
  f.call(routine(prop_export[p]));
  const double v = f.out_value(1);

  std::array<double, 8> ys{};
  std::copy(y.begin(), y.end(), ys.begin());
  EXPECT_EQ(bits(v), bits(direct(p, T, ys.data(), n))) << prop_export[p];
  return v;
}

struct MixtureCase {
  const char *what;
  double T;
  std::array<double, 4> y;
  std::array<const char *, 4> want; // M, H, C, V
};

const MixtureCase mixture_cases[] = {
    {"pure nitrogen", 300, {0, 0, 0, 1}, {"28.013", "0.78342", "0.029178", "2.2076e-5"}},
    {"equal fractions", 300, {0.25, 0.25, 0.25, 0.25},
     {"35.05725", "1.50791", "0.056161", "7.9655e-5"}},
    {"reactor gas", 900, {0.1, 0.2, 0.1, 0.6},
     {"33.6402", "47.3078", "0.075469", "2.0489e-5"}},
};

TEST(Mixture, StatesToTheirGivenDigits) {
  for (const MixtureCase &mc : mixture_cases)
    for (Prop p : {M, H, C, V}) {
      SCOPED_TRACE(testing::Message() << mc.what << ", " << prop_export[p]);
      const auto &y = mc.y;
      EXPECT_DIGITS(call_prop(p, mc.T, {y[0], y[1], y[2], y[3]}, 4), mc.want[p]);
    }
}

TEST(Mixture, ComponentConstants) {
  // Cp of hydrogen and nitrogen at 300 K, seen through the heat capacity.
  EXPECT_DIGITS(call_prop(C, 300, {0, 0, 1, 0}, 4), "0.028889");
  EXPECT_DIGITS(call_prop(C, 300, {0, 0, 0, 1}, 4), "0.029178");
  // At T = A(i) the viscosity exponent is zero: the term is exactly one.
  const double A[] = {151.86, 151.86, 5.39, 46.14};
  for (int i = 0; i < 4; ++i) {
    std::array<double, 4> y{};
    y[i] = 1;
    EXPECT_EQ(call_prop(V, A[i], {y[0], y[1], y[2], y[3]}, 4), 0.001)
        << "component " << i + 1;
  }
  // Components 1 and 2 share their viscosity pair but not their Cp.
  EXPECT_EQ(call_prop(V, 700, {1, 0, 0, 0}, 4), call_prop(V, 700, {0, 1, 0, 0}, 4));
  EXPECT_NE(call_prop(C, 700, {1, 0, 0, 0}, 4), call_prop(C, 700, {0, 1, 0, 0}, 4));
}

TEST(Mixture, EmptySumForNoComponents) {
  for (std::int64_t n : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN})
    for (double T : {200.0, 300.0}) {
      SCOPED_TRACE(testing::Message() << "n " << n << " T " << T);
      // No composition value is read: the guards stand where y would.
      EXPECT_EQ(bits(call_prop(M, T, {}, n)), bits(0.0));
      EXPECT_EQ(bits(call_prop(C, T, {}, n)), bits(0.0));
      EXPECT_EQ(bits(call_prop(V, T, {}, n)), bits(0.0));
      // 0 (T - 273.15): -0 below the reference temperature.
      EXPECT_EQ(bits(call_prop(H, T, {}, n)), bits(T < 273.15 ? -0.0 : 0.0));
    }
}

TEST(Mixture, ReadsOnlyTheFirstNComponents) {
  for (Prop p : {M, H, C, V}) {
    SCOPED_TRACE(prop_export[p]);
    // n = 2: guards follow y(2) and would turn the result NaN if read.
    const double two = call_prop(p, 650, {0.3, 0.7}, 2);
    EXPECT_TRUE(std::isfinite(two));
    EXPECT_EQ(bits(two), bits(call_prop(p, 650, {0.3, 0.7, 0, 0}, 4)));
    // n above four sums the four components the tables hold and reads
    // nothing past y(4).
    const double four = call_prop(p, 650, {0.1, 0.2, 0.3, 0.4}, 4);
    EXPECT_TRUE(std::isfinite(four));
    for (std::int64_t n : {std::int64_t{5}, std::int64_t{7}, INT64_MAX})
      EXPECT_EQ(bits(call_prop(p, 650, {0.1, 0.2, 0.3, 0.4}, n)), bits(four))
          << "n " << n;
  }
}

TEST(Mixture, LinearInTheMoleFractions) {
  for (Prop p : {M, H, C, V}) {
    const double once = call_prop(p, 812.5, {0.05, 0.3, 0.05, 0.6}, 4);
    const double twice = call_prop(p, 812.5, {0.1, 0.6, 0.1, 1.2}, 4);
    EXPECT_EQ(twice, 2 * once) << prop_export[p];
  }
}

TEST(Mixture, EnthalpyIsZeroAt273_15K) {
  for (const MixtureCase &mc : mixture_cases) {
    const auto &y = mc.y;
    EXPECT_EQ(call_prop(H, 273.15, {y[0], y[1], y[2], y[3]}, 4), 0.0) << mc.what;
  }
  // Heat capacity at T times (T - 273.15), not its integral.
  const double Cp = call_prop(C, 1000, {0.1, 0.2, 0.1, 0.6}, 4);
  EXPECT_EQ(call_prop(H, 1000, {0.1, 0.2, 0.1, 0.6}, 4), Cp * (1000 - 273.15));
}

} // namespace
