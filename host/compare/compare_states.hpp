// The reactor states `morvel-host compare` sends both libraries: seeded
// random states over the bed's range, the states a host meets at the
// edges, and on request hostile values.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "text/decimal.hpp"

namespace morvel::host {

// One state in host units: T in K, P in atm, mole fractions y(1..4), coke c
// in kmol C/kg cat, the component count n = NIN(1) and the zero-filler's
// length m = NOUT(1).  With n above 4 the frame holds y(5..n) = 0 behind
// y(4), as a host with more components than the library knows would send.
struct State {
  double T, P;
  std::array<double, 4> y;
  double c;
  std::int64_t n, m;
};

enum class StateKind { random, edge, hostile };
const char *kind_name(StateKind k);

// The bounds of the random states.
inline constexpr double T_low = 600, T_high = 1100; // K
inline constexpr double P_low = 0.1, P_high = 10;   // atm, two decades
inline constexpr double c_high = 0.05;              // kmol C/kg cat
inline constexpr std::int64_t random_m_high = 16;   // m of the random states
inline constexpr std::int64_t edge_m_high = 320;    // the edges' m run 0..320
inline constexpr std::int64_t n_high = 6;           // the edges' n run 0..6

// The fixed states: the edges, then with hostile the hostile ones.
std::vector<State> edge_states();
std::vector<State> hostile_states();

// Random states, the same sequence for a seed on every platform: the
// generator is specified bit for bit, the conversions are our own and
// the arithmetic is IEEE's alone.
class RandomStates {
public:
  explicit RandomStates(std::uint64_t seed) : rng_(seed) {}
  State next();

private:
  double uniform(); // [0, 1)
  std::mt19937_64 rng_;
};

// All states of a run in order: count random ones, then the edges, then
// the hostile ones if asked; handed out in chunks.
class StateSource {
public:
  StateSource(std::uint64_t count, std::uint64_t seed, bool hostile);
  std::uint64_t total() const { return count_ + fixed_.size(); }
  std::uint64_t edges() const { return n_edge_; }
  std::uint64_t hostile() const { return fixed_.size() - n_edge_; }
  // Fills out with up to max states, returns how many (0 at the end).
  std::size_t fill(std::vector<State> &out, std::vector<StateKind> &kinds, std::size_t max);

private:
  std::uint64_t count_, done_ = 0;
  RandomStates random_;
  std::vector<State> fixed_;
  std::uint64_t n_edge_;
};

using text::shortest; // compare's states and values as they read back

} // namespace morvel::host
