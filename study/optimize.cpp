#include "study/optimize.hpp"

#include "text/decimal.hpp"
#include "text/numbers.hpp"
#include "text/split.hpp"

#include "reactor/columns.hpp"
#include "study/differences.hpp"
#include "reactor/refine.hpp"
#include "study/settings.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>
#include <ranges>

#if defined(MORVEL_HAVE_NLOPT)
#include <nlopt.h>
#endif

namespace morvel::reactor::optimize {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

} // namespace

const char *verdict_words(Verdict v) {
  switch (v) {
  case Verdict::optimum: return "optimum";
  case Verdict::edge: return "the best point found, at the edge of the cases that fail: not an optimum";
  case Verdict::better_nearby:
    return "the best point found, with a better one an xtol away: not an optimum";
  case Verdict::starts_disagree:
    return "the best point found, where the starts that end beside it disagree beyond ftol: not "
           "an optimum";
  case Verdict::stopped:
    return "the best point found before the search was stopped: not an optimum";
  case Verdict::no_feasible: return "no point of the box meets the limits";
  case Verdict::nothing_defined: return "no case ran to its end with the figures defined";
  }
  return "";
}

RowOrder row_order(const Point &pt) {
  const int phase = pt.start != Point::none                                   ? 1
                    : pt.role == "centre" || pt.role == "estimate"            ? 0
                    : pt.role.starts_with("check ") || pt.role.starts_with("bound ") ? 2
                    : pt.role.starts_with("sensitivity")                      ? 3
                                                                              : 4;
  return {phase, pt.start, pt.iteration, pt.position, pt.x, pt.role};
}

void sensitivities_at(const Problem &p, const Exports &e,
                      const std::function<void(const Point &)> &ran,
                      const std::atomic<bool> &stop, Answer &a) {
  Sensitivities &out = a.sensitivities;
  out = Sensitivities{};
  if (!a.found || stop.load())
    return;
  out.made = true;
  sensitivity::Request r;
  r.base = p.base;
  for (std::size_t j = 0; j < p.free.size(); ++j)
    p.free[j].field->set(r.base, a.x[j]);
  r.at = p.at;
  r.threads = p.threads;
  // The row's figures among the objective and the limits: a free field's
  // own value is no figure to differentiate.
  const auto differentiate = [&](const std::string &name, std::size_t index) {
    if (free_figure(p, index) == Refusal::none &&
        std::find(out.figures.begin(), out.figures.end(), name) == out.figures.end()) {
      out.figures.push_back(name);
      r.figures.push_back(index);
    }
  };
  differentiate(p.objective_name, p.objective);
  for (const Limit &l : p.limits)
    differentiate(l.figure, l.index);
  r.figure_names = out.figures;
  for (const Free &f : p.free) {
    const std::string why = sensitivity::field_refusal(*f.field, r.base, r.step);
    if (why.empty())
      r.fields.push_back(f.field);
    else
      out.refused.push_back(why);
  }
  out.fields = r.fields;
  if (r.fields.empty() || r.figures.empty())
    return;
  // Each case as a point of the search: the free fields at the point, the
  // stepped one at its step.
  const auto report = [&](const Field *f, double v, bool tight, const study::Outcome &o) {
    Point pt;
    pt.x = a.x;
    for (std::size_t j = 0; j < p.free.size(); ++j)
      if (p.free[j].field == f)
        pt.x[j] = v;
    pt.role = tight ? "sensitivity tight" : "sensitivity";
    if (f)
      pt.role.append(" ").append(f->name());
    pt.outcome = o;
    ran(pt);
  };
  out.computed = sensitivity::compute(r, e, stop, out.table, out.error, report);
  a.runs += out.table.runs;
  a.failed += out.table.failed;
}

#if !defined(MORVEL_HAVE_NLOPT)

bool solve(const Problem &, const Exports &, const std::function<void(const Point &)> &,
           const std::atomic<bool> &, Answer &, std::string &error) {
  error = missing;
  return false;
}

bool solve(const Problem &, const Evaluator &, const std::atomic<bool> &, Answer &,
           std::string &error) {
  error = missing;
  return false;
}

#else

