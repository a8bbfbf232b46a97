// MORVEL_PUGCTSL and MORVEL_PUGCTHT through the loaded library.
#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "states.hpp"
#include "harness.hpp"
#include "reaction/reaction.hpp"

namespace {

using namespace morvel::test;

struct Kinetics {
  std::array<double, 4> S;
  std::array<double, 3> r;
  double rc;
};

// Scattered frame: T in the middle of XIN, P at its first element, c at its
// last; r at the start of YOUT, rc at its end, KIN and KOUT out of order.
Kinetics call_kinetics(double T, double P, std::array<double, 4> y, double c) {
  Frame f(40, 30);
  f.in(1, 31, {T}).in(2, 1, {P}).in(3, 12, {y[0], y[1], y[2], y[3]}).in(4, 40, {c});
  f.out(1, 20, 4).out(2, 1, 3).out(3, 30, 1);
  f.call(routine("MORVEL_PUGCTSL"));

  Kinetics k{};
  for (int i = 0; i < 4; ++i)
    k.S[i] = f.out_value(1, i + 1);
  for (int i = 0; i < 3; ++i)
    k.r[i] = f.out_value(2, i + 1);
  k.rc = f.out_value(3);

  // The export is a binding and nothing more: the model routine called
  // directly gives the same bits.
  Kinetics direct{};
  morvel::GCTSL_CALC(T, P, y.data(), c, direct.S.data(), direct.r.data(),
                     direct.rc);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(bits(k.S[i]), bits(direct.S[i])) << "S(" << i + 1 << ")";
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(bits(k.r[i]), bits(direct.r[i])) << "r(" << i + 1 << ")";
  EXPECT_EQ(bits(k.rc), bits(direct.rc));
  return k;
}

struct KineticsCase {
  const char *what;
  double T, P;
  std::array<double, 4> y;
  double c;
  std::array<const char *, 3> r;
  std::array<const char *, 4> S; // null: not pinned by this case
  const char *rc;
};

const KineticsCase kinetics_cases[] = {
    {"example state, coked", 900, 1, {0.01, 0.3, 0.01, 0.68}, 0.01,
     {"0.0423082", "0.0562734", "4.30681e-5"},
     {"0.0422975", "-0.0563766", "0.0423082", "1e-20"}, "0.0563165"},
    {"past equilibrium: dehydrogenation runs backwards", 850, 2,
     {0.02, 0.4, 0.02, 0.56}, 0,
     {"-0.439843", "16.2945", "0.0215428"}, {}, "16.3160"},
    {"no butene: r2 floored, r3 by its formula", 900, 1, {0.5, 0, 0.1, 0.4}, 0,
     {"-6.82310", "1e-20", "0.166563"},
     {"-6.86474", "6.82310", "-6.82310", "1e-20"}, "0.166563"},
};

TEST(Kinetics, StatesToTheirGivenDigits) {
  for (const KineticsCase &kc : kinetics_cases) {
    SCOPED_TRACE(kc.what);
    const Kinetics k = call_kinetics(kc.T, kc.P, kc.y, kc.c);
    for (int j = 0; j < 3; ++j)
      EXPECT_DIGITS(k.r[j], kc.r[j]) << "r(" << j + 1 << ")";
    for (int i = 0; i < 4; ++i) {
      if (kc.S[i]) {
        EXPECT_DIGITS(k.S[i], kc.S[i]) << "S(" << i + 1 << ")";
      }
    }
    EXPECT_DIGITS(k.rc, kc.rc);
    // The sources are the stoichiometry of the rates, whatever the state.
    EXPECT_EQ(k.S[0], k.r[0] - 0.25 * k.r[2]);
    EXPECT_EQ(k.S[1], -(k.r[0] + 0.25 * k.r[1]));
    EXPECT_EQ(k.S[2], k.r[0]);
    EXPECT_EQ(k.S[3], 1e-20);
    EXPECT_EQ(k.rc, k.r[1] + k.r[2]);
  }
}

TEST(Kinetics, RateConstantsAt900K) {
  // Pure butene: D1 = 1 + KB, D2 = 1, so r1 = k1 / (1 + KB)^2, r2 = k2 / MC.
  const Kinetics butene = call_kinetics(900, 1, {0, 1, 0, 0}, 0);
  EXPECT_DIGITS(butene.r[0] * (1 + 1.727) * (1 + 1.727), "101.9547");
  EXPECT_DIGITS(butene.r[1] * 12.011, "536.2513");
  // Pure butadiene: r3 = k3 / MC.
  const Kinetics butadiene = call_kinetics(900, 1, {1, 0, 0, 0}, 0);
  EXPECT_DIGITS(butadiene.r[2] * 12.011, "8.52554");
}

TEST(Kinetics, ReverseReactionConsumesButadieneAndHydrogen) {
  const Kinetics k = call_kinetics(850, 2, {0.02, 0.4, 0.02, 0.56}, 0);
  EXPECT_LT(k.r[0], 0);
  EXPECT_LT(k.S[0], 0); // butadiene consumed
  EXPECT_LT(k.S[2], 0); // hydrogen consumed
  EXPECT_GT(k.S[1], -k.r[1]); // butene formed by r1 beyond its coking loss
}

TEST(Kinetics, NitrogenAloneGivesOnlyTheFloors) {
  const double Ts[] = {300, 900, 1500}, Ps[] = {0.1, 1, 30}, cs[] = {0, 0.01, 5};
  for (double T : Ts)
    for (double P : Ps)
      for (double c : cs) {
        SCOPED_TRACE(testing::Message() << "T " << T << " P " << P << " c " << c);
        const Kinetics k = call_kinetics(T, P, {0, 0, 0, 1}, c);
        EXPECT_EQ(k.r[0], 0.0);
        EXPECT_EQ(k.r[1], 1e-20);
        EXPECT_EQ(k.r[2], 1e-20);
        EXPECT_EQ(k.S[0], -2.5e-21);
        EXPECT_EQ(k.S[1], -2.5e-21);
        EXPECT_EQ(k.S[2], 0.0);
        EXPECT_EQ(k.S[3], 1e-20);
        EXPECT_EQ(k.rc, 2e-20);
      }
}

// The coking rates as written, evaluated independently of the library.
double coking_rate(double k0, double E, double p, double order, double p3,
                   double T, double c) {
  const double D2 = 1 + 1.695 * std::sqrt(p3);
  return k0 * std::exp(-E / (8.31441 * T)) * std::pow(p, order) / (D2 * D2) *
         std::exp(-(45.53 * 12.011) * c) / 12.011;
}

TEST(Kinetics, FloorTestsAreStrict) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double p;
    bool floored;
  } cases[] = {
      {1e-20, false},                      // exactly the floor: formula
      {std::nextafter(1e-20, 1.0), false}, // just above
      {std::nextafter(1e-20, 0.0), true},  // just below
      {0.0, true},
      {-0.0, true},
      {-0.2, true},
  };
  const double T = 900, c = 0.003, p3 = 0.01;
  for (const Case &cs : cases) {
    SCOPED_TRACE(testing::Message() << "p = " << cs.p);
    // Butene at p, butadiene present: only r2 may floor.
    Kinetics k = call_kinetics(T, 1, {0.01, cs.p, p3, 0.5}, c);
    if (cs.floored) {
      EXPECT_EQ(k.r[1], 1e-20);
    } else {
      EXPECT_REL(k.r[1], coking_rate(43300, 32860, cs.p, 0.743, p3, T, c));
    }
    EXPECT_GT(k.r[2], 1e-10);
    // Butadiene at p, butene present: only r3 may floor.
    k = call_kinetics(T, 1, {cs.p, 0.3, p3, 0.5}, c);
    if (cs.floored) {
      EXPECT_EQ(k.r[2], 1e-20);
    } else {
      EXPECT_REL(k.r[2], coking_rate(141.89, 21042, cs.p, 0.853, p3, T, c));
    }
    EXPECT_GT(k.r[1], 1e-10);
  }
  // A NaN pressure fails the floor test and is carried through.
  Kinetics k = call_kinetics(T, 1, {0.01, nan, p3, 0.5}, c);
  EXPECT_TRUE(std::isnan(k.r[1]));
  EXPECT_TRUE(std::isnan(k.rc));
  k = call_kinetics(T, 1, {nan, 0.3, p3, 0.5}, c);
  EXPECT_TRUE(std::isnan(k.r[2]));
  EXPECT_TRUE(std::isnan(k.r[0]));
}

