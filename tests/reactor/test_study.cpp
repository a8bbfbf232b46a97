// The case study's core: the grid, the Latin hypercube's strata, the
// checks of a design, the refusals of a request, the slices of the case
// list, and cases run on threads against the same cases run one by one,
// through the library loaded by file name.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "study/study.hpp"
#include "text/decimal.hpp"

namespace {

using namespace morvel::reactor;
using namespace morvel::reactor::study;

using morvel::test::exports;

Vary vary(const std::string &text) {
  Vary v;
  Refusal r;
  EXPECT_TRUE(parse_vary(text, v, r)) << r.why;
  return v;
}

// A grid's refusal of its one FIELD=VALUES, by the parse or by the grid.
std::string refusal(const std::string &text) {
  Vary v;
  Refusal r;
  Design d;
  if (parse_vary(text, v, r)) {
    EXPECT_FALSE(grid({v}, d, r)) << text;
  }
  return r.why;
}

// A request of these options, an empty text standing for an absent one.
Request request(std::vector<std::string> vary, std::string sample = "", std::string seed = "",
                std::string at = "") {
  Request q;
  q.vary = std::move(vary);
  q.has_sample = !sample.empty();
  q.has_seed = !seed.empty();
  q.has_at = !at.empty();
  q.sample = std::move(sample);
  q.seed = std::move(seed);
  q.at = std::move(at);
  return q;
}

// A request's refusal.
Refusal refusal_of(Request q, Case base = Case{}) {
  Study s;
  Refusal r;
  EXPECT_FALSE(prepare(q, base, s, r)) << r.why;
  return r;
}

TEST(Study, GridHasBothEndsExactlyAndTheLastFieldFastest) {
  Design d;
  Refusal error;
  ASSERT_TRUE(grid({vary("inlet.T=800:900:3"), vary("bed.mass=1e-3:10:5:log"),
                    vary("solver.cells=10,40")},
                   d, error))
      << error.why;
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
      // Neither end of a :log range may be zero or below, whichever it is.
      {"bed.mass=-1:10:3:log", "a :log range needs both ends above zero"},
      {"bed.mass=1:-10:3:log", "a :log range needs both ends above zero"},
      {"bed.mass=-1:-10:3:log", "a :log range needs both ends above zero"},
      {"bed.mass=1:0:3:log", "a :log range needs both ends above zero"},
  };
  for (const auto &c : cases)
    EXPECT_NE(refusal(c.text).find(c.message), std::string::npos)
        << c.text << ": " << refusal(c.text);
  // Whole steps are whole.
  EXPECT_EQ(vary("solver.cells=10:30:3").count, 3u);
}

TEST(Study, OutOfRangeValuesAreRefusedBeforeAnythingRuns) {
  Design d;
  Refusal error;
  ASSERT_TRUE(grid({vary("inlet.T=1000:2000:3"), vary("bed.mass=1,2")}, d, error));
  EXPECT_FALSE(check_design(Case{}, d, error));
  EXPECT_EQ(error.item, Refusal::Item::vary);
  EXPECT_EQ(error.text, "inlet.T=1000:2000:3");
  EXPECT_EQ(error.why, "inlet.T = 2000.0: must lie between 273.15 "
                       "and 1500.0 K, the range of the heat-capacity correlations");
  // A fault of the combination (the feed's sum): the case is named.
  ASSERT_TRUE(grid({vary("feed.butene=0,1e-14"), vary("feed.butadiene=0"),
                    vary("feed.hydrogen=0"), vary("feed.nitrogen=0,1")},
                   d, error));
  EXPECT_FALSE(check_design(Case{}, d, error));
  EXPECT_EQ(error.item, Refusal::Item::design_case);
  EXPECT_EQ(error.index, 0u);
  EXPECT_EQ(error.text, "feed.butene = 0, feed.butadiene = 0, feed.hydrogen = 0, "
                        "feed.nitrogen = 0");
  EXPECT_EQ(error.why, "feed = 0.0: the flows must sum to a positive flow");
}

// Edge k of n strata, as the design documents it.
double edge(double a, double b, std::size_t k, std::size_t n) {
  return k == 0 ? a : k == n ? b : a + (b - a) * static_cast<double>(k) / static_cast<double>(n);
}

