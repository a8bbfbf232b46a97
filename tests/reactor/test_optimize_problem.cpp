// A search's request read from its texts: each refusal's item, index and
// why, the words a front end makes of them, the defaults, and which
// figures a case without a cycle can be searched on.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "study/optimize_problem.hpp"

namespace {

using namespace morvel::reactor;
using namespace morvel::reactor::optimize;
using Item = Refusal::Item;

// The base case (with a cycle where asked) and its last output time.
struct Base {
  Case c;
  std::vector<double> at;
  // The cycle is set before the call below because reported_times is handed the case as it then
  // stands. A failure there is reported with EXPECT, since gtest's ASSERT macros return from the
  // function and can't be used in a constructor.
  explicit Base(bool cycle = false) {
    if (cycle)
      c.regeneration = 0.3;
    study::Refusal r;
    EXPECT_TRUE(study::reported_times("", false, c, at, r)) << r.why;
  }
};

// One free field and an objective, the rest as each case says.
Request request() {
  Request r;
  // The box is 330 wide, and other figures in this file hang on that width: a tolerance of 330 is
  // refused, 329.9 is accepted, and the default comes out as 0.33. Change the box and those must
  // change with it.
  r.free = {"inlet.T=650:980"};
  r.maximize.emplace("yield");
  return r;
}

// Passed to words() as the callback that turns an item into the caller's own option name.
// Item::objective has no option of its own and falls to the default; the words expected for it
// name --maximize and --minimize instead.
std::string host_name(Item item) {
  switch (item) {
  case Item::free: return "--free";
  case Item::xtol: return "--xtol";
  case Item::maximize: return "--maximize";
  case Item::minimize: return "--minimize";
  case Item::subject_to: return "--subject-to";
  case Item::ftol: return "--ftol";
  case Item::seed: return "--seed";
  case Item::starts: return "--starts";
  case Item::parallel: return "--parallel";
  case Item::algorithm: return "--algorithm";
  default: return "?";
  }
}

// Each row spoils an otherwise good request in one way and expects read to refuse it for that
// reason. There is no skip for a build without an optimiser, so these refusals have to be found
// before the one for a missing algorithm.
TEST(OptimizeRequest, EachRefusalNamesItsItemIndexAndWhy) {
  struct Row {
    const char *what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(Request &);
    bool cycle;
    Item item;
    // The position within the item's own list, counted from 0. An item that holds a single value
    // expects 0, and an empty list of free fields, which has no entry to point at, expects
    // Refusal::none.
    std::size_t index;
    const char *text;
    // Compared as a prefix, so a row can stop before the part of the message it doesn't fix, as
    // "inlet.T is free twice (" does.
    const char *why; // its start
  };
  const std::vector<Row> rows{
      {"no free field", [](Request &r) { r.free.clear(); }, false, Item::free, Refusal::none, "",
       ""},
      {"the second free field's box", [](Request &r) { r.free.push_back("bed.mass=4:1"); }, false,
       Item::free, 1, "bed.mass=4:1", "the box is empty: LOW (4) must lie below HIGH (1)"},
      {"a field free twice", [](Request &r) { r.free.push_back("inlet.T=700:800"); }, false,
       Item::free, 1, "inlet.T=700:800", "inlet.T is free twice ("},
      {"a tolerance as wide as the box", [](Request &r) { r.xtol = {"inlet.T=330"}; }, false,
       Item::xtol, 0, "inlet.T=330", "the tolerance is as wide as the box (inlet.T=650:980)"},
      {"a tolerance of zero",
       [](Request &r) {
         // The good tolerance comes first so that the expected index, 1, shows that the faulty
         // entry is reported and not merely the first one.
         r.xtol = {"inlet.T=1", "inlet.T=0"};
       },
       false, Item::xtol, 1, "inlet.T=0", "give a positive step in the field's unit, inlet.T=DX"},
      {"a tolerance of a field not free", [](Request &r) { r.xtol = {"bed.mass=0.1"}; }, false,
       Item::xtol, 0, "bed.mass=0.1", "bed.mass is not a free field (give it a box with "},
      {"neither objective", [](Request &r) { r.maximize.reset(); }, false, Item::objective, 0, "",
       ""},
      {"both objectives", [](Request &r) { r.minimize.emplace("yield"); }, false, Item::objective,
       0, "", "both are given"},
      {"the best time without a cycle", [](Request &r) { r.maximize.emplace("t_best_h"); }, false,
       Item::maximize, 0, "t_best_h", "t_best_h is a figure of a regeneration cycle, and the case has none"},
      {"a cycle's production without a cycle",
       [](Request &r) {
         // The default objective has to go first: with both set, the refusal would be for
         // Item::objective, as in the row "both objectives", and the cycle check would not be what
         // is tested.
         r.maximize.reset();
         r.minimize.emplace("production_kmol_per_h");
       },
       false, Item::minimize, 0, "production_kmol_per_h",
       "production_kmol_per_h is a figure of a regeneration cycle"},
      {"a limit on the cycle's end without a cycle",
       [](Request &r) {
         // The first limit is valid without a cycle, so the refusal must carry index 1.
         r.subject_to = {"yield>=0", "t_end_h<=1"};
       },
       false, Item::subject_to, 1, "t_end_h<=1",
       "t_end_h is a figure of a regeneration cycle, and the case has none"},
      {"a limit on the best time without a cycle",
       [](Request &r) { r.subject_to = {"t_best_h<=0.1"}; }, false, Item::subject_to, 0,
       "t_best_h<=0.1", "t_best_h is a figure of a regeneration cycle"},
      {"a limit on the run's cost", [](Request &r) { r.subject_to = {"wall_s<=1"}; }, false,
       Item::subject_to, 0, "wall_s<=1", "'wall_s' is not a figure of the row"},
      {"a starts of zero", [](Request &r) { r.starts.emplace("0"); }, false, Item::starts, 0, "0",
       "must be a whole number from 1 to 1000"},
      {"more starts than the most", [](Request &r) { r.starts.emplace("1001"); }, false,
       Item::starts, 0, "1001", "must be a whole number from 1 to 1000"},
      {"a sharing of neither", [](Request &r) { r.parallel.emplace("both"); }, false,
       Item::parallel, 0, "both", "must be starts or points"},
      // Each bound in the case as a whole: what ends a cycle needs one.
      {"a coke limit free without a cycle",
       [](Request &r) { r.free.push_back("cycle.coke_limit=0.001:0.1"); }, false, Item::free, 1,
       "cycle.coke_limit=0.001:0.1",
       "the bound 0.001: cycle.coke_limit ends a cycle, and the case has none: set "
       "cycle.regeneration"},
      {"a time on stream free without a cycle",
       [](Request &r) { r.free = {"cycle.on_stream=0.1:1"}; }, false, Item::free, 0,
       "cycle.on_stream=0.1:1", "the bound 0.1: cycle.on_stream ends a cycle, and the case has none"},
      {"a bound beyond the field's range, with a cycle",
       [](Request &r) { r.free = {"cycle.on_stream=0:1"}; }, true, Item::free, 0,
       "cycle.on_stream=0:1", "the bound 0 is outside the field's range: cycle.on_stream must "},
      // A field is a figure of the search where it is free, and only there.
      {"a field as the objective, not free",
       [](Request &r) {
         // The request frees only inlet.T, so bed.mass is known as a field but has no place among
         // the search's figures.
         r.maximize.reset();
         r.minimize.emplace("bed.mass");
       },
       false, Item::minimize, 0, "bed.mass", "bed.mass is not a free field (give it a box with "},
      {"a limit on a field not free", [](Request &r) { r.subject_to = {"yield>=0", "inlet.P<=2"}; },
       false, Item::subject_to, 1, "inlet.P<=2", "inlet.P is not a free field (give it a box with "},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // Built anew for each row, since whether the case has a cycle differs from row to row.
    const Base base(row.cycle);
    Request r = request();
    row.change(r);
    Problem p;
    Refusal refusal;
    // An ASSERT, because the fields of the refusal mean nothing if the request was accepted; the
    // rows after a failing one are then not run.
    ASSERT_FALSE(read(r, base.c, base.at, p, refusal));
    EXPECT_EQ(refusal.item, row.item);
    EXPECT_EQ(refusal.index, row.index);
    EXPECT_EQ(refusal.text, row.text);
    // If the message is shorter than the expected start, substr gives what there is and the
    // comparison fails without throwing. The whole message is printed on failure.
    EXPECT_EQ(refusal.why.substr(0, std::string(row.why).size()), row.why) << refusal.why;
  }
}

// The counterpart of the refusals above: the same three figures, refused as objectives or limits
// without a cycle, are accepted once the case has one.
TEST(OptimizeRequest, TheCyclesFiguresApplyToACaseWithACycle) {
  if (!available())
    GTEST_SKIP() << "this build has no optimiser";
  for (const char *figure : {"t_best_h", "t_end_h", "production_kmol_per_h"}) {
    SCOPED_TRACE(figure);
    const Base base(true);
    Request r = request();
    // Replaces the "yield" set by request(), so there is still just one objective.
    r.maximize.emplace(figure);
    r.subject_to = {std::string("T_bed_max_cycle_K<=900")};
    Problem p;
    Refusal refusal;
    EXPECT_TRUE(read(r, base.c, base.at, p, refusal)) << refusal.why;
  }
}

TEST(OptimizeRequest, AFreeFieldIsAFigureOfTheSearchPastTheRows) {
  // The least catalyst for a production, the inlet limited: the objective
  // and the limit on a free field read its own value, after the row's
  // figures, and the other limit the row's figure.
  const Base base(true);
  // Built from nothing, not from request(), because the order of the free fields matters below:
  // inlet.T is 0 and bed.mass is 1.
  Request r;
  r.free = {"inlet.T=650:980", "bed.mass=1:4"};
  r.minimize.emplace("bed.mass");
  r.subject_to = {"cycle_production_kmol_per_h>=0.016", "inlet.T<=700"};
  Problem p;
  Refusal refusal;
  if (!available()) {
    // The reading is the same; only the method is missing.
    ASSERT_FALSE(read(r, base.c, base.at, p, refusal));
    EXPECT_EQ(refusal.item, Item::algorithm);
    return;
  }
  ASSERT_TRUE(read(r, base.c, base.at, p, refusal)) << refusal.why;
  const std::vector<std::string> names = study::figure_names(base.at);
  // Free fields are numbered on from the row's figures, so inlet.T is figure rows + 0 and bed.mass
  // is rows + 1.
  const std::size_t rows = names.size();
  EXPECT_EQ(p.objective, rows + 1);
  // free_figure goes the other way, from a figure's index to the free field's position. It gives
  // Refusal::none both for a figure of the row and for an index past the last free field.
  EXPECT_EQ(free_figure(p, p.objective), 1u);
  ASSERT_EQ(p.limits.size(), 2u);
  EXPECT_EQ(names[p.limits[0].index], "cycle_production_kmol_per_h");
  EXPECT_EQ(free_figure(p, p.limits[0].index), Refusal::none);
  EXPECT_EQ(p.limits[1].index, rows);
  EXPECT_EQ(free_figure(p, p.limits[1].index), 0u);
  EXPECT_EQ(free_figure(p, rows + 2), Refusal::none); // past the free fields
  // A point's figures: the row's, then the point itself.
  const std::vector<double> row(rows, 0.5), x{700, 2.5};
  // The row is filled with 0.5, a value not found in x, so a figure read from the wrong part would
  // show. The objective at rows + 1 must give x[1] = 2.5, and the limit at rows must give x[0] =
  // 700.
  const std::vector<double> f = point_figures(row, x);
  ASSERT_EQ(f.size(), rows + 2);
  EXPECT_EQ(f[p.objective], 2.5);
  EXPECT_EQ(f[p.limits[1].index], 700);
  // The case of a point: the base with each free field at its value.
  const Case c = point_case(p, x);
  EXPECT_EQ(c.T_in, 700);
  EXPECT_EQ(c.mass, 2.5);
  // The cycle set by Base must survive into the point's case. With value_or a lost cycle reads as
  // 0 and fails the comparison.
  EXPECT_EQ(c.regeneration.value_or(0), 0.3);
}

// The refusal itself holds no option names; words() puts them in through the callback. Unlike the
// table above, the whole sentence is compared here, so any change of wording in read or words()
// shows up.
TEST(OptimizeRequest, AFrontEndWordsARefusalByItsOwnNames) {
  const Base base;
  struct Row {
    void (*change)(Request &);
    const char *words;
  };
  const std::vector<Row> rows{
      {[](Request &r) { r.free.clear(); }, "give at least one --free FIELD=LOW:HIGH"},
      {[](Request &r) { r.minimize.emplace("yield"); },
       "give one objective: --maximize FIGURE or --minimize FIGURE (both are given)"},
      {[](Request &r) { r.maximize.reset(); },
       "give one objective: --maximize FIGURE or --minimize FIGURE"},
      {[](Request &r) { r.xtol = {"bed.mass=0.1"}; },
       "--xtol bed.mass=0.1: bed.mass is not a free field (give it a box with --free)"},
      {[](Request &r) { r.free.push_back("inlet.T=700:800"); },
       "--free inlet.T=700:800: inlet.T is free twice (--free inlet.T=650:980)"},
  };
  for (const Row &row : rows) {
    Request r = request();
    row.change(r);
    Problem p;
    Refusal refusal;
    ASSERT_FALSE(read(r, base.c, base.at, p, refusal)) << row.words;
    // One message can need several names: the --xtol row also has --free in its ending, and the
    // row of a field free twice quotes the earlier entry with its option.
    EXPECT_EQ(words(refusal, host_name), row.words);
  }
}

TEST(OptimizeRequest, TheDefaultsAndWhatIsGiven) {
  if (!available())
    GTEST_SKIP() << "this build has no optimiser";
  const Base base;
  Problem p;
  Refusal refusal;
  ASSERT_TRUE(read(request(), base.c, base.at, p, refusal)) << refusal.why;
  // The starts are fixed, whatever the threads; the sharing is per start.
  EXPECT_EQ(p.starts, default_starts);
  EXPECT_EQ(p.parallel, Parallel::starts);
  EXPECT_EQ(p.algorithm, "LD_SLSQP");
  // A thousandth of the box's width: (980 - 650) / 1000 = 0.33. The comparison allows for rounding
  // in that division.
  EXPECT_DOUBLE_EQ(p.free[0].xtol, 0.33);
  Request r = request();
  r.starts.emplace("3");
  r.parallel.emplace("points");
  r.xtol = {"inlet.T=329.9"}; // just inside the box's width
  // Given in lower case and without the LN_ prefix; the problem must hold the full name.
  r.algorithm.emplace("cobyla");
  // The same Problem is read into again, so each value checked below must replace the one left by
  // the read before.
  ASSERT_TRUE(read(r, base.c, base.at, p, refusal)) << refusal.why;
  EXPECT_EQ(p.starts, 3u);
  EXPECT_EQ(p.parallel, Parallel::points);
  EXPECT_EQ(p.algorithm, "LN_COBYLA");
  EXPECT_EQ(p.free[0].xtol, 329.9);
  // The problem still holds Parallel::points from the last read, so this passes only if the word
  // "starts" is really read.
  r.parallel.emplace("starts");
  ASSERT_TRUE(read(r, base.c, base.at, p, refusal)) << refusal.why;
  EXPECT_EQ(p.parallel, Parallel::starts);
}

TEST(OptimizeRequest, OnlyMethodsThatRunAloneAreLocalAlgorithms) {
  // Without an optimiser even a good request is refused with Item::algorithm, so the item would
  // say nothing about the names tested here.
  if (!available())
    GTEST_SKIP() << "this build has no optimiser";
  const Base base;
  // The augmented Lagrangian needs a second method of its own.
  for (const char *name : {"LD_AUGLAG", "LN_AUGLAG", "LD_AUGLAG_EQ", "GN_DIRECT", "auglag"}) {
    SCOPED_TRACE(name);
    Request r = request();
    r.algorithm.emplace(name);
    Problem p;
    Refusal refusal;
    ASSERT_FALSE(read(r, base.c, base.at, p, refusal));
    EXPECT_EQ(refusal.item, Item::algorithm);
    // 27 is the length of the expected text; the two must be changed together.
    EXPECT_EQ(refusal.why.substr(0, 27), "not a local algorithm of NL");
  }
}

} // namespace
