// The shortest decimal that reads back to the same double: to_chars'
// round-trip form, which every other format of ours starts from.  The sign
// of a zero is kept ("-0"): what names a case study (its digest) has always
// told 0.0 from -0.0, and a display that shows both as 0 says so itself.
#pragma once

#include <charconv>
#include <string>

namespace morvel::text {

// "inf", "-inf" and "nan" for the values without digits.
inline std::string shortest(double v) {
  char buf[32]; // the longest round-trip form is 24 characters (-2.2250738585072014e-308)
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// The same, always read back as a double rather than a whole number: a
// point where it has neither point nor exponent ("650.0", "1e-14", "-0.0";
// "inf" and "nan" as they are).
inline std::string shortest_real(double v) {
  std::string s = shortest(v);
  if (s.find_first_of(".en") == std::string::npos)
    s += ".0";
  return s;
}

} // namespace morvel::text
