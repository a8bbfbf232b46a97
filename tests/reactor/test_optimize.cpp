// The optimiser as a table of problems: on functions known in closed form
// (a quadratic held by a limit, a kink, bounds, a function undefined over
// part of its box), and on the default case, through the library loaded
// by file name: a negative objective and a limit on a
// negative value (the scaling's signs), a limit whose figure is undefined
// over part of the box, an ftol finer than the runs' error estimate, two
// starts from the hypercube, a budget that runs out, an optimum held by an
// upper bound (the one-sided gradient's sign there), the check's words
// where the best point is held by cases that do not give the objective,
// and the sensitivities at a point.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "study/optimize.hpp"
#include "study/settings.hpp"
#include "study/study.hpp"

namespace {

using namespace morvel::reactor;
namespace opt = morvel::reactor::optimize;
using morvel::test::exports;

struct SearchRow {
  const char *name;
  std::vector<std::string> set, free;
  const char *objective;
  bool maximize;
  std::vector<std::string> limits;
  const char *at = "";
  std::size_t starts = 1;
  double ftol = 0;
  std::size_t max_evaluations = 200;
};

opt::Problem problem(const SearchRow &s) {
  opt::Problem p;
  std::string error;
  for (const std::string &text : s.set) {
    Setting st;
    EXPECT_TRUE(parse_setting(text, "--set", st, error)) << error;
    apply({st}, p.base);
  }
  study::Refusal r;
  EXPECT_TRUE(study::reported_times(s.at, *s.at != 0, p.base, p.at, r)) << r.why;
  for (const std::string &text : s.free) {
    opt::Free f;
    opt::Refusal refusal;
    EXPECT_TRUE(opt::parse_free(text, p.base, f, refusal)) << refusal.why;
    p.free.push_back(f);
  }
  p.objective_name = s.objective;
  p.maximize = s.maximize;
  EXPECT_TRUE(opt::find_figure(s.objective, p.at, "--maximize", p.objective, error)) << error;
  for (const std::string &text : s.limits) {
    opt::Limit l;
    opt::Refusal refusal;
    EXPECT_TRUE(opt::parse_limit(text, p.base, p.at, l, refusal)) << refusal.why;
    p.limits.push_back(l);
  }
  p.starts = s.starts;
  p.ftol = s.ftol;
  p.threads = 4;
  p.max_evaluations = s.max_evaluations;
  opt::Refusal refusal;
  EXPECT_TRUE(opt::check(p, refusal)) << refusal.why;
  return p;
}

opt::Answer solve(const opt::Problem &p, std::vector<opt::Point> *rows = nullptr) {
  opt::Answer a;
  std::string error;
  std::atomic<bool> stop{false};
  EXPECT_TRUE(opt::solve(
      p, exports(),
      [&](const opt::Point &pt) {
        if (rows)
          rows->push_back(pt);
      },
      stop, a, error))
      << error;
  return a;
}

// The figure of one point of the free fields.
double figure_at(const opt::Problem &p, const std::vector<double> &x, std::size_t figure) {
  Case c = p.base;
  for (std::size_t j = 0; j < x.size(); ++j)
    p.free[j].field->set(c, x[j]);
  const study::Outcome o = study::run_one(c, exports(), 0);
  EXPECT_EQ(o.status, study::Status::ok) << o.reason;
  return study::figures_of(o.result, p.at)[figure];
}

std::size_t index_of(const opt::Problem &p, const std::string &name) {
  const std::vector<std::string> names = study::figure_names(p.at);
  return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

const std::vector<std::string> cycle = {"cycle.regeneration=0.3"};

TEST(Optimize, ANegativeObjectiveIsMaximisedAndALimitOnANegativeValueHolds) {
  // The yield at t = 0 is below zero at the box's centre: the scale NLopt
  // sees is its size, so that maximising still climbs.  yield >= -1 holds
  // everywhere: it changes nothing.
  const SearchRow plain{"negative", {}, {"bed.mass=1:4"}, "yield", true, {}, "0"};
  SearchRow limited = plain;
  limited.limits = {"yield>=-1"};
  const opt::Problem p = problem(plain), q = problem(limited);
  const double centre = figure_at(p, {2.5}, p.objective);
  ASSERT_LT(centre, 0);
  const opt::Answer a = solve(p), b = solve(q);
  ASSERT_TRUE(a.found);
  EXPECT_EQ(a.verdict, opt::Verdict::optimum);
  for (double x : {1.0, 1.75, 2.5, 3.25, 4.0})
    EXPECT_LE(figure_at(p, {x}, p.objective), a.objective + a.ftol) << x;
  ASSERT_TRUE(b.found);
  EXPECT_EQ(b.verdict, opt::Verdict::optimum);
  EXPECT_EQ(b.objective, a.objective);
  EXPECT_EQ(b.x, a.x);
  ASSERT_EQ(b.limit_active.size(), 1u);
  EXPECT_FALSE(b.limit_active[0]);
}

TEST(Optimize, ALimitWhoseFigureIsUndefinedThereDoesNotHold) {
  // t_best_h is defined only where the cycle's production is ever positive
  // (little butadiene in the feed); a point where it is not cannot meet a
  // limit on it, however the objective stands there.
  const opt::Problem p = problem({"undefined limit", cycle, {"feed.butadiene=0:0.6"}, "yield",
                                  false, {"t_best_h<=100"}, "", 2});
  std::vector<opt::Point> rows;
  const opt::Answer a = solve(p, &rows);
  ASSERT_TRUE(a.found);
  EXPECT_TRUE(std::isfinite(a.figures[index_of(p, "t_best_h")]));
  EXPECT_TRUE(std::isfinite(a.limit_values[0]));
}

TEST(Optimize, AnFtolFinerThanTheErrorEstimateIsRaisedToIt) {
  const SearchRow base{"ftol", {}, {"bed.mass=1:4"}, "yield", true, {}};
  struct Row {
    double ftol;
    bool raised;
  };
  for (const Row &r : {Row{1e-15, true}, Row{1e-3, false}}) {
    SearchRow s = base;
    s.ftol = r.ftol;
    const opt::Answer a = solve(problem(s));
    ASSERT_GT(a.error_estimate, 1e-15);
    ASSERT_LT(a.error_estimate, 1e-3);
    EXPECT_EQ(a.ftol_raised, r.raised) << r.ftol;
    EXPECT_EQ(a.ftol, r.raised ? a.error_estimate : r.ftol) << r.ftol;
  }
}

TEST(Optimize, TwoStartsBeginAtTheHypercubesPointsAndOneAtTheCentre) {
  for (std::size_t n : {1u, 2u, 3u}) {
    SearchRow s{"starts", {}, {"inlet.T=650:980", "bed.mass=1:4"}, "yield", true, {}};
    s.starts = n;
    const opt::Problem p = problem(s);
    const opt::Answer a = solve(p);
    ASSERT_EQ(a.starts.size(), n);
    if (n == 1) {
      EXPECT_EQ(a.starts[0].x0, (std::vector<double>{815, 2.5}));
      continue;
    }
    const std::vector<double> u = study::unit_hypercube(n, 2, p.seed);
    for (std::size_t k = 0; k < n; ++k)
      for (std::size_t j = 0; j < 2; ++j)
        EXPECT_DOUBLE_EQ(a.starts[k].x0[j],
                         p.free[j].low + (p.free[j].high - p.free[j].low) * u[k * 2 + j]);
  }
}

TEST(Optimize, AStartThatRunsOutOfItsBudgetSaysSo) {
  SearchRow s{"budget", cycle, {"inlet.T=650:980", "bed.mass=1:4"}, "cycle_production_kmol_per_h",
         true, {}};
  s.max_evaluations = 2;
  const opt::Answer a = solve(problem(s));
  ASSERT_TRUE(a.found);
  EXPECT_EQ(a.starts[0].ended, "MAXEVAL_REACHED");
  EXPECT_EQ(a.starts[0].ended_why, "its budget of 2 evaluations ran out");
  EXPECT_TRUE(a.budget_ran_out);
  EXPECT_EQ(a.starts[0].evaluations, 2u);
}

TEST(Optimize, AnOptimumHeldByTheUpperBound) {
  // The yield rises with the catalyst and falls with the inlet's
  // temperature: the heaviest, coolest bed, reached from the centre, is
  // held at its corner by the one-sided gradients there (a sign wrong at
  // the upper bound leaves the search short of the lower one).
  const opt::Problem p =
      problem({"upper", {}, {"bed.mass=1:4", "inlet.T=650:980"}, "yield", true, {}});
  std::vector<opt::Point> rows;
  const opt::Answer a = solve(p, &rows);
  ASSERT_TRUE(a.found);
  EXPECT_EQ(a.verdict, opt::Verdict::optimum);
  EXPECT_EQ(a.x, (std::vector<double>{4, 650}));
  EXPECT_EQ(a.bound, (std::vector<int>{1, -1}));
  // The gradient's pair at the bound lies below it.
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                          [](const opt::Point &pt) { return pt.role == "--bed.mass"; }));
}

