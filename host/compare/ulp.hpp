// How far apart two results of the same routine are: in units in the last
// place, counting every double between them, and relative to the larger.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace morvel::host {

inline std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// A NaN against a number: farther apart than any two numbers.
inline constexpr std::uint64_t nan_against_number = std::numeric_limits<std::uint64_t>::max();

// Whether a difference of ulp is within the tolerance: a NaN against a
// number never is, whatever the tolerance.
inline bool within(std::uint64_t ulp, std::uint64_t tolerance) {
  return ulp != nan_against_number && ulp <= tolerance;
}

// The doubles on one line, in order: -inf ... -0, +0 ... +inf.  The two
// zeros are neighbours one step apart, so that 0 ulp means the same bits.
inline std::int64_t ordered(double x) {
  const std::uint64_t b = bits(x);
  const auto magnitude = static_cast<std::int64_t>(b & 0x7fffffffffffffffu);
  return (b >> 63) ? -1 - magnitude : magnitude;
}

// The number of steps from a to b on that line.  Any NaN equals any NaN;
// a NaN against a number is nan_against_number.  Infinities of one sign
// are the same bits, hence 0.
inline std::uint64_t ulp_distance(double a, double b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb)
    return na && nb ? 0 : nan_against_number;
  const std::int64_t oa = ordered(a), ob = ordered(b);
  // The line spans fewer than 2^64 steps: the unsigned difference is exact.
  return oa >= ob ? static_cast<std::uint64_t>(oa) - static_cast<std::uint64_t>(ob)
                  : static_cast<std::uint64_t>(ob) - static_cast<std::uint64_t>(oa);
}

// |a - b| / max(|a|, |b|), scaled first so that it cannot overflow: 0 for
// the same value (either zero, any NaN against any NaN), 2 at most between
// finite numbers, infinite against an infinity of the other sign or a
// number, NaN for a NaN against a number.
inline double relative_difference(double a, double b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb)
    return na && nb ? 0.0 : std::numeric_limits<double>::quiet_NaN();
  if (a == b)
    return 0.0;
  const double m = std::fmax(std::fabs(a), std::fabs(b));
  if (std::isinf(m))
    return std::numeric_limits<double>::infinity();
  return std::fabs(a / m - b / m);
}

} // namespace morvel::host
