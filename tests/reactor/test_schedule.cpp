// The inlet temperature's course over time on stream: read, checked and
// written back (case.cpp, case_toml.cpp), its points as fields, and the
// runs under it (the pass's inlet at t, the coke's steps onto its turns).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reactor/columns.hpp"
#include "study/settings.hpp"
#include "tests_reactor.hpp"
#include "text/decimal.hpp"

namespace {

using namespace morvel::reactor;
using morvel::test::exports;
using morvel::test::run;

// The default case's text with its inlet temperature given as `course`.
std::string with_course(const std::string &course) {
  std::string t = case_toml(Case{});
  const std::string from = "T = 900.0";
  return t.replace(t.find(from), from.size(), "T = " + course);
}

TEST(ReactorSchedule, ACourseReadsBackBitForBit) {
  for (const std::string course :
       {"[[0.0, 420.0]]", "[[0.0, 420.0], [0.05, 600.0], [0.36, 980.0]]",
        "[[0.0, 273.15], [0.30000000000000004, 1500.0], [1e-07, 1.0]]"}) {
    SCOPED_TRACE(course);
    Case c;
    std::string error;
    ASSERT_TRUE(read_case(with_course(course), "test", c, error)) << error;
    const bool last_ok = course.find("1e-07") == std::string::npos;
    EXPECT_EQ(check_case(c, error), last_ok) << error;
    EXPECT_EQ(c.T_in, c.T_schedule.front().T);
    Case back;
    ASSERT_TRUE(read_case(case_toml(c), "test", back, error)) << error;
    EXPECT_EQ(case_toml(back), case_toml(c));
    EXPECT_NE(case_toml(c).find("T = " + course + "\n"), std::string::npos) << case_toml(c);
    ASSERT_EQ(back.T_schedule.size(), c.T_schedule.size());
    for (std::size_t i = 0; i < c.T_schedule.size(); ++i) {
      EXPECT_EQ(back.T_schedule[i].t, c.T_schedule[i].t);
      EXPECT_EQ(back.T_schedule[i].T, c.T_schedule[i].T);
    }
  }
}

TEST(ReactorSchedule, EachBadPairIsNamed) {
  const struct {
    std::string course, message;
  } cases[] = {
      {"[]", "inlet.T: the course has no pair"},
      {"\"hot\"", "inlet.T: must be a number, a course [[t, T], ...] (h, K) or a held conversion"},
      {"[[0.0, 420.0], [0.05]]", "inlet.T: pair 2: must be [time on stream in h, temperature"},
      {"[[0.0, 420.0], 0.05]", "inlet.T: pair 2: must be [time on stream in h, temperature"},
      {"[[0.0, 420.0], [0.05, \"600\"]]", "inlet.T: pair 2: must be [time on stream in h"},
      {"[[0.0, 420.0], [0.05, 1600.0]]",
       "inlet.T: pair 2 [0.05, 1600.0]: the temperature must lie between 273.15 and 1500.0 K"},
      {"[[0.0, 1600.0], [0.05, 600.0]]", "inlet.T: pair 1 [0.0, 1600.0]: the temperature"},
      {"[[0.0, 420.0], [0.05, nan]]", "inlet.T: pair 2 [0.05, nan]: the temperature"},
      {"[[0.01, 420.0]]", "inlet.T: pair 1 [0.01, 420.0]: the first pair is the inlet at t = 0"},
      {"[[0.0, 420.0], [0.05, 500.0], [0.05, 600.0]]",
       "inlet.T: pair 3 [0.05, 600.0]: the times must rise, and it follows 0.05 h"},
      {"[[0.0, 420.0], [0.05, 500.0], [0.04, 600.0]]", "inlet.T: pair 3 [0.04, 600.0]: the times"},
      {"[[0.0, 420.0], [0.05, 500.0], [0.05000000000001, 600.0]]",
       "inlet.T: pair 3 [0.05000000000001, 600.0]: follows 0.05 h by less than 1e-09 h"},
      {"[[0.0, 420.0], [inf, 500.0]]", "inlet.T: pair 2 [inf, 500.0]: a time on stream must be"},
      {"[[0.0, 420.0], [2e10, 500.0]]", "inlet.T: pair 2 [2e+10, 500.0]: a time on stream must"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.course);
    Case c;
    std::string error;
    if (read_case(with_course(k.course), "test", c, error)) {
      EXPECT_FALSE(check_case(c, error));
    }
    EXPECT_EQ(error.substr(0, k.message.size()), k.message) << error;
  }
}

TEST(ReactorSchedule, ACourseHasAtMostSoManyPoints) {
  Case c;
  for (std::size_t i = 0; i <= schedule_points_max; ++i)
    c.T_schedule.push_back({0.001 * static_cast<double>(i), 600.0});
  c.T_in = 600;
  std::string error;
  EXPECT_FALSE(check_case(c, error));
  EXPECT_EQ(error.substr(0, 36), "inlet.T: 1001 pairs, more than the 1") << error;
  c.T_schedule.pop_back();
  EXPECT_TRUE(check_case(c, error)) << error;
}

TEST(ReactorSchedule, CourseIsLinearBetweenItsPointsAndConstantAfter) {
  const std::vector<InletPoint> course{{0, 420}, {0.05, 600}, {0.15, 600}, {0.35, 1000}};
  const struct {
    double t, T;
  } at[] = {{0, 420},      {0.025, 510},   {0.05, 600}, {0.1, 600},
            {0.25, 800},   {0.35, 1000},   {7, 1000}};
  for (const auto &p : at)
    EXPECT_DOUBLE_EQ(course_at(course, p.t), p.T) << "t = " << p.t;
  EXPECT_EQ(course_at({{0, 420}}, 3), 420);
  // The points where the slope changes, inside the run: 0.15 is one, 0.05
  // and 0.35 too; a straight run through a point is none.
  EXPECT_EQ(schedule_turns(course, 1), (std::vector<double>{0.05, 0.15, 0.35}));
  EXPECT_EQ(schedule_turns(course, 0.3), (std::vector<double>{0.05, 0.15}));
  EXPECT_EQ(schedule_turns({{0, 420}, {0.125, 520}, {0.25, 620}, {0.375, 720}}, 1),
            std::vector<double>{0.375});
  EXPECT_EQ(schedule_turns({{0, 500}, {0.1, 500}, {0.2, 500}}, 1), std::vector<double>{});
}

// inlet.T@t: a field of the case whose course has a point at t, found by
// its time however it is written, and refused, with the points named,
// where the course has none there.
TEST(ReactorSchedule, ItsPointsAreFields) {
  const Field *f = find_field("inlet", "T@0.05");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f, find_field("inlet", "T@5e-2"));
  EXPECT_EQ(f->name(), "inlet.T@0.05");
  EXPECT_EQ(schedule_field_time(*f), 0.05);
  EXPECT_EQ(find_field("inlet", "T@0"), find_field("inlet", "T@-0"));
  for (const char *bad : {"T@", "T@x", "T@-1", "T@inf", "T@nan", "T@0.05h"})
    EXPECT_EQ(find_field("inlet", bad), nullptr) << bad;
  EXPECT_TRUE(std::isnan(schedule_field_time(*find_field("inlet", "T"))));