TEST(Optimize, ABestPointAtTheEdgeOfUndefinedCasesIsNotAnOptimum) {
  // The longest time of best production lies where it stops being defined.
  SearchRow s{"edge", cycle, {"feed.butadiene=0:3"}, "t_best_h", true, {}};
  s.ftol = 1e-6;
  s.starts = 6;
  const opt::Answer a = solve(problem(s));
  ASSERT_TRUE(a.found);
  EXPECT_NE(a.verdict, opt::Verdict::optimum);
  EXPECT_STRNE(opt::verdict_words(a.verdict), opt::verdict_words(opt::Verdict::optimum));
  std::size_t undefined = 0;
  for (const opt::StartEnd &e : a.starts)
    if (!e.any_defined) {
      ++undefined;
      EXPECT_TRUE(e.any_ran);
      EXPECT_EQ(e.ended_why, "no point of it was defined to step from");
    }
  EXPECT_GT(undefined, 0u);
}

// A function of the free fields known in closed form: its figures (the
// objective first, then each limit's), none where it is undefined.
class Known : public opt::Evaluator {
public:
  using F = std::function<std::vector<double>(const std::vector<double> &)>;
  explicit Known(F f) : f_(std::move(f)) {}
  std::vector<opt::Value> run(const std::vector<std::vector<double>> &xs,
                              const std::vector<std::string> &, std::size_t, std::size_t,
                              unsigned) const override {
    std::vector<opt::Value> out;
    for (const std::vector<double> &x : xs) {
      asked.push_back(x);
      opt::Value v;
      v.figures = f_(x);
      v.ran = true;
      if (v.figures.empty())
        v.why = "undefined there";
      out.push_back(std::move(v));
    }
    return out;
  }
  mutable std::vector<std::vector<double>> asked;

private:
  F f_;
};