TEST(Study, EachStratumOfTheLatinHypercubeHoldsExactlyOnePoint) {
  for (std::size_t n : {1u, 2u, 7u, 1000u}) {
    Design d;
    Refusal error;
    ASSERT_TRUE(latin_hypercube({vary("inlet.T=800:950:2"), vary("bed.mass=0.01:100:2:log"),
                                 vary("feed.nitrogen=20:0:2")},
                                n, 42, d, error))
        << error.why;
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
    const Slice s = shard(10, k, 4);
    EXPECT_EQ(s[0], k - 1);
    for (std::size_t i : s) {
      EXPECT_TRUE(s.contains(i));
      all.push_back(i);
    }
  }
  std::sort(all.begin(), all.end());
  std::vector<std::size_t> expected(10);
  for (std::size_t i = 0; i < 10; ++i)
    expected[i] = i;
  EXPECT_EQ(all, expected);
  EXPECT_TRUE(shard(2, 3, 3).empty());
  EXPECT_EQ(shard(10, 2, 4).size(), 3u);
  EXPECT_FALSE(shard(10, 2, 4).contains(2));
  std::size_t k, n;
  Refusal error;
  EXPECT_TRUE(parse_shard("2/3", k, n, error));
  EXPECT_EQ(k, 2u);
  EXPECT_EQ(n, 3u);
  for (const char *bad : {"0/3", "4/3", "1", "a/2", "1/0", "1.5/3", "/"})
    EXPECT_FALSE(parse_shard(bad, k, n, error)) << bad;
}

// A row's own figures, named and valued from one list: a result made by
// hand (no snapshot at the reported time) with a best time and an end of
// chosen figures gives them in the names' order; without either, NaN but
// the export calls and the wall time.
TEST(Study, TheCasesOwnFiguresAreNamedAndValuedInStep) {
  const std::vector<double> at{0.1, 1.0};
  Result r;
  r.best = {BestTime::Outcome::found, 0.2, 0.03, 0.4, 0.5, 0.6};
  r.end.by = CycleEnd::Reason::coke_limit;
  r.end.t = 0.15;
  r.end.production = 0.025;
  r.end.yield = 0.35;
  r.end.selectivity = 0.45;
  r.end.coke_kmol = 2;
  r.end.coke_peak = 0.012;
  r.end.T_bed_max = 980;
  r.calls = 7;
  r.wall_seconds = 1.5;
  const std::vector<std::pair<std::string, double>> own{
      {"t_best_h", 0.2},
      {"best_production_kmol_per_h", 0.03},
      {"t_end_h", 0.15},
      {"cycle_production_kmol_per_h", 0.025},
      {"end_yield_cumulative", 0.35},
      {"end_selectivity_cumulative", 0.45},
      {"end_coke_kg_C", 2 * 12.011},
      {"coke_peak_cycle", 0.012},
      {"T_bed_max_cycle_K", 980},
      {"calls", 7},
      {"wall_s", 1.5},
  };
  const std::vector<std::string> names = figure_names(at);
  const std::size_t outlet = names.size() - own.size();
  ASSERT_EQ(outlet, 2 * (columns.size() - 1)); // each column but the time, at each time
  EXPECT_EQ(best_time_position(at), outlet);
  Result none = r;
  none.best = BestTime{};
  none.end = CycleEnd{};
  const std::vector<double> v = figures_of(r, at), w = figures_of(none, at);
  ASSERT_EQ(v.size(), names.size());
  ASSERT_EQ(w.size(), names.size());
  for (std::size_t i = 0; i < outlet; ++i)
    EXPECT_TRUE(std::isnan(v[i])) << names[i]; // no snapshot at either time
  for (std::size_t i = 0; i < own.size(); ++i) {
    SCOPED_TRACE(own[i].first);
    EXPECT_EQ(names[outlet + i], own[i].first);
    EXPECT_DOUBLE_EQ(v[outlet + i], own[i].second);
    const bool counts = own[i].first == "calls" || own[i].first == "wall_s";
    EXPECT_EQ(own_figure(own[i].first), !counts); // a cycle's, taken at a time of its own
    if (counts)
      EXPECT_EQ(w[outlet + i], own[i].second);
    else
      EXPECT_TRUE(std::isnan(w[outlet + i]));
  }
  EXPECT_FALSE(own_figure("yield"));
}

TEST(Study, AddedTimesKeepTheListInOrder) {
  Case c;
  c.times = {0, 0.1, 1};
  add_times(c, std::vector<double>{0.5, 1, 2, 0.05});
  EXPECT_EQ(c.times, (std::vector<double>{0, 0.05, 0.1, 0.5, 1, 2}));
}

