// The library's promises: it writes only its row's outputs, agrees bitwise
// with its model routines, leaves the floating-point environment and errno
// alone, and carries non-finite values through as IEEE arithmetic does.
#include <algorithm>
#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include "frame_gen.hpp"
#include "harness.hpp"

namespace {

using namespace morvel::test;

struct Seeded {
  std::mt19937_64 gen;
  std::int64_t pick(std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(gen);
  }
  double uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(gen);
  }
  // Ordinary states for kinetics and properties: T, P, y, c by input.
  double value(int input, int) {
    switch (input) {
    case 0: return uniform(250, 1500);
    case 1: return uniform(0.05, 20);
    case 2: return pick(0, 9) == 0 ? 0.0 : uniform(0, 1);
    default: return uniform(0, 0.05);
    }
  }
};

std::uint64_t test_seed() {
  if (const char *s = std::getenv("MORVEL_TEST_SEED"))
    return std::strtoull(s, nullptr, 0);
  return std::random_device{}();
}

TEST(Promises, RandomFramesTouchOnlyTheRowAndMatchTheModel) {
  const std::uint64_t seed = test_seed();
  SCOPED_TRACE(testing::Message() << "seed " << seed
                                  << " (rerun with MORVEL_TEST_SEED=" << seed << ")");
  Seeded src{std::mt19937_64(seed)};
  for (const Row &row : rows) {
    morvel_routine *fn = routine(row.name);
    ASSERT_NE(fn, nullptr);
    for (int trial = 0; trial < 3000; ++trial) {
      RandomFrame f = make_frame(row, src);
      const std::string broken = check_frame(row, f, fn);
      ASSERT_TRUE(broken.empty()) << broken << " (trial " << trial << ")";
    }
  }
}

TEST(Promises, FloatingPointModesAndErrnoAreLeftAlone) {
  for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    ASSERT_EQ(std::fesetround(mode), 0);
    std::fenv_t before;
    std::fegetenv(&before);
    errno = 12345;
    call_every_export_once();
    EXPECT_EQ(errno, 12345) << "rounding mode " << mode;
    EXPECT_EQ(std::fegetround(), mode);
#if defined(__GLIBC__)
    EXPECT_EQ(fegetexcept(), 0) << "exception traps changed";
#endif
    std::fesetenv(&before);
  }
  std::fesetround(FE_TONEAREST);
}

#if defined(__GLIBC__)
TEST(Promises, OrdinaryInputsRaiseNoTrappedException) {
  // With invalid, overflow and division by zero trapping, a fault on an
  // ordinary state would end the process here with SIGFPE.
  std::feclearexcept(FE_ALL_EXCEPT);
  ASSERT_NE(feenableexcept(FE_INVALID | FE_OVERFLOW | FE_DIVBYZERO), -1);
  call_every_export_once();
  Seeded src{std::mt19937_64(7)};
  for (const Row &row : rows) {
    morvel_routine *fn = routine(row.name);
    for (int trial = 0; trial < 500; ++trial) {
      RandomFrame f = make_frame(row, src);
      fn(f.XIN.data(), f.NIN.data(), f.YOUT.data(), f.NOUT.data(), f.KIN.data(),
         f.KOUT.data(), nullptr);
    }
  }
  fedisableexcept(FE_ALL_EXCEPT);
  EXPECT_EQ(fegetexcept(), 0);
}
#endif

// Hostile values: the outputs follow IEEE arithmetic and the stated rules,
// and agree bitwise with the model routine (check_frame).
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double sub = std::numeric_limits<double>::denorm_min();

struct Hostile {
  std::vector<double> values{};
  std::size_t next = 0;
  std::int64_t pick(std::int64_t lo, std::int64_t hi) {
    return lo <= 4 && 4 <= hi ? 4 : lo; // n = 4, m = 4, no gaps, in order
  }
  double value(int, int) { return values.at(next++); }
};

// What exp and pow themselves report through errno, called by the test on
// the arguments that the row's formulas give them: a range error (overflow,
// underflow to zero) with any C runtime, and with MinGW's also a NaN
// argument (EDOM).  Only these values may replace the caller's errno; the
// square root never may, and the other routines call no libm function.
std::vector<int> libm_errnos(const Row &row, double T, double P,
                             const std::array<double, 4> &y, double c) {
  std::vector<int> seen;
  volatile double sink = 0;
  auto probe = [&](double (*f)(double, double), double a, double b) {
    errno = 0;
    sink = f(a, b);
    if (errno != 0)
      seen.push_back(errno);
  };
  auto exp1 = [](double a, double) { return std::exp(a); };
  auto pow2 = [](double a, double b) { return std::pow(a, b); };
  const std::string name = row.name;
  if (name == "MORVEL_PUGCTSL") {
    for (double E : {29236.0, 32860.0, 21042.0})
      probe(exp1, -E / (8.31441 * T), 0);
    for (double alpha : {42.12, 45.53})
      probe(exp1, -(alpha * 12.011) * c, 0);
    const double p1 = y[0] * P, p2 = y[1] * P;
    if (!(p2 < 1e-20))
      probe(pow2, p2, 0.743);
    if (!(p1 < 1e-20))
      probe(pow2, p1, 0.853);
  } else if (name == "MORVEL_PUGVISC") {
    const double A[] = {151.86, 151.86, 5.39, 46.14}, B[] = {256.3, 256.3, 13.82, 90.3};
    for (int i = 0; i < 4; ++i)
      probe(pow2, 10.0, B[i] * (1.0 / T - 1.0 / A[i]));
  }
  (void)sink;
  errno = 0;
  return seen;
}