  Case c;
  std::string error;
  ASSERT_TRUE(read_case(with_course("[[0.0, 420.0], [0.05, 600.0], [0.36, 980.0]]"), "test", c,
                        error))
      << error;
  EXPECT_EQ(f->get(c), 600);
  f->set(c, 650);
  EXPECT_EQ(c.T_schedule[1].T, 650);
  find_field("inlet", "T@0")->set(c, 450);
  EXPECT_EQ(c.T_in, 450); // the first point is the inlet at t = 0
  EXPECT_TRUE(check_case(c, error)) << error;

  const struct {
    std::vector<std::string> set;
    bool course;
    std::string message;
  } cases[] = {
      {{"inlet.T@0.36=1000"}, true, ""},
      {{"inlet.T@0.36=1600"}, true, "--set inlet.T@0.36=1600: must lie between 273.15 and"},
      {{"inlet.T@0.1=500"}, true,
       "--set inlet.T@0.1=500: the inlet's course has no point at t = 0.1 h; its points are at "
       "0, 0.05, 0.36 h"},
      {{"inlet.T@0.05=500"}, false,
       "--set inlet.T@0.05=500: the case's inlet temperature is a constant, with no course"},
      {{"inlet.T=500"}, true,
       "--set inlet.T=500: the inlet temperature is a course over time on stream here; set its "
       "points instead (inlet.T@0 and the others, at 0, 0.05, 0.36 h)"},
      {{"inlet.T@0.05=500", "inlet.T@5e-2=510"}, true, "--set inlet.T@5e-2=510: inlet.T@0.05 is set twice"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.set[0]);
    Case s = k.course ? c : Case{};
    std::vector<Setting> settings;
    bool ok = parse_settings(k.set, "--set", settings, error);
    if (ok) {
      morvel::reactor::apply(settings, s);
      ok = check_settings(s, settings, "--set", error);
    }
    EXPECT_EQ(ok, k.message.empty()) << error;
    if (!k.message.empty()) {
      EXPECT_EQ(error.substr(0, k.message.size()), k.message) << error;
    }
  }
}