// The times a study reports: sorted, each added to the case's output
// times, the start among them, -0 as 0 (its columns then named @0h).
TEST(Study, TheReportedTimesAreSortedAndAddedToTheCase) {
  const struct {
    std::string at;
    bool given;
    std::vector<double> reported;
  } table[] = {
      {"", false, {1}},
      {"0.3,0.01", true, {0.01, 0.3}},
      {"0", true, {0}},
      {"-0,0.001", true, {0, 0.001}},
  };
  for (const auto &row : table) {
    Case c;
    c.times = {0.1, 1};
    std::vector<double> reported;
    Refusal refusal;
    ASSERT_TRUE(reported_times(row.at, row.given, c, reported, refusal)) << refusal.why;
    EXPECT_EQ(reported, row.reported) << row.at;
    for (double t : reported) {
      EXPECT_FALSE(std::signbit(t)) << row.at;
      EXPECT_NE(std::find(c.times.begin(), c.times.end(), t), c.times.end()) << row.at;
    }
    EXPECT_TRUE(std::is_sorted(c.times.begin(), c.times.end())) << row.at;
    if (reported.size() > 1) {
      EXPECT_EQ(figure_name("yield", reported[0], reported),
                "yield@" + morvel::text::shortest(row.reported[0]) + "h");
    }
  }
}

