// A fixed, varied set of reactor states for the tests and the benchmarks: a grid over
// temperature, pressure and coke, compositions along a dehydrogenation
// path with zero-component states mixed in, shuffled so that branches and
// caches see realistic variety.
#pragma once

#include <algorithm>
#include <array>
#include <random>
#include <vector>

namespace morvel::states {

struct State {
  double T, P, c;
  std::array<double, 4> y;
};

inline std::vector<State> make_states() {
  std::vector<State> s;
  for (int iT = 0; iT < 16; ++iT)
    for (int iP = 0; iP < 4; ++iP)
      for (int ic = 0; ic < 4; ++ic)
        for (int ix = 0; ix < 16; ++ix) {
          const double T = 700 + 300.0 * iT / 15, P = 0.5 + 4.5 * iP / 3;
          const double c = 0.02 * ic / 3, x = 0.9 * ix / 15;
          // Butene converted by x, in nitrogen, with the feed's traces.
          const double n1 = 0.01 + 0.3 * x, n2 = 0.3 * (1 - x), n3 = 0.01 + 0.3 * x,
                       n4 = 0.68, total = n1 + n2 + n3 + n4;
          std::array<double, 4> y{n1 / total, n2 / total, n3 / total, n4 / total};
          if (ix % 8 == 3)
            y[0] = 0; // no butadiene: its coking rate floors
          if (ix % 8 == 5)
            y[2] = 0; // no hydrogen
          if (ix % 16 == 15)
            y[1] = 0; // no butene: its coking rate floors
          s.push_back({T, P, c, y});
        }
  std::shuffle(s.begin(), s.end(), std::mt19937_64(1));
  return s;
}

} // namespace morvel::states