// Every figure of a run, as text: bit for bit or not at all.
std::vector<std::string> all_figures(const Result &r) {
  std::vector<std::string> out;
  for (const Snapshot &s : r.snapshots)
    for (const Column &col : columns)
      out.push_back(std::string(col.csv) + "@" + morvel::text::shortest(s.t) + " " +
                    morvel::text::shortest(col.of(r, s)));
  for (const double v : {r.best.t, r.best.production, r.best.yield, r.best.selectivity,
                         r.best.coke_kmol, r.end.t, r.end.production, r.end.yield,
                         r.end.selectivity, r.end.coke_kmol, r.end.T_bed_max})
    out.push_back(morvel::text::shortest(v));
  out.push_back(std::to_string(r.calls));
  return out;
}

TEST(ReactorSchedule, ACourseConstantInValueIsTheConstantCase) {
  for (const bool cycle : {false, true}) {
    SCOPED_TRACE(cycle ? "a cycle" : "no cycle");
    Case c;
    if (cycle) {
      c.regeneration = 0.3;
      c.mass = 4;
      c.T_in = 518.3;
    }
    const std::vector<std::string> constant = all_figures(run(c));
    for (const std::vector<InletPoint> &course :
         {std::vector<InletPoint>{{0, c.T_in}},
          std::vector<InletPoint>{{0, c.T_in}, {0.05, c.T_in}, {0.36, c.T_in}}}) {
      Case s = c;
      s.T_schedule = course;
      EXPECT_EQ(all_figures(run(s)), constant) << course.size() << " points";
    }
  }
}

// The pass at each output time starts from the inlet at that time, and
// the coke's steps in time end on every turn of the course.
TEST(ReactorSchedule, TheBedFollowsTheCourse) {
  Case c;
  c.mass = 4;
  c.regeneration = 0.3;
  c.T_in = 402;
  c.T_schedule = {{0, 402}, {0.05325, 434}, {0.1775, 607}, {0.284, 978}, {0.355, 980}};
  c.times = {0, 0.02, 0.1, 0.2, 0.3, 0.5};
  std::vector<double> steps;
  Result r;
  std::string error;
  ASSERT_TRUE(run_reactor(c, exports(), r, error, [&](double t, double) {
    steps.push_back(t);
  })) << error;
  for (const Snapshot &s : r.snapshots) {
    SCOPED_TRACE(testing::Message() << "t = " << s.t);
    EXPECT_EQ(s.T_in, course_at(c.T_schedule, s.t));
    ASSERT_FALSE(s.profile.empty());
    EXPECT_EQ(s.profile.front().gas.T, s.T_in);
    EXPECT_LE(s.T_bed_min, s.T_in);
    EXPECT_GE(s.T_bed_max_run, s.T_in);
  }
  for (double turn : schedule_turns(c.T_schedule, c.times.back()))
    EXPECT_TRUE(std::any_of(steps.begin(), steps.end(),
                            [&](double t) { return std::fabs(t - turn) <= 1e-12 * turn; }))
        << "no step ends at the turn " << turn << " h";
  // The cycle's figures come from the course: the bed's hottest point
  // over the cycle at the course's hottest inlet, less the bed's fall.
  EXPECT_EQ(r.best.outcome, BestTime::Outcome::found);
  EXPECT_GT(r.end.T_bed_max, 970);
  EXPECT_LE(r.end.T_bed_max, 980);

  // An empty bed passes the inlet of each time through.
  c.mass = 0;
  const Result empty = run(c);
  for (const Snapshot &s : empty.snapshots)
    EXPECT_EQ(s.outlet.T, course_at(c.T_schedule, s.t)) << "t = " << s.t;
}

} // namespace

