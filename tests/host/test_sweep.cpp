// The case-study core: the grid, the Latin hypercube's strata, the slices
// of the case list, and cases run on threads against the same cases run
// one by one, through the library loaded by file name.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "host/sha256.hpp"
#include "reactor/study.hpp"

namespace {

using namespace morvel::reactor;
using namespace morvel::reactor::study;

using morvel::test::exports;

Vary vary(const std::string &text) {
  Vary v;
  std::string error;
  EXPECT_TRUE(parse_vary(text, v, error)) << error;
  return v;
}

std::string refusal(const std::string &text) {
  Vary v;
  std::string error;
  EXPECT_FALSE(parse_vary(text, v, error)) << text;
  return error;
}

TEST(Study, GridHasBothEndsExactlyAndTheLastFieldFastest) {
  Design d;
  std::string error;
  ASSERT_TRUE(grid({vary("inlet.T=800:900:3"), vary("bed.mass=1e-3:10:5:log"),
                    vary("solver.cells=10,40")},
                   d, error))
      << error;
  ASSERT_EQ(d.count, 3u * 5 * 2);
  ASSERT_EQ(d.fields.size(), 3u);
  EXPECT_EQ(d.point(0)[0], 800);
  EXPECT_EQ(d.point(0)[1], 1e-3);
  EXPECT_EQ(d.point(1)[2], 40);
  EXPECT_EQ(d.point(2)[1], d.point(3)[1]);
  EXPECT_EQ(d.point(8)[1], 10); // the log range's far end, exactly
  EXPECT_EQ(d.point(29)[0], 900);
  EXPECT_EQ(d.point(10)[0], 850);
  // Evenly in the logarithm: a decade a step.
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_NEAR(std::log10(d.point(2 * i)[1]), -3.0 + static_cast<double>(i), 1e-12);
}

TEST(Study, RefusalsNameTheOptionAndTheFault) {
  const struct {
    const char *text, *message;
  } cases[] = {
      {"bed.energy=1,2", "'bed.energy' is not a numeric case field; the fields are feed.butadiene"},
      {"T=800:900:3", "'T' is not a numeric case field"},
      {"inlet.T", "give the values as inlet.T=A:B:N"},
      {"inlet.T=800:900", "a range is A:B:N or A:B:N:log"},
      {"inlet.T=800:900:1", "the count N = '1' must be a whole number from 2"},
      {"inlet.T=800:900:2.5", "the count N = '2.5'"},
      {"inlet.T=800:x:3", "'x' is not a finite number"},
      {"inlet.T=800,,900", "'' is not a finite number"},
      {"inlet.T=nan,900", "'nan' is not a finite number"},
      {"bed.mass=0:1:3:log", "a :log range needs both ends above zero"},
      {"inlet.T=800:900:3:ln", "A:B:N:log"},
      {"solver.cells=10:21:3", "solver.cells takes whole numbers, and this gives 15.5; choose"},
      {"bed.mass=1:2:3:4", "a range is A:B:N or A:B:N:log"},
      {"solver.cells=10,20.5", "solver.cells takes whole numbers, and this gives 20.5"},
      {"solver.cells=10:1000:3:log", "takes whole numbers, and this gives 100.0000000"},
  };
  for (const auto &c : cases)
    EXPECT_NE(refusal(c.text).find(c.message), std::string::npos)
        << c.text << ": " << refusal(c.text);
  // Whole steps are whole.
  EXPECT_EQ(vary("solver.cells=10:30:3").count, 3u);
}

TEST(Study, OutOfRangeValuesAreRefusedBeforeAnythingRuns) {
  Design d;
  std::string error;
  ASSERT_TRUE(grid({vary("inlet.T=1000:2000:3"), vary("bed.mass=1,2")}, d, error));
  EXPECT_FALSE(check_design(Case{}, d, error));
  EXPECT_EQ(error, "--vary inlet.T=1000:2000:3: inlet.T = 2000.0: must lie between 273.15 "
                   "and 1500.0 K, the range of the heat-capacity correlations")
      << error;
  // A fault of the combination (the flows' tolerance against the feed).
  ASSERT_TRUE(grid({vary("feed.butene=0,1e-14"), vary("feed.butadiene=0"),
                    vary("feed.hydrogen=0"), vary("feed.nitrogen=0,1")},
                   d, error));
  EXPECT_FALSE(check_design(Case{}, d, error));
  EXPECT_EQ(error.rfind("--vary feed.butene=0,1e-14: feed", 0), std::string::npos) << error;
  EXPECT_NE(error.find("feed = 0.0: the flows must sum to a positive flow"), std::string::npos)
      << error;
  EXPECT_EQ(error.rfind("case 1 (feed.butene = 0, ", 0), 0u) << error;
}

// Edge k of n strata, as the design documents it.
double edge(double a, double b, std::size_t k, std::size_t n) {
  return k == 0 ? a : k == n ? b : a + (b - a) * static_cast<double>(k) / static_cast<double>(n);
}

TEST(Study, EachStratumOfTheLatinHypercubeHoldsExactlyOnePoint) {
  for (std::size_t n : {1u, 2u, 7u, 1000u}) {
    Design d;
    std::string error;
    ASSERT_TRUE(latin_hypercube({vary("inlet.T=800:950:2"), vary("bed.mass=0.01:100:2:log"),
                                 vary("feed.nitrogen=20:0:2")},
                                n, 42, d, error))
        << error;
    ASSERT_EQ(d.count, n);
    for (std::size_t j = 0; j < 3; ++j) {
      const double a[] = {800, std::log(0.01), 20}, b[] = {950, std::log(100.0), 0};
      std::vector<int> held(n, 0);
      for (std::size_t i = 0; i < n; ++i) {
        const double x = d.point(i)[j];
        for (std::size_t k = 0; k < n; ++k) {
          double lo = edge(a[j], b[j], k, n), hi = edge(a[j], b[j], k + 1, n);
          if (j == 1) {
            lo = k == 0 ? 0.01 : std::exp(lo);
            hi = k + 1 == n ? 100.0 : std::exp(hi);
          }
          if (std::min(lo, hi) <= x && x < std::max(lo, hi))
            ++held[k];
        }
      }
      for (std::size_t k = 0; k < n; ++k)
        EXPECT_EQ(held[k], 1) << "field " << j << ", stratum " << k << " of " << n;
    }
  }
}

TEST(Study, TheDesignFollowsItsSeedOnly) {
  const std::vector<double> a = unit_hypercube(50, 3, 7), b = unit_hypercube(50, 3, 7),
                            c = unit_hypercube(50, 3, 8);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // The first points of seed 7, as test_sweep_cli.py's Python rendering of
  // splitmix64, xoshiro256**, the rejection draw, the shuffle and the
  // conversion computes them: the same on every system and standard
  // library.
  const std::vector<double> first = unit_hypercube(4, 2, 7);
  const double expected[] = {0.49527443125373377, 0.885341899634596,  0.24771506970826707,
                             0.6829645517614035,  0.968193484686283,  0.48474139967890073,
                             0.5151880198732041,  0.22021269044735134};
  for (std::size_t i = 0; i < 8; ++i)
    EXPECT_EQ(first[i], expected[i]) << i;
}

TEST(Study, TheSlicesTogetherAreTheListOnce) {
  std::vector<std::size_t> all;
  for (std::size_t k = 1; k <= 4; ++k) {
    const std::vector<std::size_t> s = shard(10, k, 4);
    EXPECT_EQ(s.front(), k - 1);
    all.insert(all.end(), s.begin(), s.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<std::size_t> expected(10);
  for (std::size_t i = 0; i < 10; ++i)
    expected[i] = i;
  EXPECT_EQ(all, expected);
  EXPECT_TRUE(shard(2, 3, 3).empty());
  std::size_t k, n;
  std::string error;
  EXPECT_TRUE(parse_shard("2/3", k, n, error));
  EXPECT_EQ(k, 2u);
  EXPECT_EQ(n, 3u);
  for (const char *bad : {"0/3", "4/3", "1", "a/2", "1/0", "1.5/3", "/"})
    EXPECT_FALSE(parse_shard(bad, k, n, error)) << bad;
}

TEST(Study, AddedTimesKeepTheListInOrder) {
  Case c;
  c.times = {0, 0.1, 1};
  add_times(c, std::vector<double>{0.5, 1, 2, 0.05});
  EXPECT_EQ(c.times, (std::vector<double>{0, 0.05, 0.1, 0.5, 1, 2}));
}

// Cases on threads give, bitwise, what each gives alone; a stop and a
// failure are told apart.
TEST(Study, CasesOnThreadsAreTheCasesAlone) {
  Case base;
  base.times = {0, 0.01};
  base.cells = 8;
  Design d;
  std::string error;
  // 0.01 atm: the pressure floor stops the gas in the bed.
  ASSERT_TRUE(grid({vary("inlet.T=850:950:3"), vary("inlet.P=1.2,0.01")}, d, error));
  std::vector<std::size_t> todo(d.count);
  for (std::size_t i = 0; i < d.count; ++i)
    todo[i] = i;
  std::atomic<bool> stop{false};
  std::vector<Outcome> seen;
  std::set<std::size_t> indices;
  int waited = 0;
  const std::size_t ran = run(
      base, d, todo, exports(), 4, stop,
      [&](Outcome &&o) {
        indices.insert(o.index);
        seen.push_back(std::move(o));
      },
      [&] { ++waited; }, std::chrono::milliseconds(1));
  EXPECT_EQ(ran, d.count);
  ASSERT_EQ(seen.size(), d.count);
  EXPECT_EQ(indices.size(), d.count);
  for (const Outcome &o : seen) {
    const Outcome alone = run_one(case_at(base, d, o.index), exports(), o.index);
    ASSERT_EQ(o.status, alone.status) << o.index;
    EXPECT_EQ(o.reason, alone.reason);
    EXPECT_EQ(o.status, o.index % 2 ? Status::stopped : Status::ok) << o.reason;
    ASSERT_EQ(o.result.snapshots.size(), alone.result.snapshots.size());
    EXPECT_EQ(o.result.calls, alone.result.calls);
    for (std::size_t k = 0; k < o.result.snapshots.size(); ++k) {
      const Snapshot &a = o.result.snapshots[k], &b = alone.result.snapshots[k];
      EXPECT_TRUE(a.profile.empty());
      EXPECT_EQ(a.outlet.F, b.outlet.F);
      EXPECT_EQ(a.outlet.T, b.outlet.T);
      EXPECT_EQ(a.outlet.P, b.outlet.P);
      EXPECT_EQ(a.coke_mean, b.coke_mean);
      EXPECT_EQ(a.coke_max, b.coke_max);
      EXPECT_EQ(a.H_out, b.H_out);
    }
  }
  // A stop before the start runs nothing.
  stop = true;
  EXPECT_EQ(run(base, d, todo, exports(), 4, stop, [](Outcome &&) {}), 0u);
}

TEST(Study, DigestIsFnv1a) {
  EXPECT_EQ(digest(""), "cbf29ce484222325");
  EXPECT_EQ(digest("a"), "af63dc4c8601ec8c");
}

// What names a library beside a sweep's rows: FIPS 180-4's examples, and
// a text fed in uneven pieces across the 64-byte blocks and the padding's
// edge (55 and 56 bytes).
TEST(Sweep, Sha256IsFips180) {
  const auto sha = [](std::string_view text, std::size_t piece) {
    morvel::host::Sha256 h;
    for (std::size_t at = 0; at < text.size(); at += piece)
      h.add(text.substr(at, piece));
    return h.hex();
  };
  const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string million(1000000, 'a');
  for (std::size_t piece : {1, 7, 64, 1000}) {
    EXPECT_EQ(sha("", piece), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha("abc", piece),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha(two_blocks, piece),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha(million, piece),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(sha(std::string(55, 'x'), piece),
              "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072");
    EXPECT_EQ(sha(std::string(56, 'x'), piece),
              "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e");
  }
}

} // namespace
