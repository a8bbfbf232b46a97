// The frame this project's hosts build for one state: where T, P, y(1..4)
// and c sit in XIN, and where the kinetics' outputs land in YOUT.  The
// reactor's gas and `morvel-host call` both use it.
#pragma once

#include <cstdint>

namespace morvel::loader::frame {

// 1-based positions in XIN.
inline constexpr std::int64_t T = 1, P = 2, y = 3, c = 7;
inline constexpr std::int64_t xin_size = 7;

// 1-based positions in YOUT of the kinetics' S(1..4), r(1..3) and rc: the
// outputs laid end to end.
inline constexpr std::int64_t S = 1, r = 5, rc = 8;
inline constexpr std::int64_t yout_size = 8;

} // namespace morvel::loader::frame