TEST(Kinetics, CokeDeactivatesEachReactionByItsOwnFactor) {
  const std::array<double, 4> y{0.01, 0.3, 0.01, 0.68};
  const Kinetics fresh = call_kinetics(900, 1, y, 0);
  const Kinetics coked = call_kinetics(900, 1, y, 0.001);
  EXPECT_DIGITS(coked.r[0] / fresh.r[0], "0.602961");
  EXPECT_DIGITS(coked.r[1] / fresh.r[1], "0.578764");
  EXPECT_DIGITS(coked.r[2] / fresh.r[2], "0.578764");
  // c = 0: every factor is exactly one.
  const double k1 = 5072.22 * std::exp(-29236 / (8.31441 * 900));
  const double D1 = 1 + 1.727 * 0.3 + 3.593 * 0.01 + 38.028 * 0.01;
  EXPECT_REL(fresh.r[0], k1 * (0.3 - 0.01 * 0.01 / 0.0018) / (D1 * D1));
  // Negative coke is not clipped: the factors exceed one.
  const Kinetics negative = call_kinetics(900, 1, y, -0.001);
  EXPECT_GT(negative.r[0], fresh.r[0]);
}

TEST(Kinetics, HeatsIgnoreTheInputs) {
  for (double v : {0.0, -1.0, std::numeric_limits<double>::infinity()}) {
    Frame f(9, 12);
    f.in(1, 9, {v}).in(2, 3, {v});
    f.out(1, 7, 3);
    f.call(routine("MORVEL_PUGCTHT"));
    EXPECT_EQ(bits(f.out_value(1, 1)), bits(162.33902));
    EXPECT_EQ(bits(f.out_value(1, 2)), bits(0.12552));
    EXPECT_EQ(bits(f.out_value(1, 3)), bits(-162.2135));
  }
  // Inputs left as guard NaNs change nothing either.
  Frame f(4, 3);
  f.in(1, 4).in(2, 1);
  f.out(1, 1, 3);
  f.call(routine("MORVEL_PUGCTHT"));
  EXPECT_EQ(f.out_value(1, 3), -162.2135);
}

} // namespace

