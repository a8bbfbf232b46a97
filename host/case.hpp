// A fixed-bed case: feed, inlet, bed, output times and solver settings.
// Units: flows kmol/h, T K, P atm, mass kg, lengths m, density kg/m3, t h.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace morvel::host {

// The temperatures in which the results mean something: the range of the
// component heat-capacity correlations (above about 2290 K nitrogen's turns
// negative).
inline constexpr double T_min = 273.15, T_max = 1500.0; // K

// Tolerances that can still give an answer, and the finest worth asking.
inline constexpr double rtol_min = 1e-13, rtol_max = 1e-3;
// An absolute tolerance is a size below which a value counts as zero: at
// most a thousandth of the feed flow, a millionth of a coke content.
inline constexpr double atol_min = 1e-30;
inline constexpr double bed_atol_feed_share_max = 1e-3, time_atol_max = 1e-6;

// Coke cells along the bed.
inline constexpr int cells_max = 100000;

// The least gap between two output times, h.
inline constexpr double min_time_step = 1e-9;

struct Case {
  std::array<double, 4> feed{0.1, 3.0, 0.1, 6.8}; // butadiene, butene, H2, N2
  double T_in = 900.0;
  double P_in = 1.2;
  double mass = 2.0;           // catalyst, kg
  double area = 0.05;          // bed cross-section, m2
  double particle_diameter = 0.003; // m
  double void_fraction = 0.4;
  double bulk_density = 800.0; // kg/m3
  bool adiabatic = true;
  bool pressure_drop = true;
  std::vector<double> times{0, 1e-4, 3e-4, 1e-3, 3e-3, 0.01, 0.03, 0.1, 0.3, 1};
  int cells = 40;          // coke cells along the bed
  double bed_rtol = 1e-8;  // along the bed: flows, T, P
  double bed_atol = 1e-14; // kmol/h; scaled by T_in and P_in for T and P
  double time_rtol = 1e-6; // coke in time
  double time_atol = 1e-12; // kmol C/kg cat
};

// The case as a TOML document that read_case accepts.
std::string case_toml(const Case &c);

// Reads and checks a TOML case.  On error returns false and error names the
// key and the value at fault.
bool read_case(const std::string &text, const std::string &source, Case &out,
               std::string &error);

// The same checks on a case built in code (command-line overrides).
bool check_case(const Case &c, std::string &error);

} // namespace morvel::host