namespace {

std::string text_of(double v) { return text::shortest(v); }

// What the front end calls the objective's tolerance in a message.
std::string ftol_name(const Problem &p) {
  return p.names ? p.names(Refusal::Item::ftol) : "ftol";
}

struct Opt {
  nlopt_opt o;
  explicit Opt(nlopt_algorithm a, unsigned n) : o(nlopt_create(a, n)) {}
  ~Opt() {
    if (o)
      nlopt_destroy(o);
  }
  Opt(const Opt &) = delete;
  Opt &operator=(const Opt &) = delete;
};

} // namespace

namespace {

// Runs points of the free fields (in their units) through the case study's
// runner, reports each case and gives its figures.
class StudyEvaluator : public Evaluator {
public:
  StudyEvaluator(const Problem &p, const Exports &e, const std::function<void(Point &&)> &ran,
                 const std::atomic<bool> &stop)
      : p_(p), e_(e), ran_(ran), stop_(stop) {
    for (const Free &f : p.free) {
      fields_.push_back(f.field);
      texts_.push_back(f.text);
    }
  }

  // The points one after another, or at once on threads; none once stop
  // is set.
  std::vector<Value> run(const std::vector<std::vector<double>> &xs,
                         const std::vector<std::string> &roles, std::size_t start,
                         std::size_t iteration, unsigned threads) const override {
    std::vector<double> values;
    for (const std::vector<double> &x : xs)
      values.insert(values.end(), x.begin(), x.end());
    const study::Design d = study::listed_design(fields_, texts_, std::move(values));
    std::vector<Value> out(xs.size());
    auto take = [&](study::Outcome &&o) {
      const std::size_t i = o.index;
      Value &v = out[i];
      if (o.status == study::Status::ok) {
        v.ran = true;
        v.figures = point_figures(study::figures_of(o.result, p_.at), xs[i]);
        std::string undefined;
        if (!std::isfinite(v.figures[p_.objective]))
          undefined = p_.objective_name;
        for (const Limit &l : p_.limits)
          if (undefined.empty() && !std::isfinite(v.figures[l.index]))
            undefined = l.figure;
        if (!undefined.empty()) {
          v.figures.clear();
          v.why = undefined + " is not defined there";
        } else {
          v.cycle_end = cycle_end_words(study::case_at(p_.base, d, i), o.result.end);
        }
      } else {
        v.why = o.reason;
      }
      Point pt;
      pt.start = start;
      pt.iteration = iteration;
      pt.position = i;
      pt.role = roles[i];
      pt.x = xs[i];
      pt.outcome = std::move(o);
      ran_(std::move(pt));
    };
    if (threads > 1 && xs.size() > 1) {
      study::run(p_.base, d, study::every_case(d.count), e_, threads, stop_, take);
    } else {
      for (std::size_t i = 0; i < d.count; ++i) {
        if (stop_.load())
          break;
        take(study::run_one(study::case_at(p_.base, d, i), e_, i));
      }
    }
    for (Value &v : out)
      if (v.figures.empty() && v.why.empty()) {
        v.why = "not run: the search was stopped";
        v.skipped = true;
      }
    return out;
  }

private:
  const Problem &p_;
  const Exports &e_;
  const std::function<void(Point &&)> &ran_;
  const std::atomic<bool> &stop_;
  std::vector<const Field *> fields_;
  std::vector<std::string> texts_;
};

// The free fields' values at a point scaled to the box, [0, 1] each.
std::vector<double> physical(const std::vector<Free> &free, const std::vector<double> &u) {
  std::vector<double> x(u.size());
  for (std::size_t j = 0; j < u.size(); ++j) {
    const Free &f = free[j];
    x[j] = u[j] <= 0 ? f.low : u[j] >= 1 ? f.high : f.low + (f.high - f.low) * u[j];
  }
  return x;
}

// A limit's violation, relative to its value (absolute where it is 0):
// above zero where the figure lies beyond it.
double violation(const Limit &l, double figure) {
  const double scale = l.value != 0 ? std::fabs(l.value) : 1.0;
  return (l.at_most ? figure - l.value : l.value - figure) / scale;
}

// The worst violation of the limits by a row's figures (0 where all hold).
double worst_violation(const Problem &p, const std::vector<double> &fig) {
  double v = 0;
  for (const Limit &l : p.limits)
    v = std::max(v, violation(l, fig[l.index]));
  return v;
}

// The gradient's points around u (the free fields scaled to [0, 1]): each
// field's pair of the one stencil (study/differences), central where
// both lie in the box, else both to the side that does, and what each
// point is for.
struct Stencil {
  std::vector<std::vector<double>> points; // two per field, after the point itself
  std::vector<std::string> roles;
  std::vector<differences::Pair> pairs; // per field
};

Stencil stencil_around(const std::vector<double> &u, double h, const std::vector<Free> &free) {
  Stencil s;
  for (std::size_t j = 0; j < u.size(); ++j) {
    const differences::Pair pair = differences::pair_in_box(u[j], h, 0, 1);
    std::vector<double> a = u, b = u;
    a[j] = pair.a;
    b[j] = pair.b;
    const std::string name = free[j].field->name();
    const char *sign = pair.side < 0 ? "-" : "+";
    s.roles.push_back(sign + name);
    s.roles.push_back(pair.side == 0 ? "-" + name : sign + (sign + name));
    s.points.push_back(std::move(a));
    s.points.push_back(std::move(b));
    s.pairs.push_back(pair);
  }
  return s;
}

// One start's search: NLopt's loop on the free fields scaled to [0, 1],
// each point it asks for a value of the evaluator's (with its gradient's
// pairs where the method takes one), the last one kept for the limits'
// call at the same point.
class Search {
public:
  Search(const Problem &p, const Evaluator &ev, std::size_t start, unsigned threads, double fscale,
         const std::atomic<bool> &stop)
      : p_(p), ev_(ev), start_(start), threads_(threads), fscale_(fscale), stop_(stop) {}

