/*
 * Searches a box of free fields for the best value of one figure under limits, driving NLopt from
 * one or more starting points. solve first runs the box's centre and a refined copy of it to fix
 * the objective's tolerance and scale, then worker threads take the starts in turn, each start
 * with its own Search, and once they are joined the best start is picked. Inside a Search, NLopt's
 * callbacks for the objective and the limits both go through evaluate, which turns scaled
 * coordinates into cases, runs them and keeps the last point's results. Built without NLopt, solve
 * only reports an error.
 */
#include "reactor/optimize.hpp"

#include "text/decimal.hpp"
#include "text/numbers.hpp"

#include "reactor/refine.hpp"
#include "reactor/settings.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#if defined(MORVEL_HAVE_NLOPT)
#include <nlopt.h>
#endif

namespace morvel::reactor::optimize {

#if !defined(MORVEL_HAVE_NLOPT)

// Same signature as the NLopt build's, so callers compile unchanged; it runs no case and leaves
// the answer untouched.
bool solve(const Problem &, const Exports &, const std::function<void(const Point &)> &,
           const std::atomic<bool> &, Answer &, std::string &error) {
  error = missing;
  return false;
}

#else

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

std::string text_of(double v) { return text::shortest(v); }

// Owns the NLopt handle, so that every way out of run releases it. Copying is deleted because two
// owners would destroy the same handle twice.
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

// One start's search: NLopt's loop on the free fields scaled to [0, 1].
class Search {
public:
  // Keeps references to the problem, the exports, the callback and the stop flag, so all four must
  // outlive the search. The design's fields follow the order of p.free, the order in which
  // physical lists a point's values.
  Search(const Problem &p, const Exports &e, std::size_t start, unsigned threads, double fscale,
         const std::function<void(Point &&)> &ran, const std::atomic<bool> &stop)
      : p_(p), e_(e), start_(start), threads_(threads), fscale_(fscale), ran_(ran), stop_(stop) {
    design_.fields.reserve(p.free.size());
    for (const Free &f : p.free) {
      design_.fields.push_back(f.field);
      design_.texts.push_back(f.text);
    }
  }

  // Meant for one call per Search: the counters, the path and the best points build up in members
  // and are not reset.
  StartEnd run(std::vector<double> u0, std::size_t max_evaluations, double ftol) {
    StartEnd end;
    const unsigned n = static_cast<unsigned>(p_.free.size());
    // Taken before the search, since NLopt overwrites u0 with its final point.
    end.x0 = physical(u0);
    Opt o(nlopt_algorithm_from_string(p_.algorithm.c_str()), n);
    std::vector<double> lo(n, 0.0), hi(n, 1.0), xtol(n);
    // NLopt works on fields scaled to [0, 1], so each tolerance is divided by its field's width: 2
    // on a field from 700 to 900 becomes 0.01.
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
    // The objective NLopt sees is divided by fscale_, so its absolute tolerance must be too: 0.5
    // with a scale of 250 becomes 0.002.
    nlopt_set_ftol_abs(o.o, ftol / fscale_);
    nlopt_set_maxeval(o.o, static_cast<int>(max_evaluations));
    // Set before the optimisation starts, because the objective callback needs the handle to force
    // a stop. It is valid only while o lives, that is, during this call.
    opt_ = o.o;
    double fmin = 0;
    const nlopt_result r = nlopt_optimize(o.o, u0.data(), &fmin);
    end.ended = stopped_.empty() ? nlopt_result_to_string(r) : stopped_;
    end.evaluations = evaluations_;
    end.runs = runs_;
    end.path = std::move(path_);
    // The result comes from the points note kept, not from NLopt's final u0 and fmin: the last
    // point may lie outside the limits or be worse than an earlier one. Where no point met the
    // limits, x and the objective are NaN and least_violation_x shows the nearest.
    end.feasible = best_.found;
    end.x = best_.found ? best_.x : std::vector<double>(n, nan);
    end.objective = best_.found ? best_.objective : nan;
    end.violation = least_.violation;
    end.least_violation_x = least_.x;
    figures_ = best_.figures;
    least_figures_ = least_.figures;
    return end;
  }

  const std::vector<double> &best_figures() const { return figures_; }
  const std::vector<double> &least_figures() const { return least_figures_; }
  std::size_t failed() const { return failed_; }

