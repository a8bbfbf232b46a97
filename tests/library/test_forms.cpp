// The prescribed evaluation forms, bit for bit.  On single-component states
// the mixture sums have one non-zero term, so the order of summation cannot
// matter and every result must equal its form evaluated here with the same
// libm: any other arrangement of the same mathematics (exp(x ln 10) for the
// power of ten, a plain power sum for Cp, alpha (MC c) in the deactivation
// factor) rounds differently on some of these states.
#include <array>
#include <cmath>
#include <vector>

#include "harness.hpp"

namespace {

using namespace morvel::test;

struct State {
  double T, P;
  std::array<double, 4> y;
  double c;
  int component; // the one present, 0-based
};

// Every output of one call, in order, from a scattered frame.
std::vector<double> outputs(const char *name, const State &s) {
  std::vector<double> v;
  if (std::string(name) == "MORVEL_PUGCTSL") {
    Frame f(40, 30);
    f.in(1, 31, {s.T}).in(2, 1, {s.P}).in(3, 12, {s.y[0], s.y[1], s.y[2], s.y[3]});
    f.in(4, 40, {s.c}).out(1, 20, 4).out(2, 1, 3).out(3, 30, 1);
    f.call(routine(name));
    for (int i = 1; i <= 4; ++i)
      v.push_back(f.out_value(1, i));
    for (int i = 1; i <= 3; ++i)
      v.push_back(f.out_value(2, i));
    v.push_back(f.out_value(3));
  } else {
    Frame f(30, 6);
    f.in(1, 22, {s.T}).in(2, 2).in(3, 9, {s.y[0], s.y[1], s.y[2], s.y[3]});
    f.n(4).out(1, 6, 1);
    f.call(routine(name));
    v.push_back(f.out_value(1));
  }
  return v;
}

// Component constants and reaction constants as written, not taken from the
// library's headers.
constexpr double cp_coef[4][4] = {{11.2, 0.2723, -1.468e-4, 3.089e-8},
                                  {-2.994, 0.3523, -1.982e-4, 4.463e-8},
                                  {27.143, 0.009273, -1.38e-5, 7.645e-9},
                                  {31.15, -0.01356, 2.679e-5, -1.168e-8}};
constexpr double visc_AB[4][2] = {{151.86, 256.3}, {151.86, 256.3}, {5.39, 13.82},
                                  {46.14, 90.3}};

double cp_nested(int i, double T) {
  const double *k = cp_coef[i];
  return ((k[3] * T + k[2]) * T + k[1]) * T + k[0];
}
double yi(const State &s) { return s.y[static_cast<std::size_t>(s.component)]; }
double rate_constant(double k0, double E, double T) {
  return k0 * std::exp(-E / (8.31441 * T));
}
double phi(double alpha, double c) { return std::exp(-(alpha * 12.011) * c); }
// The coking rates share one factor phi / MC / D2^2 with 1/MC rounded at
// compile time (within 4 ulp of the rate written term by term, which the
// kinetics tests bound); here D2 = 1, no hydrogen being present.
double coking_factor(double c) { return phi(45.53, c) * (1.0 / 12.011) / (1.0 * 1.0); }

struct Form {
  const char *what;
  const char *name;
  int output;    // index into outputs()
  int component; // -1: any single component
  double (*want)(const State &);
};

const Form forms[] = {
    {"viscosity 0.001 * pow(10, B (1/T - 1/A))", "MORVEL_PUGVISC", 0, -1,
     [](const State &s) {
       const double *ab = visc_AB[s.component];
       return 0.001 * (yi(s) * std::pow(10.0, ab[1] * (1.0 / s.T - 1.0 / ab[0])));
     }},
    {"heat capacity 0.001 ((d T + c) T + b) T + a", "MORVEL_PUGHCAPMCV", 0, -1,
     [](const State &s) { return 0.001 * (yi(s) * cp_nested(s.component, s.T)); }},
    {"enthalpy (0.001 Cp) (T - 273.15)", "MORVEL_PUGENTHM", 0, -1,
     [](const State &s) {
       return (0.001 * (yi(s) * cp_nested(s.component, s.T))) * (s.T - 273.15);
     }},
    {"dehydrogenation k1 p2 / D1^2 exp(-(alpha MC) c)", "MORVEL_PUGCTSL", 4, 1,
     [](const State &s) {
       const double p2 = s.y[1] * s.P, D1 = 1 + 1.727 * p2;
       return rate_constant(5072.22, 29236, s.T) * (p2 - 0.0 * 0.0 / 0.0018) /
              (D1 * D1) * phi(42.12, s.c);
     }},
    {"coking from butene k2 p2^nB exp(-(alpha MC) c) / MC", "MORVEL_PUGCTSL", 5, 1,
     [](const State &s) {
       return rate_constant(43300, 32860, s.T) * std::pow(s.y[1] * s.P, 0.743) *
              coking_factor(s.c);
     }},
    {"coking from butadiene k3 p1^nD exp(-(alpha MC) c) / MC", "MORVEL_PUGCTSL", 6, 0,
     [](const State &s) {
       return rate_constant(141.89, 21042, s.T) * std::pow(s.y[0] * s.P, 0.853) *
              coking_factor(s.c);
     }},
};

std::vector<State> single_component_states() {
  std::vector<State> states;
  const double Ts[] = {250, 298.15, 300, 433.7, 573.15, 700, 812.5,
                       900, 977.3, 1100, 1234.5, 1500};
  const double cs[] = {0, 0.0007, 0.003, 0.005, 0.0123, 0.017, 0.031, 0.2};
  for (int i = 0; i < 4; ++i)
    for (double T : Ts)
      for (double y : {1.0, 0.37})
        for (double c : cs) {
          State s{T, y == 1.0 ? 1.0 : 2.5, {0, 0, 0, 0}, c, i};
          s.y[static_cast<std::size_t>(i)] = y;
          states.push_back(s);
        }
  return states;
}

TEST(Forms, SingleComponentResultsEqualThePrescribedFormsBitForBit) {
  const std::vector<State> states = single_component_states();
  for (const Form &form : forms) {
    int compared = 0, mismatched = 0;
    for (const State &s : states) {
      if (form.component >= 0 && s.component != form.component)
        continue;
      const double got = outputs(form.name, s)[static_cast<std::size_t>(form.output)];
      const double want = form.want(s);
      ++compared;
      if (bits(got) != bits(want) && ++mismatched <= 3)
        ADD_FAILURE() << form.what << ": T " << s.T << " P " << s.P << " y("
                      << s.component + 1 << ") " << yi(s) << " c " << s.c << ": got "
                      << testing::PrintToString(got) << ", the form gives "
                      << testing::PrintToString(want);
    }
    EXPECT_EQ(mismatched, 0) << form.what << ": " << mismatched << " of " << compared
                             << " states differ";
    EXPECT_GE(compared, 100) << form.what;
  }
}

} // namespace