  StartEnd run(std::vector<double> u0, std::size_t max_evaluations, double ftol) {
    StartEnd end;
    const unsigned n = static_cast<unsigned>(p_.free.size());
    end.x0 = physical(p_.free, u0);
    Opt o(nlopt_algorithm_from_string(p_.algorithm.c_str()), n);
    std::vector<double> lo(n, 0.0), hi(n, 1.0), xtol(n);
    for (unsigned j = 0; j < n; ++j)
      xtol[j] = p_.free[j].xtol / (p_.free[j].high - p_.free[j].low);
    nlopt_set_lower_bounds(o.o, lo.data());
    nlopt_set_upper_bounds(o.o, hi.data());
    nlopt_set_min_objective(o.o, &Search::objective, this);
    if (!p_.limits.empty()) {
      std::vector<double> tol(p_.limits.size(), constraint_tol);
      nlopt_add_inequality_mconstraint(o.o, static_cast<unsigned>(p_.limits.size()),
                                       &Search::constraints, this, tol.data());
    }
    nlopt_set_xtol_abs(o.o, xtol.data());
    nlopt_set_ftol_abs(o.o, ftol / fscale_);
    nlopt_set_maxeval(o.o, static_cast<int>(max_evaluations));
    opt_ = o.o;
    double fmin = 0;
    const nlopt_result r = nlopt_optimize(o.o, u0.data(), &fmin);
    end.ended = stopped_.empty() ? nlopt_result_to_string(r) : stopped_;
    if (!any_defined_)
      end.ended_why = "no point of it was defined to step from";
    else if (r == NLOPT_MAXEVAL_REACHED && stopped_.empty())
      end.ended_why =
          "its budget of " + std::to_string(max_evaluations) + " evaluations ran out";
    end.any_ran = any_ran_;
    end.any_defined = any_defined_;
    end.evaluations = evaluations_;
    end.runs = runs_;
    end.path = std::move(path_);
    end.feasible = best_.found;
    end.x = best_.found ? best_.x : std::vector<double>(n, nan);
    end.objective = best_.found ? best_.objective : nan;
    end.violation = least_.violation;
    end.least_violation_x = least_.x;
    return end;
  }

