#include "frame/gisopp.hpp"

#include <cstring>

namespace morvel {

void GISOPP_CALC(double *out, std::int64_t m) noexcept {
  if (m <= 0)
    return;
  // +0.0 is the all-zero bit pattern, so one bulk fill does it.
  std::memset(out, 0, static_cast<std::size_t>(m) * sizeof(double));
}

} // namespace morvel
