// The gas along the bed on the explicit Dormand-Prince pair, a stiff cell
// redone on the implicit Rosenbrock method, and in the passes for the
// rates in time a cell that one step crosses well inside the tolerance on
// the Bogacki-Shampine pair.  A one-step method keeps no history, so a
// cell boundary, where the coke content jumps, costs one evaluation of the
// right-hand side and nothing else: the step size is carried into the next
// cell, and the inlet cell's from one pass to the next.
#include "reactor/pass.hpp"

#include <algorithm>

#include "reactor/fault.hpp"
#include "reactor/message_number.hpp"

namespace morvel::reactor {

namespace {

// Steps (accepted or not) the explicit method may take in one cell before
// the cell counts as stiff: a non-stiff cell takes one to a few, while in
// a stiff one the step is held to the pair's stability limit, a few times
// 1/|lambda|, whatever the tolerance asks.
constexpr int stiff_steps = 24;

// A cell that needed the implicit method goes straight to it for this
// many further passes, then tries the explicit pair again: the profile
// changes little from one pass to the next, and the catalyst's
// deactivation takes the stiffness away in time.
constexpr int stiff_passes = 8;

// The implicit method's error estimate is only as good as its Jacobian,
// here forward differences good to about the square root of the rounding
// unit: below this relative tolerance its steps stall, and a stiff cell
// stays on the explicit pair, which gets there in more steps.
constexpr double stiff_rtol_min = 1e-9;

// The absolute tolerances along the bed: the flows' (and Q's), and for T
// and P the same share of their inlet values as that is of the total feed,
// so that one setting means one relative resolution of the whole state.
GasVector tolerances(const PassSettings &s, double factor = 1) {
  const double atol = factor * s.flow_atol, share = atol / s.feed_total;
  GasVector a{};
  for (int i = 0; i < 4; ++i)
    a[i] = atol;
  a[iT] = share * s.T_in;
  a[iP] = share * s.P_in;
  a[iQ] = atol;
  return a;
}

// The passes that give the coke's rates in time take the bed at this many
// times its tolerances (up to the largest relative tolerance a case may
// set), the outlets at the output times at the bed's own.  A pass's error
// reaches the outlet columns only through the coke, integrated in time
// under the coke's own tolerance, and the pair's error estimate over a cell
// lies far above its error.  Measured on the benchmark's cases against 1,
// with the low-order pair below at a share of 1e-2: at 3, 0.85 to 0.98
// times the calls (0.62 on the 10 kg bed), every outlet column's largest
// error against the reference within 1.05 times its value (the 10 kg bed's
// T within 2.7 times, still a tenth of the earlier build's), the run's
// integrals within 1.7 times (the 10 kg bed's 3.7); at 10 they grow up to
// sixfold.
constexpr double rates_tolerance = 3;

// A cell that the last pass for the rates crossed in one step, at an error
// below this share of the tolerance, is crossed by the Bogacki-Shampine
// pair in the passes for the rates after it (four evaluations of the
// right-hand side a cell against seven), until one step of that pair no
// longer does.  The share is for the outlet flows, whose errors add up from
// cell to cell into the run's integrals, and for the pair's estimate of
// its error, of an order below its solution's.  Measured on the
// benchmark's cases against the build before the pair: at 1e-5 the
// integrals lie within 1.7 times as far from the reference, at 1e-4 within
// 2.7 times, at 1e-2 within 3.4, at 1 up to 5 times further still.  The
// cells of an aged bed are such all the same: 640 cells take 0.78 times
// the calls of the Dormand-Prince pair alone, 40 cells 0.96.
constexpr double low_order_error = 1e-5;

double rates_factor(const PassSettings &s) {
  return std::max(1.0, std::min(rates_tolerance, rtol_max / s.rtol));
}

// A failure along the bed at W, and why.
std::string gas_failure(double W, const std::string &why) {
  return "the gas integration failed at W = " + message_number(W) + " kg: " + why;
}

} // namespace

PassSettings pass_settings(const Case &c) {
  return {c.bed_rtol,
          bed_atol_of(c),
          feed_total(c),
          c.T_in,
          c.P_in,
          c.solver == Solver::automatic && c.bed_rtol >= stiff_rtol_min};
}

CellHistory::CellHistory(std::int64_t cells, bool stiff_fallback)
    : cells_(static_cast<std::size_t>(cells)), stiff_fallback_(stiff_fallback) {}

CellHistory::Course CellHistory::course(std::int64_t k, bool rates) {
  Cell &cell = cells_[static_cast<std::size_t>(k)];
  // Only a pass that adapts records a cell's steps: the passes that follow
  // them take the same steps as far as the error control lets them.
  const bool follows = rates && !adapting_ && !cell.steps.empty();
  const std::vector<double> *follow = follows ? &cell.steps : nullptr;
  const bool record = rates && !follows;
  if (follows ? cell.method == CellMethod::rosenbrock : stiff_fallback_ && cell.stiff_for > 0) {
    if (cell.stiff_for > 0)
      --cell.stiff_for;
    return {CellMethod::rosenbrock, follow, record};
  }
  const bool low = rates && (follows ? cell.method == CellMethod::bogacki_shampine
                                     : cell.steps.size() == 1 &&
                                           cell.method != CellMethod::rosenbrock &&
                                           cell.worst < low_order_error);
  return {low ? CellMethod::bogacki_shampine : CellMethod::dormand_prince, follow, record};
}

void CellHistory::record(std::int64_t k, CellMethod m, std::vector<double> &taken,
                         double worst) {
  Cell &cell = cells_[static_cast<std::size_t>(k)];
  cell.steps.swap(taken);
  cell.method = m;
  cell.worst = worst;
}

void CellHistory::found_stiff(std::int64_t k) {
  cells_[static_cast<std::size_t>(k)].stiff_for = stiff_passes;
}

GasPass::GasPass(const PassSettings &settings, Bed &bed, const CellGrid &grid)
    : stiff_fallback_(settings.stiff_fallback), bed_(bed), grid_(grid),
      accuracy_{{{settings.rtol, tolerances(settings), n_controlled}},
                {{rates_factor(settings) * settings.rtol,
                  tolerances(settings, rates_factor(settings)), n_controlled}}},
      implicit_(n_controlled,
                [&] {
                  GasVector s = tolerances(settings);
                  for (double &v : s)
                    v /= settings.rtol;
                  return s;
                }()),
      history_(grid.cells, settings.stiff_fallback) {}

double GasPass::conversion() const {
  const double fed = bed_.inlet()[1];
  return (fed - x_[1]) / fed;
}

void GasPass::run(const double *coke, double *rc_mean, std::vector<Node> *profile, Use use) {
  if (!hold_.on) {
    run_at_inlet(coke, rc_mean, profile, use);
    return;
  }
  // The conversion rises with the inlet temperature at a given coke: short
  // of the target (g > 0) at the low end, past it at the high end.  Each
  // trial keeps the profile where one is asked for, so that the passes run
  // (and what they leave for the next) are the same with profiles or
  // without.
  auto g = [&](double T) {
    bed_.set_inlet_T(T);
    run_at_inlet(coke, rc_mean, profile, use);
    return hold_.target - conversion();
  };
  const double g_low = g(hold_.T_low);
  double T = hold_.T_low;
  if (g_low > 0) {
    const double g_high = g(hold_.T_high);
    T = g_high > 0 ? hold_.T_high
                   : first_zero(g, hold_.T_low, hold_.T_high, g_low, g_high, hold_.width);
  }
  bed_.set_inlet_T(T);
  run_at_inlet(coke, rc_mean, profile, use); // the last trial's again, or the one found
}

double GasPass::past_highest(const double *coke, double *rc_mean) {
  bed_.set_inlet_T(hold_.T_high);
  run_at_inlet(coke, rc_mean, nullptr, Use::rates);
  return conversion() - hold_.target;
}

void GasPass::run_at_inlet(const double *coke, double *rc_mean, std::vector<Node> *profile,
                           Use use) {
  const std::size_t n = static_cast<std::size_t>(grid_.cells);
  // The same coke as the last pass, which was at least as accurate (the
  // fresh bed, first at t = 0 and then for the rates in time): the same
  // gas, which is not integrated again.
  if (last_.valid && (!profile || last_.profiled) &&
      (last_.use == Use::outlet || use == Use::rates) && last_.T_in == bed_.inlet_T() &&
      std::equal(coke, coke + n, last_.coke.begin())) {
    std::copy(last_.rc.begin(), last_.rc.end(), rc_mean);
    if (profile)
      *profile = last_.profile;
    return;
  }
  last_.valid = false;
  ++passes_;
  use_ = use;
  // The nodes, where asked for, are kept for a pass at the same coke too.
  std::vector<Node> *nodes = profile ? &last_.profile : nullptr;
  x_ = bed_.inlet();
  range_ = TemperatureRange{};
  range_.take(x_[iT]);
  if (nodes) {
    nodes->clear();
    nodes->reserve(n + 1);
    nodes->push_back({0.0, outlet(), coke[0]});
  }
  double dt = accuracy_[static_cast<int>(use)].inlet_dt;
  for (std::int64_t k = 0; k < grid_.cells; ++k) {
    const double W0 = grid_.start(k), W1 = grid_.end(k);
    const double Q0 = x_[iQ];
    bed_.set_coke(coke[k]);
    implicit_.forget();
    try {
      bed_.f(x_, f_);
    } catch (const Unphysical &u) {
      throw Failure(gas_failure(W0, u.what()));
    }
    cell(k, W0, W1, dt);
    rc_mean[k] = (x_[iQ] - Q0) / (W1 - W0);
    if (nodes)
      nodes->push_back({W1, outlet(), coke[k]});
  }
  if (profile)
    *profile = last_.profile;
  // A request to adapt is for the next pass for the rates (and stands
  // where that pass ended the run).
  if (use == Use::rates)
    history_.rates_pass_done();
  last_.coke.assign(coke, coke + n);
  last_.rc.assign(rc_mean, rc_mean + n);
  last_.profiled = nodes != nullptr;
  last_.use = use;
  last_.T_in = bed_.inlet_T();
  last_.valid = true;
}

double GasPass::inlet_coking_rate(double c) {
  const GasVector u = bed_.inlet();
  GasVector du;
  bed_.set_coke(c);
  try {
    bed_.f(u, du);
  } catch (const Unphysical &why) {
    throw Failure(gas_failure(0.0, why.what()));
  }
  return du[iQ];
}

void GasPass::cell(std::int64_t k, double W0, double W1, double &dt) {
  Accuracy &a = accuracy_[static_cast<int>(use_)];
  const bool rates = use_ == Use::rates;
  const CellHistory::Course course = history_.course(k, rates);
  const SpanSteps steps{course.follow, course.record ? &taken_ : nullptr};
  if (course.method == CellMethod::rosenbrock) {
    implicit(k, W0, W1, dt, steps);
    return;
  }
  const GasVector x_start = x_, f_start = f_;
  const TemperatureRange range_start = range_;
  SpanNote note;
  WatchedBed watched{bed_, range_};
  auto span = [&](auto &method) {
    return integrate_span(method, watched, a.norm, x_, f_, W0, W1, dt,
                          stiff_fallback_ ? stiff_steps : step_budget, note, steps);
  };
  const SpanEnd end = course.method == CellMethod::bogacki_shampine ? span(low_order_)
                                                                    : span(explicit_);
  if (k == 0 && note.after_first > 0 && !course.follow)
    a.inlet_dt = note.after_first;
  if (end == SpanEnd::reached) {
    if (steps.record)
      history_.record(k, course.method, taken_, note.worst);
    return;
  }
  if (!stiff_fallback_) {
    if (end == SpanEnd::budget)
      throw Failure(gas_failure(note.at, no_progress()));
    end_where_the_step_fell(note, x_);
  }
  // A stiff cell, held to the explicit pair's stability limit or to steps
  // at the rounding of W: redone from its inlet on the implicit method,
  // which it then keeps for a few passes.
  x_ = x_start;
  f_ = f_start;
  range_ = range_start;
  history_.found_stiff(k);
  if (end == SpanEnd::step_fell)
    dt = 1e-6 * (W1 - W0);
  implicit(k, W0, W1, dt, {nullptr, rates ? &taken_ : nullptr});
}

void GasPass::implicit(std::int64_t k, double W0, double W1, double &dt, SpanSteps steps) {
  ++implicit_cells_;
  SpanNote note;
  WatchedBed watched{bed_, range_};
  switch (integrate_span(implicit_, watched, accuracy_[static_cast<int>(use_)].norm, x_, f_, W0,
                         W1, dt, step_budget, note, steps)) {
  case SpanEnd::reached:
  case SpanEnd::paused: // (the gas does not pause)
    if (steps.record)
      history_.record(k, CellMethod::rosenbrock, taken_, note.worst);
    return;
  case SpanEnd::budget: throw Failure(gas_failure(note.at, no_progress()));
  case SpanEnd::step_fell: end_where_the_step_fell(note, x_);
  }
}

// Held to steps at the rounding of W: a stop where the gas has reached the
// edge of the range there, else a failure.
void GasPass::end_where_the_step_fell(const SpanNote &note, const GasVector &x) const {
  // Held there by trial states past zero pressure (or temperature), and
  // heading for that limit so fast that it lies within the rounding of W:
  // the gas reaches it right here.
  if (note.fault_limit >= 0) {
    GasVector du;
    double g[Bed::n_limits];
    bed_.limits(x, g);
    bool reached = false;
    try {
      bed_.f(x, du);
      const double rate = note.fault_limit == Bed::pressure_floor ? du[iP] : du[iT];
      const double g_i = g[note.fault_limit];
      reached = rate < 0 && too_small(g_i / -rate, note.at);
    } catch (const Unphysical &) {
    }
    if (reached)
      throw Stop(bed_.stop_message(note.at, x, note.fault_limit));
  }
  throw Failure(gas_failure(note.at, "the step fell to " + message_number(note.dt) + " kg" +
                                         (note.last_fault.empty()
                                              ? std::string()
                                              : " (" + note.last_fault + ")")));
}

} // namespace morvel::reactor