  const std::vector<double> &best_figures() const { return best_.figures; }
  const std::vector<double> &least_figures() const { return least_.figures; }
  const std::string &best_cycle_end() const { return best_.cycle_end; }

  // NLopt's tolerance on each scaled limit.
  static constexpr double constraint_tol = 1e-9;

private:
  struct Eval {
    std::vector<double> u;
    bool ok = false;
    double f = nan;             // scaled objective, minimised
    std::vector<double> g;      // scaled limits, <= 0 met
    std::vector<double> df, dg; // d/du: df[j], dg[i * n + j]
    bool has_gradient = false;
  };
  struct Best {
    bool found = false;
    double objective = nan, violation = std::numeric_limits<double>::infinity();
    std::vector<double> x, figures;
    std::string cycle_end;
  };

  double scaled_objective(const std::vector<double> &fig) const {
    const double f = fig[p_.objective] / fscale_;
    return p_.maximize ? -f : f;
  }

  // A point far beyond every limit and worse than any, so that the method
  // steps back from it: a case that failed, stopped or left a figure
  // undefined, or a point that is not one of the box's.
  Eval bad_point(const std::vector<double> &uv, bool gradient) const {
    const std::size_t n = p_.free.size(), m = p_.limits.size();
    Eval ev;
    ev.u = uv;
    ev.has_gradient = gradient;
    ev.g.assign(m, bad);
    ev.df.assign(n, 0);
    ev.dg.assign(m * n, 0);
    ev.ok = false;
    ev.f = bad;
    return ev;
  }

  const Eval &evaluate(const double *u, bool gradient) {
    const std::size_t n = p_.free.size();
    const std::vector<double> uv(u, u + n);
    if (last_.u == uv && (last_.has_gradient || !gradient))
      return last_;
    ++evaluations_;
    if (!std::all_of(uv.begin(), uv.end(), [](double v) { return v >= 0 && v <= 1; })) {
      // A method may ask for a point off the box (or NaN): no case of it
      // is run.
      path_.push_back(physical(p_.free, uv));
      last_ = bad_point(uv, gradient);
      return last_;
    }
    path_.push_back(physical(p_.free, uv));
    std::vector<std::vector<double>> xs{physical(p_.free, uv)};
    std::vector<std::string> roles{"x"};
    Stencil st;
    const double h = p_.step;
    if (gradient) {
      st = stencil_around(uv, h, p_.free);
      for (const std::vector<double> &a : st.points)
        xs.push_back(physical(p_.free, a));
      roles.insert(roles.end(), st.roles.begin(), st.roles.end());
    }
    const std::vector<Value> vals = ev_.run(xs, roles, start_, evaluations_, threads_);
    for (const Value &v : vals) {
      runs_ += v.skipped ? 0 : 1;
      // A point the stop kept from running: this start was cut short,
      // whatever NLopt makes of the evaluation it lacks.
      if (v.skipped)
        stopped_ = "interrupted";
      any_ran_ = any_ran_ || v.ran;
      any_defined_ = any_defined_ || !v.figures.empty();
    }
    const std::vector<double> &f0 = vals[0].figures;
    if (f0.empty()) {
      last_ = bad_point(uv, gradient);
      return last_;
    }
    const std::size_t m = p_.limits.size();
    Eval ev;
    ev.u = uv;
    ev.has_gradient = gradient;
    ev.g.assign(m, 0);
    ev.df.assign(n, 0);
    ev.dg.assign(m * n, 0);
    ev.ok = true;
    ev.f = scaled_objective(f0);
    for (std::size_t i = 0; i < m; ++i)
      ev.g[i] = violation(p_.limits[i], f0[p_.limits[i].index]);
    note(uv, vals[0], ev);
    if (gradient)
      for (std::size_t j = 0; j < n; ++j) {
        const std::vector<double> &a = vals[1 + 2 * j].figures, &b = vals[2 + 2 * j].figures;
        // The derivative of one scaled value v(fig) from the pair; a point
        // that gave no figures gives no value, and a field with neither
        // (no derivative) moves the method by nothing.
        auto d = [&](auto value) {
          const double va = a.empty() ? differences::nan : value(a);
          const double vb = b.empty() ? differences::nan : value(b);
          const double dv = differences::pair_derivative(st.pairs[j], h, value(f0), va, vb);
          return std::isnan(dv) ? 0.0 : dv;
        };
        ev.df[j] = d([&](const std::vector<double> &f) { return scaled_objective(f); });
        for (std::size_t i = 0; i < m; ++i) {
          const Limit &l = p_.limits[i];
          ev.dg[i * n + j] =
              d([&](const std::vector<double> &f) { return violation(l, f[l.index]); });
        }
      }
    last_ = ev;
    return last_;
  }