// A problem on boxes of fields whose names only label the points.
opt::Problem known(std::vector<std::pair<double, double>> boxes, bool maximize,
                   std::vector<std::pair<bool, double>> limits = {}, std::size_t starts = 1) {
  static const char *names[] = {"inlet.T", "bed.mass"};
  opt::Problem p;
  std::string error;
  for (std::size_t j = 0; j < boxes.size(); ++j) {
    opt::Free f;
    f.field = field_named(names[j], error);
    f.low = boxes[j].first;
    f.high = boxes[j].second;
    f.xtol = (f.high - f.low) / 1000;
    p.free.push_back(f);
  }
  p.objective = 0;
  p.objective_name = "f";
  p.maximize = maximize;
  for (std::size_t i = 0; i < limits.size(); ++i) {
    opt::Limit l;
    l.figure = "g";
    l.index = 1 + i;
    l.at_most = limits[i].first;
    l.value = limits[i].second;
    p.limits.push_back(l);
  }
  p.ftol = 1e-9;
  p.starts = starts;
  p.threads = 1;
  opt::Refusal refusal;
  EXPECT_TRUE(opt::check(p, refusal)) << refusal.why;
  return p;
}

opt::Answer solve_known(const opt::Problem &p, const Known &k) {
  opt::Answer a;
  std::string error;
  std::atomic<bool> stop{false};
  EXPECT_TRUE(opt::solve(p, k, stop, a, error)) << error;
  return a;
}

