// What the case study's files share inside reactor/: the draws of a Latin
// hypercube, its strata and the walk through its points, and the small
// helpers of their refusals.  Not part of the study's interface.
#pragma once

#include "study/study.hpp"
#include "text/decimal.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace morvel::reactor::study {

namespace draws {

// The generator of the design's draws: xoshiro256** seeded through
// splitmix64 (Blackman and Vigna), identical on every system.
class Xoshiro {
public:
  explicit Xoshiro(std::uint64_t seed) {
    for (std::uint64_t &w : s_) {
      seed += 0x9e3779b97f4a7c15u;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
      w = z ^ (z >> 31);
    }
  }
  std::uint64_t next() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // Uniform in [0, 1): the top 53 bits as a fraction, exact in a double.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Uniform in 0 .. bound - 1, by rejection: no bias.
  std::uint64_t below(std::uint64_t bound) {
    const std::uint64_t limit = -bound % bound; // 2^64 mod bound
    for (;;) {
      const std::uint64_t x = next();
      if (x >= limit)
        return x % bound;
    }
  }

private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t s_[4];
};

} // namespace draws

using draws::Xoshiro;

inline std::string text_of(double v) { return text::shortest(v); }

inline Refusal refused(Refusal::Item item, std::size_t index, std::string text,
                       std::string why, std::optional<Refusal::Item> with = {},
                       std::string after = {}) {
  return Refusal{item, index, std::move(text), std::move(why), with, std::move(after)};
}

// Edge k of n strata of [a, b], the ends exact.
inline double edge(double a, double b, std::size_t k, std::size_t n) {
  if (k == 0)
    return a;
  if (k == n)
    return b;
  return a + (b - a) * static_cast<double>(k) / static_cast<double>(n);
}

// The point offset u into stratum m of n of [a, b], the far edge open
// (it belongs to the next stratum, or ends the range).
inline double in_stratum(double a, double b, std::size_t m, std::size_t n, double u) {
  const double lo = edge(a, b, m, n), hi = edge(a, b, m + 1, n);
  const double y = std::clamp(lo + (hi - lo) * u, std::min(lo, hi), std::max(lo, hi));
  return y == hi && hi != lo ? std::nextafter(hi, lo) : y;
}

// The strata of a Latin hypercube: per field the shuffle of the n strata
// and the states of the draws of the offsets inside them, every 256th.
struct Design::Strata {
  static constexpr std::size_t mark_every = 256;
  std::size_t n = 0;
  std::vector<Vary> ranges;
  std::vector<std::vector<std::uint32_t>> stratum; // [field][point]
  std::vector<std::vector<Xoshiro>> marks;         // [field][point / mark_every]

  Strata(std::size_t n, std::size_t k, std::uint64_t seed) : n(n), stratum(k), marks(k) {
    Xoshiro rng(seed);
    for (std::size_t j = 0; j < k; ++j) {
      std::vector<std::uint32_t> &s = stratum[j];
      s.resize(n);
      for (std::size_t m = 0; m < n; ++m)
        s[m] = static_cast<std::uint32_t>(m);
      // Fisher-Yates, from the top.
      for (std::size_t m = n; m > 1; --m)
        std::swap(s[m - 1], s[rng.below(m)]);
      // One draw a point for its offset: keep where each run of them starts.
      marks[j].reserve(n / mark_every + 1);
      for (std::size_t i = 0; i < n; ++i) {
        if (i % mark_every == 0)
          marks[j].push_back(rng);
        rng.next();
      }
    }
  }
  // Point i's offset inside its stratum of field j, in [0, 1).
  double offset(std::size_t i, std::size_t j) const {
    Xoshiro rng = marks[j][i / mark_every];
    for (std::size_t r = i % mark_every; r > 0; --r)
      rng.next();
    return rng.uniform();
  }
};

// Point u into stratum m of n of the range v, as latin_hypercube describes.
inline double hypercube_value(const Vary &v, std::size_t m, std::size_t n, double u) {
  double y;
  if (v.log) {
    // Evenly in the logarithm, the strata's edges then mapped back and
    // the point kept inside them.
    const double a = std::log(v.low), b = std::log(v.high);
    const double lo = m == 0 ? v.low : std::exp(edge(a, b, m, n));
    const double hi = m + 1 == n ? v.high : std::exp(edge(a, b, m + 1, n));
    y = std::clamp(std::exp(in_stratum(a, b, m, n, u)), std::min(lo, hi), std::max(lo, hi));
    if (y == hi && hi != lo)
      y = std::nextafter(hi, lo);
  } else {
    y = in_stratum(v.low, v.high, m, n, u);
  }
  return v.field->whole ? std::floor(y + 0.5) : y;
}

// The points of a Latin hypercube in order, each field's draws followed
// from its first state: the whole design in one pass, no draw repeated.
class HypercubeWalk {
public:
  explicit HypercubeWalk(const Design::Strata &s) : s_(s) {
    for (const std::vector<Xoshiro> &m : s.marks)
      rng_.push_back(m.front());
  }
  // Point i's value of field j, i taken in order from 0 for each j.
  double value(std::size_t i, std::size_t j) {
    return hypercube_value(s_.ranges[j], s_.stratum[j][i], s_.n, rng_[j].uniform());
  }

private:
  const Design::Strata &s_;
  std::vector<Xoshiro> rng_;
};

} // namespace morvel::reactor::study
