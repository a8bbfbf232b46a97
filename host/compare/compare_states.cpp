#include "host/compare/compare_states.hpp"

#include <charconv>
#include <limits>

namespace morvel::host {

namespace {

// The kinetics example: the state a host starts from.
constexpr State reference{900, 1, {0.01, 0.3, 0.01, 0.68}, 0.01, 4, 4};

} // namespace

const char *kind_name(StateKind k) {
  switch (k) {
  case StateKind::random: return "random";
  case StateKind::edge: return "edge";
  case StateKind::hostile: return "hostile";
  }
  return "?";
}

double RandomStates::uniform() {
  return static_cast<double>(rng_() >> 11) * 0x1p-53;
}

State RandomStates::next() {
  State s = reference;
  s.T = T_low + (T_high - T_low) * uniform();
  // Each decade of pressure equally often, uniform within it.  Only
  // IEEE arithmetic here, no libm: a seed gives the same states on every
  // platform.
  const double decade = uniform() < 0.5 ? P_low : 10 * P_low;
  s.P = decade * (1 + 9 * uniform());
  // Which components are present: any of the 15 non-empty sets, a quarter
  // of them pure; the present ones' weights cubed, for trace amounts.
  const unsigned present = 1 + static_cast<unsigned>(15 * uniform());
  double sum = 0;
  for (int i = 0; i < 4; ++i) {
    const double w = 1 - uniform(); // (0, 1]: never all zero
    s.y[i] = (present >> i & 1u) ? w * w * w : 0.0;
    sum += s.y[i];
  }
  for (double &v : s.y)
    v /= sum;
  s.c = c_high * uniform();
  s.m = static_cast<std::int64_t>(rng_() % (random_m_high + 1));
  return s;
}

std::vector<State> edge_states() {
  std::vector<State> out;
  // Each component alone and each absent (the rest in equal shares), and
  // nothing at all, at the corners of the T, P and coke range.
  for (double T : {T_low, T_high})
    for (double P : {P_low, P_high})
      for (double c : {0.0, c_high}) {
        State s = reference;
        s.T = T, s.P = P, s.c = c;
        for (int i = 0; i < 4; ++i) {
          s.y = {0, 0, 0, 0};
          s.y[i] = 1;
          out.push_back(s);
          s.y = {1.0 / 3, 1.0 / 3, 1.0 / 3, 1.0 / 3};
          s.y[i] = 0;
          out.push_back(s);
        }
        s.y = {0, 0, 0, 0};
        out.push_back(s);
      }
  // Every component count the mixture routines may be handed.
  for (double T : {T_low, T_high})
    for (const auto &y : {reference.y, std::array<double, 4>{0.25, 0.25, 0.25, 0.25}})
      for (std::int64_t n = 0; n <= n_high; ++n) {
        State s = reference;
        s.T = T, s.y = y, s.n = n;
        out.push_back(s);
      }
  // Every length of the zero-filler up to a few hundred.
  for (std::int64_t m = 0; m <= edge_m_high; ++m) {
    State s = reference;
    s.m = m;
    out.push_back(s);
  }
  return out;
}

std::vector<State> hostile_states() {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double values[] = {nan, -nan, inf, -inf, 0.0, -0.0,
                               std::numeric_limits<double>::denorm_min(),
                               -std::numeric_limits<double>::denorm_min(),
                               0x0.fffffffffffffp-1022, // the largest subnormal
                               -std::numeric_limits<double>::min(),
                               std::numeric_limits<double>::max(), -1.0, -900.0};
  std::vector<State> out;
  // Each value in each input of the reference state, the rest unchanged.
  for (double v : values)
    for (int q = 0; q < 7; ++q) {
      State s = reference;
      double *slot[7] = {&s.T, &s.P, &s.y[0], &s.y[1], &s.y[2], &s.y[3], &s.c};
      *slot[q] = v;
      out.push_back(s);
    }
  State s = reference;
  s.T = s.P = s.c = nan, s.y = {nan, nan, nan, nan};
  out.push_back(s);
  s = reference;
  for (double &v : s.y)
    v = -v;
  out.push_back(s);
  // Sizes the frame allows but no host means: the routines take n <= 0 as
  // the empty mixture and m <= 0 as nothing to fill.
  for (std::int64_t n :
       {std::int64_t{-1}, std::int64_t{-2}, std::numeric_limits<std::int64_t>::min()}) {
    s = reference;
    s.n = n;
    out.push_back(s);
  }
  for (std::int64_t m : {std::int64_t{-1}, std::int64_t{-1000000}}) {
    s = reference;
    s.m = m;
    out.push_back(s);
  }
  return out;
}

StateSource::StateSource(std::uint64_t count, std::uint64_t seed, bool hostile)
    : count_(count), random_(seed), fixed_(edge_states()), n_edge_(fixed_.size()) {
  if (hostile) {
    const std::vector<State> h = hostile_states();
    fixed_.insert(fixed_.end(), h.begin(), h.end());
  }
}

std::size_t StateSource::fill(std::vector<State> &out, std::vector<StateKind> &kinds,
                              std::size_t max) {
  out.clear();
  kinds.clear();
  while (out.size() < max && done_ < total()) {
    if (done_ < count_) {
      out.push_back(random_.next());
      kinds.push_back(StateKind::random);
    } else {
      const std::uint64_t i = done_ - count_;
      out.push_back(fixed_[i]);
      kinds.push_back(i < n_edge_ ? StateKind::edge : StateKind::hostile);
    }
    ++done_;
  }
  return out.size();
}

} // namespace morvel::host