TEST(OptimizeKnown, TheOptimaOfFunctionsKnownInClosedForm) {
  struct Row {
    const char *name;
    opt::Problem p;
    Known::F f;
    std::vector<double> x;  // the optimum, to each field's xtol
    std::vector<int> bound; // the bounds that hold it
    std::vector<bool> active;
  };
  const auto sq = [](double v) { return v * v; };
  const Row rows[] = {
      // Maximum at (3, 2) beyond x + y <= 4: held by the limit at the point
      // of the line nearest it.
      {"a quadratic held by a limit", known({{0, 10}, {0, 10}}, true, {{true, 4}}),
       [&](const std::vector<double> &x) {
         return std::vector<double>{-sq(x[0] - 3) - sq(x[1] - 2), x[0] + x[1]};
       },
       {2.5, 1.5}, {0, 0}, {true}},
      // The same, a limit on a negative value (x - y >= -1 with y's peak
      // moved to 8, held at (5, 6)): the scale is its size, its sign kept.
      {"a limit on a negative value", known({{0, 10}, {0, 10}}, true, {{false, -1}}),
       [&](const std::vector<double> &x) {
         return std::vector<double>{-sq(x[0] - 3) - sq(x[1] - 8), x[0] - x[1]};
       },
       {5, 6}, {0, 0}, {true}},
      // A negative objective everywhere, minimised at a kink.
      {"a kink", known({{0, 10}}, false),
       [](const std::vector<double> &x) { return std::vector<double>{std::fabs(x[0] - 3) + 1}; },
       {3}, {0}, {}},
      // Rising to the upper bound in one field, the lower in the other.
      {"two bounds", known({{0, 10}, {-5, 5}}, true),
       [](const std::vector<double> &x) { return std::vector<double>{x[0] - x[1] - 20}; },
       {10, -5}, {1, -1}, {}},
      // A peak inside the box, within an xtol of its lower end: the bound
      // does not hold it.
      {"a peak an xtol from a bound", known({{0, 10}}, true),
       [&](const std::vector<double> &x) { return std::vector<double>{-sq(x[0] - 0.005)}; },
       {0.005}, {0}, {}},
      // The least y (a free field as the objective, its own value) with
      // x + y >= 5: x goes to its upper bound, which holds it there through
      // the limit although the objective does not depend on x.
      {"a bound held by a limit the objective does not see",
       known({{0, 3}, {0, 10}}, false, {{false, 5}}),
       [](const std::vector<double> &x) { return std::vector<double>{x[1], x[0] + x[1]}; },
       {3, 2}, {1, 0}, {true}},
  };
  for (const Row &r : rows) {
    const Known k(r.f);
    const opt::Answer a = solve_known(r.p, k);
    ASSERT_TRUE(a.found) << r.name;
    EXPECT_EQ(a.verdict, opt::Verdict::optimum) << r.name;
    for (std::size_t j = 0; j < r.x.size(); ++j)
      EXPECT_NEAR(a.x[j], r.x[j], r.p.free[j].xtol) << r.name << " " << j;
    EXPECT_EQ(a.bound, r.bound) << r.name;
    EXPECT_EQ(a.limit_active, r.active) << r.name;
    for (const std::vector<double> &x : k.asked)
      for (std::size_t j = 0; j < x.size(); ++j) {
        EXPECT_GE(x[j], r.p.free[j].low) << r.name;
        EXPECT_LE(x[j], r.p.free[j].high) << r.name;
      }
  }
}

TEST(OptimizeKnown, ABestPointHeldByWhereTheFunctionIsUndefinedIsNotAnOptimum) {
  // Rising to x = 5, undefined beyond: the best point lies at the edge.
  const opt::Problem p = known({{0, 10}}, true);
  const Known k([](const std::vector<double> &x) {
    return x[0] > 5 ? std::vector<double>{} : std::vector<double>{x[0]};
  });
  const opt::Answer a = solve_known(p, k);
  ASSERT_TRUE(a.found);
  EXPECT_EQ(a.verdict, opt::Verdict::edge);
  EXPECT_LE(a.x[0], 5);
  ASSERT_EQ(a.neighbour_x.size(), 1u);
  EXPECT_GT(a.neighbour_x[0], 5);
  EXPECT_EQ(a.neighbour_why, "undefined there");
}

TEST(OptimizeKnown, ABetterNeighbourWithinTheLimitsIsNamed) {
  // A step up a little above the centre, out of the gradient's reach (its
  // pair is a thousandth of an xtol of 0.01 away) but within an xtol: the
  // method stops where it starts, the check finds the step.
  const opt::Problem p = known({{0, 10}}, true);
  const Known k([](const std::vector<double> &x) {
    return std::vector<double>{x[0] < 5.004 ? 0.0 : 1.0};
  });
  const opt::Answer a = solve_known(p, k);
  ASSERT_TRUE(a.found);
  EXPECT_EQ(a.x[0], 5);
  EXPECT_EQ(a.verdict, opt::Verdict::better_nearby);
  EXPECT_EQ(a.neighbour_x, (std::vector<double>{5.01}));
  EXPECT_EQ(a.neighbour_objective, 1);
}

