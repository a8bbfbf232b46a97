// A number as the reactor's messages show it: six significant digits.
#pragma once

#include <cstdio>
#include <string>

namespace morvel::reactor {

inline std::string message_number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

} // namespace morvel::reactor
