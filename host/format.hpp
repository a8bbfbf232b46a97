// The ways the host shows a number, compare aside: the shortest
// decimal that reads back (text/decimal.hpp's, the one such format) with
// zero as 0 (call's outputs, the plot's data), the same in plain digits
// from 1e-5 to 1e16 for a CSV field, a %g-style number for messages and
// headings, and a figure of the outlet table.  Here zero is shown as 0
// whatever its sign: a feed of -0.0 is no flow, and "-0" would read as a
// negative one.  compare shows its states and results by text::shortest
// itself, which keeps the sign: a -0 against a 0 is a difference it reports.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "text/decimal.hpp"

namespace morvel::host::format {

// The shortest decimal that reads back to the same double, 0 for either zero.
inline std::string shortest(double v) { return v == 0 ? "0" : text::shortest(v); }

// A CSV field: the shortest decimal that reads back to the same double, in
// plain digits from 1e-5 to 1e16 (0.0003, 900, not 3e-04, 9e+02) and with
// an exponent outside; 0 for either zero; an empty field where undefined.
inline std::string csv(double v) {
  if (std::isnan(v))
    return "";
  if (v == 0)
    return "0";
  char buf[400]; // 1e16 - 1 in plain digits, and DBL_MIN's 17 digits with an exponent
  const double a = std::fabs(v);
  const auto fmt = a >= 1e-5 && a < 1e16 ? std::chars_format::fixed : std::chars_format::scientific;
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v, fmt).ptr);
}

// A number in a message or a heading: digits significant digits, %g style
// (1e-06, 900, 0.0001).
inline std::string general(double v, int digits = 6) {
  if (v == 0)
    return "0";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*g", digits, v);
  return buf;
}

// A conversion, yield or selectivity in the outlet table: n/a where
// undefined, six decimals, or three significant digits where six decimals
// would show a small figure as 0.000000.
inline std::string figure(double v) {
  if (std::isnan(v))
    return "n/a";
  if (v == 0)
    v = 0; // -0.0 as 0.000000
  char buf[32];
  std::snprintf(buf, sizeof buf, std::fabs(v) < 1e-3 && v != 0 ? "%.3e" : "%.6f", v);
  return buf;
}

} // namespace morvel::host::format