  // A limit's violation, relative to its value (absolute where it is 0):
  // above zero where the figure lies beyond it.
  static double violation(const Limit &l, double figure) {
    // Dividing by the magnitude keeps the sign right for negative limits. For a figure of 55
    // against a limit of 50, an upper limit gives 0.1 and a lower one -0.1.
    const double scale = l.value != 0 ? std::fabs(l.value) : 1.0;
    return (l.at_most ? figure - l.value : l.value - figure) / scale;
  }

  // NLopt's tolerance on each scaled limit, and how far past one a point
  // still counts as meeting it.
  static constexpr double constraint_tol = 1e-9;
  // Looser than constraint_tol, so that a point whose limits NLopt takes as met is also kept as
  // feasible by note.
  static constexpr double feasible_tol = 1e-7;

private:
  // All results at one point u, in NLopt's scaled terms. Where has_gradient is false, df and dg
  // hold only zeros.
  struct Eval {
    std::vector<double> u;
    bool ok = false;
    double f = nan;             // scaled objective, minimised
    std::vector<double> g;      // scaled limits, <= 0 met
    std::vector<double> df, dg; // d/du: df[j], dg[i * n + j]
    bool has_gradient = false;
  };
  // Serves both for the best feasible point, where violation stays unused, and for the nearest
  // infeasible one, where only violation, x and figures are filled.
  struct Best {
    bool found = false;
    double objective = nan, violation = std::numeric_limits<double>::infinity();
    std::vector<double> x, figures;
  };

  // Maps scaled coordinates to field values. At or past 0 and 1 it returns the bound itself, so
  // that rounding in the interpolation cannot put a value just outside the box.
  std::vector<double> physical(const std::vector<double> &u) const {
    std::vector<double> x(u.size());
    for (std::size_t j = 0; j < u.size(); ++j) {
      const Free &f = p_.free[j];
      x[j] = u[j] <= 0 ? f.low : u[j] >= 1 ? f.high : f.low + (f.high - f.low) * u[j];
    }
    return x;
  }

  // Runs the points (in u) and returns their outcomes' figures (empty where
  // the case did not reach its end, or a figure the search needs is not
  // defined there).
  std::vector<std::vector<double>> run_points(const std::vector<std::vector<double>> &us,
                                              const std::vector<std::string> &roles) {
    std::vector<double> values;
    for (const std::vector<double> &u : us)
      for (double v : physical(u))
        values.push_back(v);
    // The values lie point after point, each in the order of design_.fields, so a case's index in
    // the design is also its index in us and roles.
    const study::Design d = study::listed_design(design_.fields, design_.texts, std::move(values));
    std::vector<std::vector<double>> figs(us.size());
    const std::size_t iteration = evaluations_;
    auto take = [&](study::Outcome &&o) {
      // Results are stored by the outcome's index, so the order in which cases finish does not
      // matter. The figures must be read here, before the outcome is moved into the point.
      const std::size_t i = o.index;
      if (o.status == study::Status::ok) {
        figs[i] = study::figures_of(o.result, p_.at);
        bool defined = std::isfinite(figs[i][p_.objective]);
        for (const Limit &l : p_.limits)
          defined = defined && std::isfinite(figs[i][l.index]);
        if (!defined)
          figs[i].clear();
      }
      Point pt;
      pt.start = start_;
      pt.iteration = iteration;
      pt.role = roles[i];
      pt.x = d.point(i);
      pt.outcome = std::move(o);
      ran_(std::move(pt));
    };
    // Only a batch with several points gains from threads. The loop below checks the stop flag
    // before each case; points it skips keep empty figures and are treated like failed ones.
    if (threads_ > 1 && us.size() > 1) {
      study::run(p_.base, d, study::every_case(d.count), e_, threads_, stop_, take);
    } else {
      for (std::size_t i = 0; i < d.count; ++i) {
        if (stop_.load())
          break;
        take(study::run_one(study::case_at(p_.base, d, i), e_, i));
      }
    }
    runs_ += us.size();
    // Counts a case that ran to its end but left a needed figure undefined, which the tally in
    // solve, going by status alone, does not.
    for (const std::vector<double> &f : figs)
      if (f.empty())
        ++failed_;
    return figs;
  }

  // NLopt only minimises here, so a figure to be maximised changes sign; note compares the
  // unscaled figure instead.
  double scaled_objective(const std::vector<double> &fig) const {
    const double f = fig[p_.objective] / fscale_;
    return p_.maximize ? -f : f;
  }