  // Keeps the best point within the limits, and the one nearest them.
  void note(const std::vector<double> &u, const Value &val, const Eval &ev) {
    double v = 0;
    for (double g : ev.g)
      v = std::max(v, g);
    const std::vector<double> &fig = val.figures;
    const double obj = fig[p_.objective];
    if (v <= feasible_share) {
      if (!best_.found || (p_.maximize ? obj > best_.objective : obj < best_.objective)) {
        best_.found = true;
        best_.objective = obj;
        best_.x = physical(p_.free, u);
        best_.figures = fig;
        best_.cycle_end = val.cycle_end;
      }
    } else if (v < least_.violation) {
      least_.violation = v;
      least_.x = physical(p_.free, u);
      least_.figures = fig;
    }
  }

  static double objective(unsigned n, const double *u, double *grad, void *data) {
    Search &s = *static_cast<Search *>(data);
    if (s.stop_.load()) {
      s.stopped_ = "interrupted";
      nlopt_force_stop(s.opt_);
    }
    const Eval &ev = s.evaluate(u, grad != nullptr);
    if (grad)
      for (unsigned j = 0; j < n; ++j)
        grad[j] = ev.df[j];
    return ev.f;
  }

  static void constraints(unsigned m, double *result, unsigned n, const double *u, double *grad,
                          void *data) {
    Search &s = *static_cast<Search *>(data);
    const Eval &ev = s.evaluate(u, grad != nullptr);
    for (unsigned i = 0; i < m; ++i) {
      result[i] = ev.g[i];
      if (grad)
        for (unsigned j = 0; j < n; ++j)
          grad[i * n + j] = ev.dg[i * n + j];
    }
  }

  static constexpr double bad = 1e10;