// Cases on threads give, bitwise, what each gives alone; a stop and a
// failure are told apart.
TEST(Study, CasesOnThreadsAreTheCasesAlone) {
  Case base;
  base.times = {0, 0.01};
  base.cells = 8;
  Design d;
  Refusal error;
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

// A design is its axes or its strata: a hundred million cases are no list
// of them, and a grid past the limit is refused before anything is built.
TEST(Study, AHundredMillionCasesAreComputedWhenTaken) {
  Design d;
  Refusal error;
  const Vary T = vary("inlet.T=800:900:10000"), mass = vary("bed.mass=1:2:10000");
  ASSERT_TRUE(grid({T, mass}, d, error)) << error.why;
  ASSERT_EQ(d.count, 100000000u);
  EXPECT_TRUE(check_design(Case{}, d, error)) << error.why;
  EXPECT_EQ(d.point(99999999), (std::vector<double>{900, 2}));
  EXPECT_EQ(d.point(12345678), (std::vector<double>{T.value(1234), mass.value(5678)}));
  EXPECT_EQ(d.value(12345678, 1), mass.value(5678));
  // The first value at fault is named, however far into the grid.
  const Vary hot = vary("inlet.T=800:1600:10000");
  ASSERT_TRUE(grid({hot, mass}, d, error));
  EXPECT_FALSE(check_design(Case{}, d, error));
  std::size_t first = 0;
  while (hot.value(first) <= 1500)
    ++first;
  EXPECT_EQ(error.why.rfind("inlet.T = " + toml_number(hot.value(first)) + ": must lie", 0), 0u)
      << error.why;
  // 10^18 cases: refused on their number, with no value computed.
  const Vary a = vary("inlet.T=800:900:1000000000"), b = vary("bed.mass=1:2:1000000000");
  EXPECT_FALSE(grid({a, b}, d, error));
  EXPECT_EQ(error.item, Refusal::Item::vary);
  EXPECT_EQ(error.text, "");
  EXPECT_EQ(error.why, "the grid has 1e+18 cases, more than 100000000");
}

// What check_design accepts, every case passes; what it refuses, the case
// or the field it names fails somewhere.  Designs whose checks couple
// fields (the feed's sum, the flows' tolerance against the feed) and
// fields that may be zero or at least a least value.
TEST(Study, AnAcceptedDesignHasNoCaseThatFails) {
  const std::vector<std::vector<std::string>> designs = {
      {"feed.butene=0,3", "feed.nitrogen=0,1", "feed.butadiene=0", "feed.hydrogen=0"},
      {"feed.butene=0.01,3", "solver.bed_atol=0,1e-12,1e-10"},
      {"solver.bed_atol=0,1e-12,1e-9", "feed.butene=0.01,3"},
      {"solver.bed_atol=0,1e-7", "feed.nitrogen=0,6.8"},
      {"feed.nitrogen=0.5:6.8:2", "solver.bed_atol=1e-9:5e-8:2"},
      {"feed.butene=1e-6,3", "feed.nitrogen=0,6.8", "feed.hydrogen=0,0.1",
       "feed.butadiene=0"},
      {"bed.mass=0:1e-99:3", "inlet.T=800,900"},
      {"bed.mass=1e-99:0:3"},
      {"bed.mass=0:1:5"},
      {"inlet.T=800:1600:7", "bed.mass=1,2"},
      {"inlet.T=1600:800:7"},
      {"bed.void_fraction=0:1:3"},
      {"solver.time_rtol=1e-8:1e-2:4:log", "solver.bed_atol=1e-9"},
  };
  Case base;
  base.feed = {0, 3, 0.1, 6.8};
  base.keep_profiles = false;
  for (bool sampled : {false, true})
    for (const std::vector<std::string> &texts : designs) {
      std::vector<Vary> vs;
      for (const std::string &t : texts)
        vs.push_back(vary(t));
      bool ranges = true;
      for (const Vary &v : vs)
        ranges = ranges && !v.listed;
      if (sampled && !ranges)
        continue;
      Design d;
      Refusal r;
      ASSERT_TRUE(sampled ? latin_hypercube(vs, 7, 3, d, r) : grid(vs, d, r)) << r.why;
      const bool accepted = check_design(base, d, r);
      std::size_t failing = 0;
      bool named_fails = false;
      for (std::size_t i = 0; i < d.count; ++i) {
        std::string why;
        const Field *at = nullptr;
        if (check_case(case_at(base, d, i), why, &at))
          continue;
        ++failing;
        if (!accepted && r.item == Refusal::Item::design_case)
          named_fails = named_fails || i == r.index;
        if (!accepted && r.item == Refusal::Item::vary)
          named_fails = named_fails || at == d.fields[r.index];
      }
      EXPECT_EQ(accepted, failing == 0) << texts.front() << (sampled ? " sampled" : "");
      if (!accepted) {
        EXPECT_TRUE(named_fails) << texts.front() << ": " << r.text << ": " << r.why;
      }
    }
}

// The refusals of a request: which option, which of them, its text as
// given, and why.
TEST(Study, ARequestsRefusalNamesTheItemAndItsText) {
  using Item = Refusal::Item;
  const struct {
    Request request;
    Item item;
    std::size_t index;
    std::string text, why;
  } cases[] = {
      {request({}), Item::request, 0, "", "give at least one --vary FIELD=VALUES"},
      {request({"inlet.T=800", "bed.mass=x"}), Item::vary, 1, "bed.mass=x",
       "'x' is not a finite number"},
      {request({"inlet.T=800,900", "bed.mass=1", "inlet.T=850"}), Item::vary, 2,
       "inlet.T=850", "inlet.T is varied twice (--vary inlet.T=800,900)"},
      {request({"inlet.T=800:900:3", "bed.mass=1,2"}, "lhs:5"),
       Item::vary, 1, "bed.mass=1,2",
       "--sample lhs draws over a range A:B:N, not a list (N is not used)"},
      // The number as typed, not as a double or a clamp makes it.
      {request({"inlet.T=800:900:3"}, "lhs:100000000000000000000"),
       Item::sample, 0, "lhs:100000000000000000000",
       "the number of points must be from 1 to 100000000"},
      {request({"inlet.T=800:900:3"}, "lhs:2.5"), Item::sample,
       0, "lhs:2.5", "give lhs:N, N points of a Latin hypercube (N >= 1)"},
      {request({"inlet.T=800"}, "", "3"), Item::seed, 0, "3",
       "a seed is for --sample lhs:N"},
      {request({"inlet.T=800"}, "", "", "1,x"), Item::at, 1, "1,x",
       "'x' is not a time on stream (a finite number of hours, zero or above)"},
      {request({"inlet.T=800"}, "", "", "1,0.5,1"), Item::at, 2, "1,0.5,1",
       "1 is given twice"},
      {request({"inlet.T=800", "bed.mass=-1,2"}), Item::vary, 1, "bed.mass=-1,2",
       "bed.mass = -1.0: the catalyst mass must be zero or above"},
  };
  for (const auto &c : cases) {
    const Refusal r = refusal_of(c.request);
    EXPECT_EQ(r.item, c.item) << c.why;
    EXPECT_EQ(r.index, c.index) << c.why;
    EXPECT_EQ(r.text, c.text) << c.why;
    // The option a why names beside its own, by the host's name of it.
    const std::string other = !r.with                 ? ""
                              : *r.with == Item::vary ? "--vary"
                                                      : "--sample";
    EXPECT_EQ(r.why + other + r.after, c.why);
  }
}

// A :log range's points lie inside their strata as the unit cube's do, at
// the same share of them in the logarithm: none sits on a stratum's edge.
TEST(Study, ALogRangesPointsAreTheUnitCubesInTheLogarithm) {
  const std::size_t n = 50;
  Design d;
  Refusal r;
  ASSERT_TRUE(latin_hypercube({vary("bed.mass=0.01:100:2:log")}, n, 9, d, r));
  const std::vector<double> u = unit_hypercube(n, 1, 9);
  const double a = std::log(0.01), b = std::log(100.0);
  for (std::size_t i = 0; i < n; ++i)
    EXPECT_NEAR(std::log(d.point(i)[0]), a + (b - a) * u[i], 1e-12) << i;
}

// A whole-number field takes the nearest whole number to the point a
// field of the same range gets, halves up: not the one below it.
TEST(Study, AWholeNumberFieldsPointIsRoundedToTheNearest) {
  const std::size_t n = 40;
  Design cells, mass;
  Refusal r;
  ASSERT_TRUE(latin_hypercube({vary("solver.cells=1:100:2")}, n, 5, cells, r));
  ASSERT_TRUE(latin_hypercube({vary("bed.mass=1:100:2")}, n, 5, mass, r));
  std::size_t up = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = mass.point(i)[0];
    EXPECT_EQ(cells.point(i)[0], std::floor(x + 0.5)) << x;
    up += x - std::floor(x) >= 0.5;
  }
  EXPECT_GT(up, 0u);
}