TEST(OptimizeKnown, StartsThatEndBesideTheBestButDisagreeBeyondFtol) {
  // A smooth peak at 4 with a ripple finer than an xtol (0.01) and far
  // above ftol (1e-9): the starts end on the ripple's crests beside each
  // other, their objectives apart by more than ftol, while neither
  // neighbour of the best, an xtol down the peak, is better.
  const opt::Problem p = known({{0, 10}}, true, {}, 4);
  const Known k([](const std::vector<double> &x) {
    return std::vector<double>{-(x[0] - 4) * (x[0] - 4) + 1e-6 * std::sin(3e3 * x[0])};
  });
  const opt::Answer a = solve_known(p, k);
  ASSERT_TRUE(a.found);
  EXPECT_EQ(a.verdict, opt::Verdict::starts_disagree);
  const auto other = std::find_if(a.starts.begin(), a.starts.end(), [&](const opt::StartEnd &e) {
    return e.x == a.neighbour_x;
  });
  ASSERT_NE(other, a.starts.end());
  EXPECT_LE(std::fabs(other->x[0] - a.x[0]), p.free[0].xtol);
  EXPECT_GT(std::fabs(other->objective - a.objective), p.ftol);
}

// The sensitivities at a search's point are those of its case: the
// objective's and each limit's figure once, by each free field that has a
// derivative there (one at zero has none, and says why), every case
// reported as a point of the search and counted among its runs; none
// without a point or once stopped.
TEST(Optimize, TheSensitivitiesAtThePointAreThoseOfItsCase) {
  const opt::Problem p = problem({"sens", {}, {"inlet.T=650:980", "feed.butadiene=0:3"},
                                  "yield", true, {"yield>=0", "T_out_K<=2000"}});
  opt::Answer a;
  a.found = true;
  a.verdict = opt::Verdict::optimum;
  a.x = {700, 0};
  a.runs = 5;
  std::vector<opt::Point> rows;
  std::atomic<bool> stop{false};
  const auto keep = [&](const opt::Point &pt) { rows.push_back(pt); };
  opt::sensitivities_at(p, exports(), keep, stop, a);
  const opt::Sensitivities &s = a.sensitivities;
  ASSERT_TRUE(s.made && s.computed) << s.error;
  EXPECT_EQ(s.figures, (std::vector<std::string>{"yield", "T_out_K"}));
  ASSERT_EQ(s.fields, std::vector<const Field *>{p.free[0].field});
  ASSERT_EQ(s.refused.size(), 1u);
  EXPECT_EQ(s.refused[0].rfind("feed.butadiene = 0: the step is a share of the value", 0), 0u)
      << s.refused[0];
  // The base case and four a field, at two tolerances.
  EXPECT_EQ(s.table.runs, 10u);
  EXPECT_EQ(a.runs, 15u);
  ASSERT_EQ(rows.size(), 10u);
  std::size_t stepped = 0;
  for (const opt::Point &pt : rows) {
    EXPECT_EQ(pt.start, opt::Point::none);
    EXPECT_EQ(pt.x[1], 0.0);
    const bool base = pt.role == "sensitivity" || pt.role == "sensitivity tight";
    stepped += !base;
    EXPECT_TRUE(base || pt.role == "sensitivity inlet.T" || pt.role == "sensitivity tight inlet.T")
        << pt.role;
    EXPECT_EQ(base, pt.x[0] == 700) << pt.role << " " << pt.x[0];
  }
  EXPECT_EQ(stepped, 8u);
  // The same as the sensitivities of the case at the point, bit for bit.
  sensitivity::Request r;
  r.base = p.base;
  p.free[0].field->set(r.base, 700);
  p.free[1].field->set(r.base, 0);
  r.at = p.at;
  r.figures = {p.objective, p.limits[1].index};
  r.figure_names = s.figures;
  r.fields = s.fields;
  r.threads = 3;
  sensitivity::Answer direct;
  std::string error;
  ASSERT_TRUE(sensitivity::compute(r, exports(), stop, direct, error)) << error;
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(direct.figures[i], s.table.figures[i]) << i;
    EXPECT_EQ(direct.d[i][0].value, s.table.d[i][0].value) << i;
    EXPECT_EQ(direct.d[i][0].error, s.table.d[i][0].error) << i;
  }

  // Nothing without a point, nor once stopped.
  for (const bool found : {false, true}) {
    opt::Answer none = a;
    none.found = found;
    none.runs = 5;
    std::atomic<bool> stopped{found};
    rows.clear();
    opt::sensitivities_at(p, exports(), keep, stopped, none);
    EXPECT_FALSE(none.sensitivities.made) << found;
    EXPECT_TRUE(rows.empty() && none.runs == 5) << found;
  }
}

} // namespace