  const Problem &p_;
  const Evaluator &ev_;
  std::size_t start_;
  unsigned threads_;
  double fscale_;
  const std::atomic<bool> &stop_;
  nlopt_opt opt_ = nullptr;
  Eval last_;
  Best best_, least_;
  std::size_t evaluations_ = 0, runs_ = 0;
  bool any_ran_ = false, any_defined_ = false;
  std::vector<std::vector<double>> path_;
  std::string stopped_;
};

// The objective's error estimate at the box's centre: the case and the same
// refined, as `reactor --error-estimate` runs it; from it the tolerance the
// search stops at, and the scale of the objective NLopt sees.
bool estimate(const Problem &p, const Exports &e, const std::function<void(Point &&)> &take,
              Answer &out, double &fscale, std::string &error) {
  const std::size_t n = p.free.size();
  Case centre = p.base;
  std::vector<double> xc(n);
  for (std::size_t j = 0; j < n; ++j) {
    xc[j] = (p.free[j].low + p.free[j].high) / 2;
    p.free[j].field->set(centre, xc[j]);
  }
  const Case fine = refined_case(centre);
  study::Outcome oc = study::run_one(centre, e, 0), of = study::run_one(fine, e, 1);
  std::vector<double> figc, figf;
  if (oc.status == study::Status::ok)
    figc = point_figures(study::figures_of(oc.result, p.at), xc);
  if (of.status == study::Status::ok)
    figf = point_figures(study::figures_of(of.result, p.at), xc);
  auto change = [&](std::size_t i) {
    return figc.empty() || figf.empty() ? nan : std::fabs(figf[i] - figc[i]);
  };
  const double fc = figc.empty() ? nan : figc[p.objective];
  for (const Limit &l : p.limits)
    out.limit_errors.push_back(change(l.index));
  const std::string why = oc.status != study::Status::ok ? "the case " + oc.reason
                          : of.status != study::Status::ok
                              ? "the refined case " + of.reason
                              : p.objective_name + " is not defined there";
  for (study::Outcome *o : {&oc, &of}) {
    Point pt;
    pt.role = o == &oc ? "centre" : "estimate";
    pt.position = o == &oc ? 0 : 1;
    pt.x = xc;
    pt.outcome = std::move(*o);
    take(std::move(pt));
  }
  out.error_estimate = change(p.objective);
  const bool estimated = std::isfinite(out.error_estimate);
  if (!estimated && !(p.ftol > 0)) {
    const auto value = [&](std::size_t j) {
      return p.free[j].field->name() + " = " + text_of(xc[j]);
    };
    const std::string where = text::joined(std::views::iota(std::size_t{0}, n), ", ", value);
    error = "the error estimate of " + p.objective_name + " at the box's centre (" + where +
            ") could not be made (" + why + "); give " + ftol_name(p) + " in the objective's unit";
    return false;
  }
  out.ftol = p.ftol > 0 ? p.ftol : out.error_estimate;
  // A free field as the objective is the point's own value, exact: the
  // field's own tolerance is the objective's.
  if (const std::size_t j = free_figure(p, p.objective); j != Refusal::none && !(p.ftol > 0))
    out.ftol = p.free[j].xtol;
  if (estimated && p.ftol > 0 && p.ftol < out.error_estimate) {
    out.ftol = out.error_estimate;
    out.ftol_raised = true;
  }
  // Its size at the centre, so that its changes across the box are of
  // order one.
  fscale = std::isfinite(fc) && fc != 0 ? std::fabs(fc) : 1.0;
  if (!(out.ftol > 0)) // an estimate of exactly zero: the rounding of the figure
    out.ftol = 1e-12 * fscale;
  return true;
}

// The starts: the centre alone, or a Latin hypercube over the box.
std::vector<std::vector<double>> start_points(const Problem &p) {
  const std::size_t n = p.free.size();
  std::vector<std::vector<double>> u0(p.starts, std::vector<double>(n, 0.5));
  if (p.starts > 1) {
    const std::vector<double> u = study::unit_hypercube(p.starts, n, p.seed);
    for (std::size_t s = 0; s < p.starts; ++s)
      for (std::size_t j = 0; j < n; ++j)
        u0[s][j] = u[s * n + j];
  }
  return u0;
}

struct StartBest {
  std::vector<double> figures, least_figures;
  std::string cycle_end;
};

// Each start's search, the starts on the case study's runner at once or
// one after another with a gradient's cases at once.  Which start runs on which
// thread changes nothing of its answer: each start's cases and their
// order are its own.
void run_starts(const Problem &p, const Evaluator &ev, double fscale,
                const std::atomic<bool> &stop, Answer &out, std::vector<StartBest> &bests) {
  const std::vector<std::vector<double>> u0 = start_points(p);
  const unsigned at_once = p.parallel == Parallel::points
                               ? 1u
                               : static_cast<unsigned>(std::min<std::size_t>(p.threads, p.starts));
  const unsigned per_start = std::max(1u, p.threads / at_once);
  out.starts.resize(p.starts);
  bests.resize(p.starts);
  study::run_tasks(p.starts, at_once, stop, [&](std::size_t s) {
    Search search(p, ev, s, per_start, fscale, stop);
    out.starts[s] = search.run(u0[s], p.max_evaluations, out.ftol);
    bests[s] = {search.best_figures(), search.least_figures(), search.best_cycle_end()};
    return true;
  });
}

// The best end of the starts within the limits, or where none met them,
// the least violation.
void pick_best(const Problem &p, const std::vector<StartBest> &bests, Answer &out) {
  for (std::size_t s = 0; s < p.starts; ++s) {
    const StartEnd &se = out.starts[s];
    if (se.feasible && (!out.found || (p.maximize ? se.objective > out.objective
                                                  : se.objective < out.objective))) {
      out.found = true;
      out.start = s;
      out.objective = se.objective;
      out.x = se.x;
      out.figures = bests[s].figures;
      out.cycle_end = bests[s].cycle_end;
    }
    if (!se.feasible && se.violation < out.least_violation) {
      out.least_violation = se.violation;
      out.least_violation_x = se.least_violation_x;
      const std::vector<double> &f = bests[s].least_figures;
      double worst = -std::numeric_limits<double>::infinity();
      for (std::size_t i = 0; i < p.limits.size() && !f.empty(); ++i) {
        const double v = violation(p.limits[i], f[p.limits[i].index]);
        if (v > worst) {
          worst = v;
          out.least_violated = i;
          out.least_violation_value = f[p.limits[i].index];
        }
      }
    }
  }
  if (!out.found)
    out.verdict = !p.limits.empty() && std::isfinite(out.least_violation) ? Verdict::no_feasible
                                                                          : Verdict::nothing_defined;
}

// The check of the best point: its neighbours one xtol away along each free
// field (held to the box), and for a field within an xtol of a bound, a
// step (the gradient's) inside the bound, whose value against the bound's
// gives the derivative's sign there.  Sets the verdict and which bounds
// hold the point.
void check_best(const Problem &p, const Evaluator &ev, Answer &out) {
  const std::size_t n = p.free.size();
  std::vector<std::vector<double>> xs;
  std::vector<std::string> roles;
  // Per field, where its points are among xs (none: not run).
  constexpr std::size_t none = Point::none;
  std::vector<std::size_t> plus(n, none), minus(n, none), inside(n, none);
  std::vector<int> near(n, 0);
  auto add = [&](std::size_t j, double v, const std::string &role) {
    std::vector<double> x = out.x;
    x[j] = v;
    xs.push_back(std::move(x));
    roles.push_back(role);
    return xs.size() - 1;
  };
  for (std::size_t j = 0; j < n; ++j) {
    const Free &f = p.free[j];
    const std::string name = f.field->name();
    const double x = out.x[j], h = p.step * (f.high - f.low);
    if (x < f.high)
      plus[j] = add(j, std::min(x + f.xtol, f.high), "check +" + name);
    if (x > f.low)
      minus[j] = add(j, std::max(x - f.xtol, f.low), "check -" + name);
    near[j] = x - f.low <= f.xtol ? -1 : f.high - x <= f.xtol ? 1 : 0;
    if (near[j] < 0)
      inside[j] = add(j, f.low + h, "bound +" + name);
    else if (near[j] > 0)
      inside[j] = add(j, f.high - h, "bound -" + name);
  }
  const std::vector<Value> vals = ev.run(xs, roles, Point::none, 0, p.threads);
  const double f0 = out.objective;
  auto better = [&](double a, double b) { return p.maximize ? a > b : a < b; };
  out.verdict = Verdict::optimum;
  double best_gain = out.ftol;
  for (std::size_t k = 0; k < vals.size(); ++k) {
    const Value &v = vals[k];
    if (v.figures.empty()) {
      if (out.verdict != Verdict::edge) {
        out.verdict = Verdict::edge;
        out.neighbour_x = xs[k];
        out.neighbour_why = v.why;
      }
      continue;
    }
    const double fk = v.figures[p.objective];
    if (out.verdict != Verdict::edge && worst_violation(p, v.figures) <= feasible_share &&
        std::fabs(fk - f0) > best_gain && better(fk, f0)) {
      best_gain = std::fabs(fk - f0);
      out.verdict = Verdict::better_nearby;
      out.neighbour_x = xs[k];
      out.neighbour_objective = fk;
    }
  }
  // Starts that ended within an xtol of it in every field but whose
  // objectives differ from its by more than ftol: the tolerances do not
  // resolve the optimum there.  Along an active limit the objective still
  // changes across an xtol by its slope there, so such ends agree with the
  // tolerances; the neighbours alone check that point.
  bool held_by_a_limit = false;
  for (const Limit &l : p.limits)
    held_by_a_limit = held_by_a_limit || std::fabs(violation(l, out.figures[l.index])) <= 1e-6;
  for (std::size_t s = 0;
       s < out.starts.size() && out.verdict == Verdict::optimum && !held_by_a_limit; ++s) {
    const StartEnd &se = out.starts[s];
    if (s == out.start || !se.feasible)
      continue;
    bool beside = true;
    for (std::size_t j = 0; j < n; ++j)
      beside = beside && std::fabs(se.x[j] - out.x[j]) <= p.free[j].xtol;
    if (beside && std::fabs(se.objective - f0) > out.ftol) {
      out.verdict = Verdict::starts_disagree;
      out.neighbour_x = se.x;
      out.neighbour_objective = se.objective;
    }
  }
  // A field near a bound is held there where the objective at the bound
  // is better than a step inside it, or where that step breaks a limit the
  // bound meets: the limit then holds the field against the bound even
  // where the objective does not depend on it (the least catalyst for a
  // production, held at the coolest inlet by the production's limit).
  out.bound.assign(n, 0);
  for (std::size_t j = 0; j < n; ++j) {
    if (near[j] == 0 || vals[inside[j]].figures.empty())
      continue;
    const std::size_t at = near[j] < 0 ? minus[j] : plus[j];
    const std::vector<double> &there = at == none ? out.figures : vals[at].figures;
    const std::vector<double> &in = vals[inside[j]].figures;
    const double edge = there.empty() ? nan : there[p.objective];
    const bool limit_holds = !there.empty() && worst_violation(p, there) <= feasible_share &&
                             worst_violation(p, in) > feasible_share;
    if (std::isfinite(edge) && (better(edge, in[p.objective]) || limit_holds))
      out.bound[j] = near[j];
  }
}

// The starts, the best of their ends and its check.
void search(const Problem &p, const Evaluator &ev, double fscale, const std::atomic<bool> &stop,
            Answer &out) {
  std::vector<StartBest> bests;
  run_starts(p, ev, fscale, stop, out, bests);
  pick_best(p, bests, out);
  if (out.found) {
    out.budget_ran_out = out.starts[out.start].ended == "MAXEVAL_REACHED";
    if (!stop.load())
      check_best(p, ev, out);
    if (stop.load()) {
      out.verdict = Verdict::stopped;
      out.bound.assign(p.free.size(), 0);
    }
    for (const Limit &l : p.limits) {
      const double v = out.figures[l.index];
      out.limit_values.push_back(v);
      // Active: held at the limit, to within what the method resolves.
      out.limit_active.push_back(std::fabs(violation(l, v)) <= 1e-6);
      out.limit_excess.push_back(std::max(0.0, l.at_most ? v - l.value : l.value - v));
    }
  }
}

} // namespace