  // Returns a reference to last_, valid until the next call. The objective and the limits ask for
  // the same u separately, and the kept result saves running its cases twice. If the gradient is
  // wanted only at the second request, the whole point is run again and counts as another
  // evaluation.
  const Eval &evaluate(const double *u, bool gradient) {
    const std::size_t n = p_.free.size();
    const std::vector<double> uv(u, u + n);
    if (last_.u == uv && (last_.has_gradient || !gradient))
      return last_;
    ++evaluations_;
    path_.push_back(physical(uv));
    std::vector<std::vector<double>> us{uv};
    std::vector<std::string> roles{"x"};
    // Each field's pair of points: central where both lie in the box, else
    // both to the side that does (second order either way).
    std::vector<int> side(n, 0);
    const double h = p_.step;
    // A gradient costs two cases per free field besides the point itself: seven cases for three
    // fields.
    if (gradient)
      for (std::size_t j = 0; j < n; ++j) {
        std::vector<double> a = uv, b = uv;
        const std::string name = p_.free[j].field->name();
        // With a step of at most 1/3, the second point, two steps away, also stays in the box. At
        // u = 0.004 and h = 0.01 the pair is 0.014 and 0.024.
        if (uv[j] - h < 0) {
          side[j] = 1;
          a[j] = uv[j] + h;
          b[j] = uv[j] + 2 * h;
          roles.push_back("+" + name);
          roles.push_back("++" + name);
        } else if (uv[j] + h > 1) {
          side[j] = -1;
          a[j] = uv[j] - h;
          b[j] = uv[j] - 2 * h;
          roles.push_back("-" + name);
          roles.push_back("--" + name);
        } else {
          a[j] = uv[j] + h;
          b[j] = uv[j] - h;
          roles.push_back("+" + name);
          roles.push_back("-" + name);
        }
        us.push_back(a);
        us.push_back(b);
      }
    const std::vector<std::vector<double>> figs = run_points(us, roles);
    Eval ev;
    ev.u = uv;
    ev.has_gradient = gradient;
    const std::size_t m = p_.limits.size();
    ev.g.assign(m, 0);
    ev.df.assign(n, 0);
    ev.dg.assign(m * n, 0);
    if (figs[0].empty()) {
      // A case that failed, stopped or left a figure undefined: a point
      // far beyond every limit and worse than any, so that the method
      // steps back from it.
      ev.ok = false;
      // The gradients stay zero here, as there are no figures to take a difference from.
      ev.f = bad;
      for (double &g : ev.g)
        g = bad;
      last_ = ev;
      return last_;
    }
    ev.ok = true;
    ev.f = scaled_objective(figs[0]);
    for (std::size_t i = 0; i < m; ++i)
      ev.g[i] = violation(p_.limits[i], figs[0][p_.limits[i].index]);
    // Only the point NLopt asked for is noted; the neighbours run for the differences never become
    // the optimum, even where they are better.
    note(uv, figs[0], ev);
    if (gradient)
      for (std::size_t j = 0; j < n; ++j) {
        // us holds the point itself first, then two entries per field, so field 2 has its pair at
        // 5 and 6.
        const std::vector<double> &a = figs[1 + 2 * j], &b = figs[2 + 2 * j];
        // The derivative of one scaled value v(fig) from the pair.
        auto d = [&](auto value) {
          const double v0 = value(figs[0]);
          if (side[j] == 0) {
            if (!a.empty() && !b.empty())
              return (value(a) - value(b)) / (2 * h);
            // With one neighbour missing, the slope falls back to a first-order difference against
            // the point itself.
            if (!a.empty())
              return (value(a) - v0) / h;
            if (!b.empty())
              return (v0 - value(b)) / h;
            // With both neighbours missing the slope is given as zero, so NLopt sees no change
            // along this field.
            return 0.0;
          }
          // The three-point one-sided formula, with s turning its sign for the backward side. For
          // v = u at u = 1 and h = 0.01 it gives -(-3 + 3.96 - 0.98) / 0.02 = 1.
          const double s = side[j];
          if (!a.empty() && !b.empty())
            return s * (-3 * v0 + 4 * value(a) - value(b)) / (2 * h);
          if (!a.empty())
            return s * (value(a) - v0) / h;
          return 0.0;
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
  void note(const std::vector<double> &u, const std::vector<double> &fig, const Eval &ev) {
    // Starting from zero, v is the largest violation, and exactly zero where every limit is met
    // with room to spare.
    double v = 0;
    for (double g : ev.g)
      v = std::max(v, g);
    const double obj = fig[p_.objective];
    if (v <= feasible_tol) {
      // Strict comparison, so among equal objectives the first point found stays.
      if (!best_.found || (p_.maximize ? obj > best_.objective : obj < best_.objective)) {
        best_.found = true;
        best_.objective = obj;
        best_.x = physical(u);
        best_.figures = fig;
      }
    } else if (v < least_.violation) {
      least_.violation = v;
      least_.x = physical(u);
      least_.figures = fig;
    }
  }

  // NLopt's C callback; data is the Search that run passed in. After a forced stop it must still
  // return a value, and run reports the text in stopped_ in place of NLopt's own reason.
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

  // Huge beside the objective, which is scaled to order one, yet finite, so that NLopt's
  // arithmetic does not meet an infinity or a NaN.
  static constexpr double bad = 1e10;

  const Problem &p_;
  const Exports &e_;
  std::size_t start_;
  unsigned threads_;
  double fscale_;
  const std::function<void(Point &&)> &ran_;
  const std::atomic<bool> &stop_;
  study::Design design_;
  nlopt_opt opt_ = nullptr;
  Eval last_;
  Best best_, least_;
  std::size_t evaluations_ = 0, runs_ = 0, failed_ = 0;
  std::vector<std::vector<double>> path_;
  std::vector<double> figures_, least_figures_;
  std::string stopped_;
};

} // namespace

// An interrupted search also returns true, with whatever its starts had found by then.
bool solve(const Problem &p, const Exports &e, const std::function<void(const Point &)> &ran,
           const std::atomic<bool> &stop, Answer &out, std::string &error) {
  // Cleared first because several of its vectors are filled by push_back, and a reused answer
  // would keep its old entries.
  out = Answer{};
  const auto t0 = std::chrono::steady_clock::now();
  const std::size_t n = p.free.size();
  std::mutex report;
  std::size_t runs = 0, failed = 0;
  // Serialises the reports and the two counts across all workers. It is declared as a
  // std::function because Search keeps a reference to one: a plain lambda would be converted to a
  // temporary that is gone once the constructor returns.
  const std::function<void(Point &&)> take = [&](Point &&pt) {
    const std::lock_guard<std::mutex> lock(report);
    ++runs;
    if (pt.outcome.status != study::Status::ok)
      ++failed;
    ran(pt);
  };

  // The objective's error estimate at the box's centre: the case and the
  // same refined, as `reactor --error-estimate` runs it.
  Case centre = p.base;
  std::vector<double> xc(n);
  for (std::size_t j = 0; j < n; ++j) {
    xc[j] = (p.free[j].low + p.free[j].high) / 2;
    p.free[j].field->set(centre, xc[j]);
  }
  // Refined only after the centre's values are set, so both runs are at the same operating point
  // and differ by the refinement alone.
  const Case fine = refined_case(centre);
  study::Outcome oc = study::run_one(centre, e, 0), of = study::run_one(fine, e, 1);
  std::vector<double> figc, figf;
  if (oc.status == study::Status::ok)
    figc = study::figures_of(oc.result, p.at);
  if (of.status == study::Status::ok)
    figf = study::figures_of(of.result, p.at);
  auto change = [&](std::size_t i) {
    return figc.empty() || figf.empty() ? nan : std::fabs(figf[i] - figc[i]);
  };
  const double fc = figc.empty() ? nan : figc[p.objective];
  for (const Limit &l : p.limits)
    out.limit_errors.push_back(change(l.index));
  // Worded before the loop below moves both outcomes away. It is used only if the estimate cannot
  // be made, so two good runs here mean an undefined objective.
  const std::string why = oc.status != study::Status::ok ? "the case " + oc.reason
                          : of.status != study::Status::ok
                              ? "the refined case " + of.reason
                              : p.objective_name + " is not defined there";
  for (study::Outcome *o : {&oc, &of}) {
    Point pt;
    pt.role = o == &oc ? "centre" : "estimate";
    pt.x = xc;
    pt.outcome = std::move(*o);
    take(std::move(pt));
  }
  out.error_estimate = change(p.objective);
  const bool estimated = std::isfinite(out.error_estimate);
  // A failed estimate is fatal only without a given ftol, as there is then nothing to stop the
  // search by.
  if (!estimated && !(p.ftol > 0)) {
    std::string where;
    for (std::size_t j = 0; j < n; ++j)
      where += (j ? ", " : "") + p.free[j].field->name() + " = " + text_of(xc[j]);
    error = "the error estimate of " + p.objective_name + " at the box's centre (" + where +
            ") could not be made (" + why + "); give " +
            (p.names ? p.names(Refusal::Item::ftol) : "ftol") + " in the objective's unit";
    return false;
  }
  out.ftol = p.ftol > 0 ? p.ftol : out.error_estimate;
  // A tolerance finer than the estimated error would chase numerical noise: 0.1 asked for against
  // an estimate of 0.4 gives 0.4.
  if (estimated && p.ftol > 0 && p.ftol < out.error_estimate) {
    out.ftol = out.error_estimate;
    out.ftol_raised = true;
  }
  // The scale of the objective NLopt sees: its size at the centre, so that
  // its changes across the box are of order one.
  double fscale = std::isfinite(fc) && fc != 0 ? std::fabs(fc) : 1.0;
  // NLopt takes a tolerance of zero as no test at all, so a small positive one stands in.
  if (!(out.ftol > 0)) // an estimate of exactly zero: the rounding of the figure
    out.ftol = 1e-12 * fscale;

  // The starts: the centre alone, or a Latin hypercube over the box.
  std::vector<std::vector<double>> u0(p.starts, std::vector<double>(n, 0.5));
  if (p.starts > 1) {
    const std::vector<double> u = study::unit_hypercube(p.starts, n, p.seed);
    for (std::size_t s = 0; s < p.starts; ++s)
      for (std::size_t j = 0; j < n; ++j)
        u0[s][j] = u[s * n + j];
  }
  // Threads go either to the points of one start at a time or to several starts at once. In the
  // second case 8 threads and 3 starts give 3 workers with 2 threads each. Both counts must be at
  // least 1, as at_once is a divisor.
  const unsigned at_once = p.parallel == Parallel::points
                               ? 1u
                               : static_cast<unsigned>(std::min<std::size_t>(p.threads, p.starts));
  const unsigned per_start = std::max(1u, p.threads / at_once);
  out.starts.resize(p.starts);
  std::vector<std::vector<double>> best_figs(p.starts), least_figs(p.starts);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (;;) {
      // The atomic counter hands each start to one worker, which writes only that start's slots,
      // so these need no lock. Starts not begun before a stop keep their default, infeasible
      // entry.
      const std::size_t s = next.fetch_add(1);
      if (s >= p.starts || stop.load())
        return;
      Search search(p, e, s, per_start, fscale, take, stop);
      out.starts[s] = search.run(u0[s], p.max_evaluations, out.ftol);
      best_figs[s] = search.best_figures();
      least_figs[s] = search.least_figures();
    }
  };
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < at_once; ++i)
    threads.emplace_back(work);
  // The calling thread is a worker too, hence one fewer is created above. The results are read
  // only after all have joined.
  work();
  for (std::thread &t : threads)
    t.join();