// A hypercube's digest is its points' in order; a grid's its axes' values,
// which make its cases: a change of any value, or of the count on an axis,
// is another digest.
TEST(Study, TheDigestCoversEveryCasesValues) {
  const std::vector<Vary> vs = {vary("inlet.T=800:900:4"), vary("bed.mass=0.1:10:3:log")};
  Design d;
  Refusal r;
  ASSERT_TRUE(latin_hypercube(vs, 6, 2, d, r));
  std::string text = "head\n";
  for (std::size_t i = 0; i < d.count; ++i)
    for (double v : d.point(i))
      text += morvel::text::shortest(v) + "\n";
  EXPECT_EQ(digest("head\n", d), digest(text));

  ASSERT_TRUE(grid(vs, d, r));
  const std::string named = digest("head\n", d);
  for (const char *other : {"inlet.T=800:900.0000000001:4", "inlet.T=800:900:5", "inlet.T=800,900"}) {
    Design e;
    ASSERT_TRUE(grid({vary(other), vs[1]}, e, r)) << other;
    EXPECT_NE(digest("head\n", e), named) << other;
  }
  Design same;
  ASSERT_TRUE(grid({vary("inlet.T=800,833.3333333333334,866.6666666666666,900"), vs[1]}, same, r));
  EXPECT_EQ(digest("head\n", same), named);
}

// A cancel that interrupts ends the case under way after its pass of the
// gas, with no outcome; a stop lets it finish.
TEST(Study, ACancelEndsTheCasesUnderWayAStopLetsThemFinish) {
  Case base;
  base.times = {0, 0.3, 1};
  Design d;
  Refusal error;
  // A quick case and a slow one, side by side: the quick one's outcome
  // asks for the end while the slow one runs.
  ASSERT_TRUE(grid({vary("solver.cells=2,400")}, d, error));
  const std::vector<std::size_t> todo{0, 1};
  for (bool interrupt : {true, false}) {
    std::atomic<bool> stop{false};
    std::vector<std::size_t> seen;
    const std::size_t ran = run(base, d, todo, exports(), 2, Cancel(stop, interrupt),
                                [&](Outcome &&o) {
                                  seen.push_back(o.index);
                                  stop = true;
                                });
    EXPECT_EQ(ran, interrupt ? 1u : 2u) << interrupt;
    EXPECT_EQ(seen.front(), 0u);
  }
}

// The runner's threads for any work: every task once, on no more threads
// than asked for; none once stop is set; a task that says no ends its
// thread only, the others taking what is left.
TEST(Study, TheRunnersTasksRunEachOnceOnTheThreadsAskedFor) {
  constexpr std::size_t count = 200;
  struct Row {
    unsigned threads;
    bool stopped;
    std::size_t refuse; // the task that returns false (count: none)
    std::size_t ran;    // how many tasks run
  };
  for (const Row &row : {Row{1, false, count, count}, Row{8, false, count, count},
                         Row{500, false, count, count}, Row{4, true, count, 0},
                         Row{1, false, 10, 11}}) {
    std::mutex m;
    std::multiset<std::size_t> seen;
    std::set<std::thread::id> ids;
    std::atomic<bool> stop{row.stopped};
    run_tasks(count, row.threads, stop, [&](std::size_t i) {
      const std::lock_guard<std::mutex> lock(m);
      seen.insert(i);
      ids.insert(std::this_thread::get_id());
      return i != row.refuse;
    });
    EXPECT_EQ(seen.size(), row.ran) << row.threads;
    EXPECT_EQ(std::set<std::size_t>(seen.begin(), seen.end()).size(), seen.size()) << row.threads;
    if (row.ran == count) {
      EXPECT_EQ(*seen.rbegin(), count - 1);
    }
    EXPECT_LE(ids.size(), std::min<std::size_t>(row.threads, count));
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u) << "the calling thread waits";
  }
}

} // namespace
