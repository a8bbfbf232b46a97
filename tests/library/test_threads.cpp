// Sixteen threads, each with its own vectors, call every export on
// distinct inputs; every result must be bitwise what one thread gets.
#include <bit>
#include <cstdint>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "rows.hpp"

namespace {

using namespace morvel::test;

constexpr int n_threads = 16;
constexpr int n_calls = 100000;

// FNV-1a over the bits of every output: equal digests mean equal results.
struct Digest {
  std::uint64_t h = 0xcbf29ce484222325ull;
  void add(double v) {
    std::uint64_t b = std::bit_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i, b >>= 8)
      h = (h ^ (b & 0xff)) * 0x100000001b3ull;
  }
};

// Thread t's i-th state: distinct across threads and calls.
struct Inputs {
  double T, P, y[4], c;
};
Inputs state(int t, int i) {
  const double u = (i % 1000) / 1000.0, v = (i / 1000) / 100.0;
  const double y2 = 0.05 + 0.6 * u, y1 = 0.3 * v * (1 - u);
  return {700 + 300 * u + 0.01 * t, 0.5 + 4.5 * v, {y1, y2, 0.02 + 0.1 * u, 1 - y1 - y2},
          0.02 * v + 1e-6 * t};
}

// Every export n_calls times on thread t's states, through the frame a
// host would lay out: T, P, y(1..4), c in XIN; all outputs in YOUT.
std::uint64_t run(const std::vector<morvel_routine *> &fns, int t) {
  Digest d;
  std::vector<double> xin(16), yout(24);
  const std::int64_t nin[2] = {4, -7}, nout[2] = {3, -7};
  const std::int64_t kin[5] = {9, 2, 4, 15, 1}, kout[3] = {10, 3, 20};
  const std::int64_t kin_y1[1] = {4};
  for (int i = 0; i < n_calls; ++i) {
    const Inputs s = state(t, i);
    xin[8] = s.T;
    xin[1] = s.P;
    for (int j = 0; j < 4; ++j)
      xin[3 + j] = s.y[j];
    xin[14] = s.c;
    for (std::size_t r = 0; r < fns.size(); ++r) {
      const bool molw = std::string(rows[r].name) == "MORVEL_PUAVMOLW";
      fns[r](xin.data(), nin, yout.data(), nout, molw ? kin_y1 : kin, kout, nullptr);
      for (double v : yout)
        d.add(v);
    }
  }
  return d.h;
}

TEST(Threads, ConcurrentCallsMatchOneThreadBitwise) {
  std::vector<morvel_routine *> fns;
  for (const Row &r : rows) {
    fns.push_back(routine(r.name));
    ASSERT_NE(fns.back(), nullptr);
  }
  std::vector<std::uint64_t> alone(n_threads), together(n_threads);
  for (int t = 0; t < n_threads; ++t)
    alone[t] = run(fns, t);
  std::vector<std::thread> pool;
  for (int t = 0; t < n_threads; ++t)
    pool.emplace_back([&, t] { together[t] = run(fns, t); });
  for (std::thread &th : pool)
    th.join();
  for (int t = 0; t < n_threads; ++t)
    EXPECT_EQ(together[t], alone[t]) << "thread " << t;
}

} // namespace
