// Builds a random valid frame for one export from any source of choices
// (a seeded generator in the tests, the fuzzer's bytes in the fuzz target)
// and checks the guard property: XIN unchanged, YOUT changed only in the
// row's outputs, and the outputs equal to the model routine called directly.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "morvel.h"
#include "rows.hpp"

namespace morvel::test {

// A quiet NaN whose payload tells which vector and element it guards.
inline double guard_nan(std::uint64_t tag) {
  return std::bit_cast<double>(0x7ff8000000000000ull | (tag & 0x7ffffffffffffull) | 1);
}

struct RandomFrame {
  std::vector<double> XIN, YOUT;
  std::vector<std::int64_t> NIN, NOUT, KIN, KOUT;
  std::int64_t n = 0, m = 0;
  std::vector<std::vector<double>> in_values;
  std::vector<std::int64_t> out_lens;
};

// Source needs: std::int64_t pick(std::int64_t lo, std::int64_t hi) and
// double value(int input, int element) for the row's input values.
template <class Source>
RandomFrame make_frame(const Row &row, Source &src) {
  RandomFrame f;
  f.n = row.reads_n ? src.pick(-2, 6) : src.pick(-1000, 1000);
  f.m = row.reads_m ? src.pick(-2, 24) : src.pick(-1000, 1000);

  struct Block {
    int kind; // 0 input, 1 gap
    int index;
    std::int64_t len;
  };
  auto layout = [&](std::vector<Block> blocks, int gaps,
                    std::vector<std::int64_t> &starts) -> std::int64_t {
    for (int g = 0; g < gaps; ++g)
      blocks.push_back({1, g, src.pick(0, 9)});
    // Fisher-Yates with the source's choices: any order of the quantities.
    for (std::size_t i = blocks.size(); i > 1; --i)
      std::swap(blocks[i - 1], blocks[static_cast<std::size_t>(src.pick(0, static_cast<std::int64_t>(i) - 1))]);
    std::int64_t pos = 1;
    for (const Block &b : blocks) {
      if (b.kind == 0)
        starts[static_cast<std::size_t>(b.index)] = pos;
      pos += b.len;
    }
    return pos - 1 + src.pick(0, 5); // a tail nobody owns
  };

  std::vector<Block> ins, outs;
  for (int j = 0; j < row.n_in; ++j) {
    // A composition always gets four slots; those past min(n, 4) stay guards.
    const bool y = row.in[j] == In::Yn || row.in[j] == In::Y4;
    ins.push_back({0, j, y ? 4 : 1});
  }
  for (int k = 0; k < row.n_out; ++k) {
    f.out_lens.push_back(out_len(row.out[k], f.m));
    // An empty output still owns a slot so that its position lies inside.
    outs.push_back({0, k, std::max<std::int64_t>(f.out_lens.back(), 1)});
  }
  std::vector<std::int64_t> kin(static_cast<std::size_t>(row.n_in)),
      kout(static_cast<std::size_t>(row.n_out));
  const std::int64_t xin_len = std::max<std::int64_t>(layout(ins, 3, kin), 1);
  const std::int64_t yout_len = std::max<std::int64_t>(layout(outs, 3, kout), 1);

  f.XIN.resize(static_cast<std::size_t>(xin_len));
  f.YOUT.resize(static_cast<std::size_t>(yout_len));
  for (std::size_t i = 0; i < f.XIN.size(); ++i)
    f.XIN[i] = guard_nan(0x1000000ull + i);
  for (std::size_t i = 0; i < f.YOUT.size(); ++i)
    f.YOUT[i] = guard_nan(0x2000000ull + i);

  f.in_values.resize(static_cast<std::size_t>(row.n_in));
  for (int j = 0; j < row.n_in; ++j) {
    const int len = row.in[j] == In::Ignored ? 0 : in_len(row.in[j], f.n);
    for (int i = 0; i < len; ++i) {
      const double v = src.value(j, i);
      f.in_values[static_cast<std::size_t>(j)].push_back(v);
      f.XIN[static_cast<std::size_t>(kin[static_cast<std::size_t>(j)] - 1 + i)] = v;
    }
  }

  // Lists longer than the entries read, the rest filled with junk that
  // would fault as a position.
  auto list = [&](const std::vector<std::int64_t> &head) {
    std::vector<std::int64_t> l(head);
    const std::int64_t extra = src.pick(0, 4);
    for (std::int64_t i = 0; i < extra; ++i)
      l.push_back(src.pick(INT64_MIN / 2, INT64_MAX / 2));
    return l;
  };
  f.NIN = list({f.n});
  f.NOUT = list({f.m});
  f.KIN = list(kin);
  f.KOUT = list(kout);
  return f;
}

// Calls fn on the frame and returns an empty string when the guard
// property holds, else what broke it.
inline std::string check_frame(const Row &row, RandomFrame &f, morvel_routine *fn) {
  const std::vector<double> xin0 = f.XIN, yout0 = f.YOUT;
  fn(f.XIN.data(), f.NIN.data(), f.YOUT.data(), f.NOUT.data(), f.KIN.data(),
     f.KOUT.data(), nullptr);

  for (std::size_t i = 0; i < f.XIN.size(); ++i)
    if (std::bit_cast<std::uint64_t>(f.XIN[i]) != std::bit_cast<std::uint64_t>(xin0[i]))
      return std::string(row.name) + ": XIN(" + std::to_string(i + 1) + ") changed";

  // The direct call on compact copies: inputs padded with zeros rather than
  // guards, so an export that reads past its quantities cannot agree.
  std::vector<std::vector<double>> in(5), out(3);
  const double *in_p[5] = {};
  double *out_p[3] = {};
  for (int j = 0; j < row.n_in; ++j) {
    in[j] = f.in_values[static_cast<std::size_t>(j)];
    in[j].resize(8, 0.0);
    in_p[j] = in[j].data();
  }
  for (int k = 0; k < row.n_out; ++k) {
    out[k].assign(static_cast<std::size_t>(std::max<std::int64_t>(f.out_lens[k], 1)), 0.0);
    out_p[k] = out[k].data();
  }
  row.direct(in_p, f.n, f.m, out_p);

  std::vector<int> owner(f.YOUT.size(), -1);
  for (int k = 0; k < row.n_out; ++k)
    for (std::int64_t i = 0; i < f.out_lens[k]; ++i)
      owner[static_cast<std::size_t>(f.KOUT[k] - 1 + i)] = k;
  for (std::size_t q = 0; q < f.YOUT.size(); ++q) {
    const std::uint64_t got = std::bit_cast<std::uint64_t>(f.YOUT[q]);
    const int k = owner[q];
    if (k < 0) {
      if (got != std::bit_cast<std::uint64_t>(yout0[q]))
        return std::string(row.name) + ": YOUT(" + std::to_string(q + 1) +
               ") written outside the outputs";
      continue;
    }
    const std::size_t i = q - static_cast<std::size_t>(f.KOUT[k] - 1);
    if (got != std::bit_cast<std::uint64_t>(out[k][i]))
      return std::string(row.name) + ": output " + std::to_string(k + 1) +
             " element " + std::to_string(i + 1) + " differs from the model routine";
  }
  return {};
}

} // namespace morvel::test
