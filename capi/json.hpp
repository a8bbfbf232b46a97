// A number as the C interface's JSON writes it: one that reads back as the
// very double, NaN, Infinity and -Infinity in the words Python's json
// module reads.
#pragma once

#include <cmath>
#include <string>

#include "text/decimal.hpp"

namespace morvel::capi {

inline std::string json_number(double v) {
  if (std::isnan(v))
    return "NaN";
  if (std::isinf(v))
    return v > 0 ? "Infinity" : "-Infinity";
  return text::shortest_real(v);
}

} // namespace morvel::capi