namespace {

// The inlet held to a conversion: read and written back, each fault named,
// its ends as fields.
TEST(ReactorHeldConversion, ReadsChecksAndWritesBack) {
  const std::string held = "{ start = 400.0, hold = \"conversion\", max = 980.0 }";
  Case c;
  std::string error;
  ASSERT_TRUE(read_case(with_course(held), "test", c, error)) << error;
  ASSERT_TRUE(check_case(c, error)) << error;
  EXPECT_EQ(c.T_in, 400);
  ASSERT_TRUE(c.T_hold_max);
  EXPECT_EQ(*c.T_hold_max, 980);
  EXPECT_NE(case_toml(c).find("T = " + held + "\n"), std::string::npos) << case_toml(c);
  EXPECT_EQ(case_toml(c).find("T.start"), std::string::npos);
  Case back;
  ASSERT_TRUE(read_case(case_toml(c), "test", back, error)) << error;
  EXPECT_EQ(case_toml(back), case_toml(c));

  const Field *start = find_field("inlet", "T.start"), *top = find_field("inlet", "T.max");
  ASSERT_TRUE(start && top);
  EXPECT_EQ(start->get(c), 400);
  EXPECT_EQ(top->get(c), 980);
  EXPECT_TRUE(std::isnan(start->get(Case{})) && !start->given(Case{}));

  const struct {
    std::string text, message;
  } cases[] = {
      {"{ start = 400.0, hold = \"temperature\", max = 980.0 }", "inlet.T.hold: must be \"conversion\""},
      {"{ start = 400.0, hold = \"conversion\" }", "inlet.T.max: missing"},
      {"{ hold = \"conversion\", max = 980.0 }", "inlet.T.start: missing"},
      {"{ start = \"cold\", hold = \"conversion\", max = 980.0 }", "inlet.T.start: must be a number"},
      {"{ start = 400.0, hold = \"conversion\", max = 980.0, step = 1.0 }", "inlet.T.step: unknown key"},
      {"{ start = 400.0, hold = \"conversion\", max = 1600.0 }", "inlet.T.max = 1600.0: must lie between 273.15 and 1500.0 K"},
      {"{ start = 100.0, hold = \"conversion\", max = 980.0 }", "inlet.T = 100.0: must lie between 273.15"},
      {"{ start = 700.0, hold = \"conversion\", max = 600.0 }",
       "inlet.T.max = 600.0: must be at least the start, inlet.T.start = 700.0 K"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.text);
    Case s;
    if (read_case(with_course(k.text), "test", s, error)) {
      EXPECT_FALSE(check_case(s, error));
    }
    EXPECT_EQ(error.substr(0, k.message.size()), k.message) << error;
  }
  Case no_butene = c;
  no_butene.feed[1] = 0;
  EXPECT_FALSE(check_case(no_butene, error));
  EXPECT_EQ(error, "inlet.T: a held conversion is of butene, and the feed has none");

  // Through --set: the ends as fields of a held case, refused on another.
  const struct {
    std::string set;
    bool held;
    std::string message;
  } sets[] = {
      {"inlet.T.max=900", true, ""},
      {"inlet.T.start=450", true, ""},
      {"inlet.T.max=300", true, "--set inlet.T.max=300: must be at least the start"},
      {"inlet.T.start=450", false,
       "inlet.T.start, inlet.T.max: the case's inlet is not held to a conversion"},
  };
  for (const auto &k : sets) {
    SCOPED_TRACE(k.set);
    Case s = k.held ? c : Case{};
    std::vector<Setting> settings;
    bool ok = parse_settings({k.set}, "--set", settings, error);
    if (ok) {
      morvel::reactor::apply(settings, s);
      ok = check_settings(s, settings, "--set", error);
    }
    EXPECT_EQ(ok, k.message.empty()) << error;
    if (!k.message.empty()) {
      EXPECT_EQ(error.substr(0, k.message.size()), k.message) << error;
    }
  }
}

// The run: the outlet's conversion at every output time is the fresh
// bed's, to the root's width, while the inlet rises; once the inlet has
// reached its highest it stays there and the conversion falls.
TEST(ReactorHeldConversion, TheOutletKeepsItsConversion) {
  Case c;
  c.mass = 4;
  c.regeneration = 0.3;
  c.T_in = 400;
  c.T_hold_max = 980;
  c.times = {0, 0.001, 0.01, 0.1, 0.2, 0.3, 0.5};
  const Result r = run(c);
  ASSERT_EQ(r.snapshots.size(), c.times.size());
  const double X0 = figures(r.inlet, r.snapshots[0].outlet).conversion;
  EXPECT_EQ(r.snapshots[0].T_in, 400);
  double last_T = 0;
  for (const Snapshot &s : r.snapshots) {
    SCOPED_TRACE(testing::Message() << "t = " << s.t);
    const double X = figures(r.inlet, s.outlet).conversion;
    EXPECT_GE(s.T_in, last_T);
    EXPECT_LE(s.T_in, 980);
    if (s.T_in < 980) {
      // At or just past the root: d X / d T is about 1e-4 per K here.
      EXPECT_GE(X, X0 - 1e-9);
      EXPECT_LE(X, X0 + 1e-7);
    } else {
      EXPECT_LT(X, X0);
    }
    ASSERT_FALSE(s.profile.empty());
    EXPECT_EQ(s.profile.front().gas.T, s.T_in);
    last_T = s.T_in;
  }
  EXPECT_EQ(r.snapshots.back().T_in, 980);
  EXPECT_LT(r.snapshots[3].T_in, 980);
  // The same run without profiles (a study's) is the same run, bit for bit.
  Case bare = c;
  bare.keep_profiles = false;
  EXPECT_EQ(all_figures(run(bare)), all_figures(r));
  // Held with no room to rise: the inlet stays at its start, and the run
  // is the constant case's (to the passes' tolerance: the held run's first
  // pass, for the target, leaves the pass a different first step).
  Case flat;
  flat.T_in = 700;
  Case at_top = flat;
  at_top.T_hold_max = 700;
  const Result held = run(at_top), constant = run(flat);
  ASSERT_EQ(held.snapshots.size(), constant.snapshots.size());
  for (std::size_t i = 0; i < held.snapshots.size(); ++i) {
    EXPECT_EQ(held.snapshots[i].T_in, 700);
    EXPECT_NEAR(held.snapshots[i].outlet.F[1], constant.snapshots[i].outlet.F[1], 1e-8);
    EXPECT_NEAR(held.snapshots[i].coke_mean, constant.snapshots[i].coke_mean,
                1e-5 * constant.snapshots[i].coke_mean);
  }
}

// A start where the fresh bed converts all its butene to what a pass
// resolves: the conversion to hold is flat in the inlet, and a held inlet
// has no temperature to find.  The run is refused at once with the butene
// left and what to do instead; a start that leaves enough runs to its end.
// (Without the refusal the coke's steps collapse from 840 K up and these
// runs do not end: the suite's timeout holds them.)
TEST(ReactorHeldConversion, ASaturatedStartIsRefusedNotStalled) {
  const struct {
    double start;
    std::string message; // empty: runs to its end
  } cases[] = {
      {820, ""},
      {835, ""},
      {850, "inlet.T.start = 850.0: the fresh bed leaves "},
      {900, "inlet.T.start = 900.0: the fresh bed leaves "},
      {979, "inlet.T.start = 979.0: the fresh bed leaves "},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.start);
    Case c;
    c.mass = 4;
    c.regeneration = 0.3;
    c.T_in = k.start;
    c.T_hold_max = 980;
    Result r;
    std::string error;
    const bool ok = run_reactor(c, exports(), r, error);
    EXPECT_EQ(ok, k.message.empty()) << error;
    if (k.message.empty()) {
      ASSERT_EQ(r.snapshots.size(), c.times.size());
      EXPECT_EQ(r.snapshots.front().T_in, k.start);
      EXPECT_GE(r.snapshots.back().T_in, k.start);
      continue;
    }
    EXPECT_FALSE(r.stopped);
    EXPECT_TRUE(r.snapshots.empty());
    EXPECT_EQ(error.substr(0, k.message.size()), k.message) << error;
    for (const std::string words :
         {" of its 3 kmol/h of butene there, under 1e-07 kmol/h (100 times the flows' absolute "
          "tolerance along the bed)",
          "a held inlet has no temperature to find",
          "start lower, feed more butene or take a smaller bed"})
      EXPECT_NE(error.find(words), std::string::npos) << error;
  }
}

} // namespace