namespace {

// The kinetics exactly as the formulas are written, every division where it
// stands; the library may differ from it by rounding only.
Kinetics written_formula(double T, double P, const double *y, double c,
                         std::array<double, 3> &r1_terms) {
  const double p1 = y[0] * P, p2 = y[1] * P, p3 = y[2] * P;
  const double k1 = 5072.22 * std::exp(-29236.0 / (8.31441 * T));
  const double k2 = 43300.0 * std::exp(-32860.0 / (8.31441 * T));
  const double k3 = 141.89 * std::exp(-21042.0 / (8.31441 * T));
  const double phi1 = std::exp(-(42.12 * 12.011) * c);
  const double phi23 = std::exp(-(45.53 * 12.011) * c);
  const double D1 = 1 + 1.727 * p2 + 3.593 * p3 + 38.028 * p1;
  const double r1 = k1 * (p2 - p1 * p3 / 0.0018) / (D1 * D1) * phi1;
  r1_terms = {std::fabs(k1 * p2 / (D1 * D1) * phi1),
              std::fabs(k1 * (p1 * p3 / 0.0018) / (D1 * D1) * phi1), 0};
  const double D2 = 1 + 1.695 * std::sqrt(p3);
  const double r2 = p2 < 1e-20 ? 1e-20 : k2 * std::pow(p2, 0.743) / (D2 * D2) * phi23 / 12.011;
  const double r3 = p1 < 1e-20 ? 1e-20 : k3 * std::pow(p1, 0.853) / (D2 * D2) * phi23 / 12.011;
  return {{r1 - 0.25 * r3, -(r1 + 0.25 * r2), r1, 1e-20}, {r1, r2, r3}, r2 + r3};
}

double ulp(double x) {
  x = std::fabs(x);
  return std::nextafter(x, std::numeric_limits<double>::infinity()) - x;
}

TEST(Kinetics, WithinFourUlpOfTheWrittenFormula) {
  std::vector<morvel::states::State> states = morvel::states::make_states();
  for (const KineticsCase &kc : kinetics_cases)
    states.push_back({kc.T, kc.P, kc.c, kc.y});
  double worst = 0;
  for (const auto &s : states) {
    Kinetics got{};
    morvel::GCTSL_CALC(s.T, s.P, s.y.data(), s.c, got.S.data(), got.r.data(), got.rc);
    std::array<double, 3> t{};
    const Kinetics want = written_formula(s.T, s.P, s.y.data(), s.c, t);
    // Each output against the largest term that goes into it.
    const double r1s = std::max(t[0], t[1]);
    const double r2 = std::fabs(want.r[1]), r3 = std::fabs(want.r[2]);
    const std::pair<double, double> checks[] = {
        {got.S[0] - want.S[0], std::max(r1s, 0.25 * r3)},
        {got.S[1] - want.S[1], std::max(r1s, 0.25 * r2)},
        {got.S[2] - want.S[2], r1s},
        {got.S[3] - want.S[3], 1e-20},
        {got.r[0] - want.r[0], r1s},
        {got.r[1] - want.r[1], r2},
        {got.r[2] - want.r[2], r3},
        {got.rc - want.rc, std::max(r2, r3)},
    };
    for (const auto &[diff, scale] : checks) {
      const double in_ulp = std::fabs(diff) / ulp(scale);
      worst = std::max(worst, in_ulp);
      ASSERT_LE(in_ulp, 4.0) << "T " << s.T << " P " << s.P << " c " << s.c << " y "
                             << s.y[0] << ' ' << s.y[1] << ' ' << s.y[2];
    }
  }
  std::printf("largest deviation from the written formula: %.2f ulp of the largest term\n",
              worst);
}

} // namespace
