// The ways the host shows a number, compare aside: the shortest
// decimal that reads back (text/decimal.hpp's, the one such format) with
// zero as 0 (call's outputs, the plot's data), the same in plain digits
// from 1e-5 to 1e16 for a CSV field, a %g-style number for messages and
// headings, a value to the digits its error leaves standing (a derivative,
// an optimum) and a figure of the outlet table.  Here zero is shown as 0
// whatever its sign: a feed of -0.0 is no flow, and "-0" would read as a
// negative one.  compare shows its states and results by text::shortest
// itself, which keeps the sign: a -0 against a 0 is a difference it reports.
#pragma once

#include <algorithm>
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

// A value shown to the digits its error leaves standing: through the
// decimal place of the error's first digit (900.3 for an error of 0.33,
// 4.127 for one of 0.0075), at least two significant digits, at most 15,
// trailing zeros kept (they are digits the error vouches for); 0 for either
// zero, n/a where undefined.  An error that is not positive leaves 15.
inline std::string to_its_digits(double v, double err) {
  if (std::isnan(v))
    return "n/a";
  if (v == 0)
    return "0";
  int digits = 15;
  if (err > 0 && std::isfinite(err))
    digits =
        static_cast<int>(std::floor(std::log10(std::fabs(v))) - std::floor(std::log10(err))) + 1;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%#.*g", std::clamp(digits, 2, 15), v);
  std::string s = buf;
  if (s.back() == '.')
    s.pop_back();
  return s;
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