bool solve(const Problem &p, const Exports &e, const std::function<void(const Point &)> &ran,
           const std::atomic<bool> &stop, Answer &out, std::string &error) {
  out = Answer{};
  const auto t0 = std::chrono::steady_clock::now();
  std::mutex report;
  std::size_t runs = 0, failed = 0;
  const std::function<void(Point &&)> take = [&](Point &&pt) {
    const std::lock_guard<std::mutex> lock(report);
    ++runs;
    if (pt.outcome.status != study::Status::ok)
      ++failed;
    ran(pt);
  };
  double fscale = 1;
  if (!estimate(p, e, take, out, fscale, error))
    return false;
  const StudyEvaluator ev(p, e, take, stop);
  search(p, ev, fscale, stop, out);
  out.runs = runs;
  out.failed = failed;
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return true;
}

bool solve(const Problem &p, const Evaluator &ev, const std::atomic<bool> &stop, Answer &out,
           std::string &error) {
  out = Answer{};
  if (!(p.ftol > 0)) {
    error = "give " + ftol_name(p) + " in the objective's unit";
    return false;
  }
  out.ftol = p.ftol;
  out.error_estimate = nan;
  out.limit_errors.assign(p.limits.size(), nan);
  std::vector<double> xc;
  for (const Free &f : p.free)
    xc.push_back((f.low + f.high) / 2);
  const std::vector<Value> c = ev.run({xc}, {"centre"}, Point::none, 0, 1);
  const double fc = c[0].figures.empty() ? nan : c[0].figures[p.objective];
  search(p, ev, std::isfinite(fc) && fc != 0 ? std::fabs(fc) : 1.0, stop, out);
  return true;
}

#endif

} // namespace morvel::reactor::optimize