// Calls the export on T, P, y(1..4), c (as the row takes them) and returns
// its outputs in order.  errno, set to a mark before the call, must hold the
// mark after it unless libm's exp or pow had an error of its own to report.
std::vector<double> hostile_call(const Row &row, double T, double P,
                                 std::array<double, 4> y, double c) {
  Hostile h;
  for (int j = 0; j < row.n_in; ++j) {
    if (row.in[j] == In::Ignored)
      continue;
    if (row.in[j] == In::Y4 || row.in[j] == In::Yn)
      h.values.insert(h.values.end(), y.begin(), y.end());
    else
      h.values.push_back(j == 0 ? T : j == 1 ? P : c);
  }
  RandomFrame f = make_frame(row, h);
  {
    RandomFrame g = f;
    constexpr int mark = 4242;
    errno = mark;
    routine(row.name)(g.XIN.data(), g.NIN.data(), g.YOUT.data(), g.NOUT.data(),
                      g.KIN.data(), g.KOUT.data(), nullptr);
    const int after = errno;
    const std::vector<int> libm = libm_errnos(row, T, P, y, c);
    if (after != mark && std::find(libm.begin(), libm.end(), after) == libm.end())
      ADD_FAILURE() << row.name << " changed errno to " << after << " at T " << T
                    << " P " << P << " y " << y[0] << ' ' << y[1] << ' ' << y[2]
                    << ' ' << y[3] << " c " << c;
  }
  const std::string broken = check_frame(row, f, routine(row.name));
  EXPECT_TRUE(broken.empty()) << broken;
  std::vector<double> outs;
  for (int k = 0; k < row.n_out; ++k)
    for (std::int64_t i = 0; i < f.out_lens[k]; ++i)
      outs.push_back(f.YOUT[static_cast<std::size_t>(f.KOUT[k] - 1 + i)]);
  return outs;
}

const Row &row_named(const char *name) {
  for (const Row &r : rows)
    if (std::string(r.name) == name)
      return r;
  std::abort();
}

TEST(Promises, HostileValuesPropagateAsIeeeArithmetic) {
  const double values[] = {nan, inf, -inf, 0.0, -0.0, -1.0, sub, -sub, 1e308, 900};
  // Every export survives every combination of hostile T, P, c and a
  // hostile first mole fraction, and agrees with its model routine.
  for (const Row &row : rows)
    for (double T : values)
      for (double P : values)
        for (double c : values)
          for (double y1 : values)
            hostile_call(row, T, P, {y1, 0.3, 0.01, 0.5}, c);

  const Row &k = row_named("MORVEL_PUGCTSL");
  // Output order: S(1..4), r(1..3), rc.
  auto r = hostile_call(k, 900, 1, {0.01, nan, 0.01, 0.5}, 0);
  EXPECT_TRUE(std::isnan(r[5])) << "NaN p2 fails the floor test";
  r = hostile_call(k, 900, 1, {nan, 0.3, 0.01, 0.5}, 0);
  EXPECT_TRUE(std::isnan(r[4]) && std::isnan(r[6])) << "NaN p1 reaches r1 and r3";
  // p3 < 0: no square root, and no errno either (the call checks it).
  r = hostile_call(k, 900, 1, {0.01, 0.3, -0.01, 0.5}, 0);
  EXPECT_TRUE(std::isnan(r[5]) && std::isnan(r[6])) << "p3 < 0: no square root";
  EXPECT_TRUE(std::isfinite(r[4]));
  r = hostile_call(k, 900, 1, {0.01, 0.3, nan, 0.5}, 0);
  EXPECT_TRUE(std::isnan(r[5]) && std::isnan(r[6])) << "NaN p3";
  r = hostile_call(k, 900, 1, {0, 0, -0.01, 0.5}, 0);
  EXPECT_EQ(r[5], 1e-20) << "floored rates need no square root";
  EXPECT_EQ(r[6], 1e-20);
  r = hostile_call(k, 0.0, 1, {0.01, 0.3, 0.01, 0.5}, 0);
  EXPECT_EQ(r[4], 0.0) << "T = 0: exp(-inf) rate constants";
  EXPECT_EQ(r[5], 0.0);
  EXPECT_EQ(r[6], 0.0);
  r = hostile_call(k, 900, 1, {sub, sub, 0.01, 0.5}, 0);
  EXPECT_EQ(r[5], 1e-20) << "subnormal pressures are below the floor";
  EXPECT_EQ(r[6], 1e-20);
  r = hostile_call(k, 900, 1, {0.01, 0.3, 0.01, 0.5}, sub);
  EXPECT_EQ(r, hostile_call(k, 900, 1, {0.01, 0.3, 0.01, 0.5}, 0))
      << "a subnormal coke content deactivates nothing";
  r = hostile_call(k, 900, 1, {0.01, 0.3, 0.01, 0.5}, 1e10);
  EXPECT_EQ(r[4], 0.0) << "huge coke: the factors underflow to zero";
  EXPECT_EQ(r[5], 0.0);

  // Viscosity at T = 0: an infinite exponent, an infinite term.
  EXPECT_EQ(hostile_call(row_named("MORVEL_PUGVISC"), 0.0, 1, {0.2, 0.3, 0.1, 0.4}, 0)[0], inf);
  // Enthalpy at infinite T: the Cp terms of both signs meet as NaN.
  EXPECT_TRUE(std::isnan(
      hostile_call(row_named("MORVEL_PUGENTHM"), inf, 1, {0.2, 0.3, 0.1, 0.4}, 0)[0]));
  EXPECT_TRUE(std::isnan(
      hostile_call(row_named("MORVEL_PUAVMOLW"), 900, 1, {nan, 0.3, 0.1, 0.4}, 0)[0]));
}

} // namespace
