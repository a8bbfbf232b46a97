#pragma once

#include <cstdint>

namespace morvel {

// Writes m zeros (all bits clear) from out; nothing when m <= 0.
void GISOPP_CALC(double *out, std::int64_t m) noexcept;

} // namespace morvel