  out.runs = runs;
  out.failed = failed;
  for (std::size_t s = 0; s < p.starts; ++s) {
    const StartEnd &se = out.starts[s];
    // Strict comparison, so a tie goes to the lowest start number, whichever thread finished
    // first.
    if (se.feasible && (!out.found || (p.maximize ? se.objective > out.objective
                                                  : se.objective < out.objective))) {
      out.found = true;
      out.start = s;
      out.objective = se.objective;
      out.x = se.x;
      out.figures = best_figs[s];
    }
    // A start that ran no usable point has an infinite violation and never passes this test. The
    // limit named is the one violated most at the nearest point.
    if (!se.feasible && se.violation < out.least_violation) {
      out.least_violation = se.violation;
      out.least_violation_x = se.least_violation_x;
      const std::vector<double> &f = least_figs[s];
      double worst = -std::numeric_limits<double>::infinity();
      for (std::size_t i = 0; i < p.limits.size() && !f.empty(); ++i) {
        const double v = Search::violation(p.limits[i], f[p.limits[i].index]);
        if (v > worst) {
          worst = v;
          out.least_violated = i;
          out.least_violation_value = f[p.limits[i].index];
        }
      }
    }
  }
  if (out.found) {
    for (std::size_t j = 0; j < n; ++j) {
      const Free &f = p.free[j];
      // A field within its own xtol of a bound counts as lying on it: in a box from 700 to 900
      // with xtol 2, 701.5 gives -1 and 898.5 gives 1.
      out.bound.push_back(out.x[j] - f.low <= f.xtol ? -1 : f.high - out.x[j] <= f.xtol ? 1 : 0);
    }
    for (const Limit &l : p.limits) {
      const double v = out.figures[l.index];
      out.limit_values.push_back(v);
      // Active: held at the limit, to within what the method resolves.
      out.limit_active.push_back(std::fabs(Search::violation(l, v)) <= 1e-6);
    }
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return true;
}

#endif

} // namespace morvel::reactor::optimize
