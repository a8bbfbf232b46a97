/*
 * Turns a base case into derivatives of chosen figures by chosen fields, and refuses requests
 * whose differences would mean nothing. read_request resolves the texts into figure indices and
 * field pointers, then check asks field_refusal about each field and step_refusal about the step
 * they share. compute expects a request that has passed check: it lays out one design of base and
 * stepped cases, runs it at two settings of the tolerances and hands each figure's five values per
 * field to the differences code. The run callback and the reading loop both find a case's field
 * from its row in that design, so the row order binds them.
 */
#include "study/sensitivity.hpp"

#include "study/differences.hpp"
#include "study/optimize.hpp"
#include "reactor/refine.hpp"
#include "study/settings.hpp"
#include "text/decimal.hpp"
#include "text/numbers.hpp"
#include "text/split.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace morvel::reactor::sensitivity {

namespace {

std::string text_of(double v) { return text::shortest(v); }

// The distance from |x| to the next double above it.
double ulp(double x) {
  const double a = std::fabs(x);
  return std::nextafter(a, std::numeric_limits<double>::infinity()) - a;
}

// Whether x +- step |x| / 2, as doubles, lie min_ulps or more from x.
bool resolves(double x, double step) {
  const double half = step * std::fabs(x) / 2;
  const double least = min_ulps * ulp(x);
  // Measures the moves after rounding and on both sides, since x + half can land nearer to x than
  // asked, and the doubles just below a power of two lie half as far apart as those above it.
  return (x + half) - x >= least && x - (x - half) >= least;
}

// The smallest step of two digits that resolves x: near 2 min_ulps ulps
// over |x|, then moved to where the rounded points (x + h/2 rounds to the
// nearest double) first lie min_ulps away.
double least_step(double x) {
  // Divides by |x|, so x must be finite and not zero. For x = 1, 8 ulps give 1.78e-15, unit is
  // 1e-16 and s rounds up to 1.8e-15. The walk down then accepts 1.7e-15 and stops, because half
  // of 1.6e-15 lands only 7.8e-16 below 1, short of the 8.9e-16 needed.
  double s = 2 * min_ulps * ulp(x) / std::fabs(x);
  const double unit = std::pow(10.0, std::floor(std::log10(s)) - 1);
  s = std::ceil(s / unit) * unit;
  while (!resolves(x, s))
    s += unit;
  while (s - unit > 0 && resolves(x, s - unit))
    s -= unit;
  return s;
}

study::Refusal refused(study::Refusal::Item item, std::size_t index, std::string text,
                       std::string why) {
  study::Refusal r;
  r.item = item;
  r.index = index;
  r.text = std::move(text);
  r.why = std::move(why);
  return r;
}

} // namespace

std::string field_refusal(const Field &f, const Case &c, double step) {
  const double x = f.get(c);
  if (f.whole)
    return f.name() + " takes whole numbers only: it has no derivative";
  // An unset value reads as NaN, which would pass the zero test below and make both stepped values
  // NaN.
  if (std::isnan(x)) {
    // A point of a course the case lacks: setting it marks the case, whose
    // check then says which points it has.
    Case s = c;
    f.set(s, 0);
    const bool point = f.name().find('@') != std::string::npos;
    const std::string fault = point ? field_fault(f, s) : "";
    return f.name() + (fault.empty() ? " is not set in the case" : ": " + fault);
  }
  if (x == 0)
    return f.name() + " = 0: the step is a share of the value, and the value is zero";
  const double h = step * std::fabs(x);
  // Only the larger step is tried, as the points at half of it lie between these and x. Each side
  // starts from a fresh copy of the case.
  for (double dx : {-h, h}) {
    Case s = c;
    f.set(s, x + dx);
    const std::string fault = field_fault(f, s);
    if (!fault.empty())
      return f.name() + " = " + text_of(x) + ": a step of " + text_of(h) +
             (dx < 0 ? " below" : " above") + " it leaves the field's range (" + f.name() + " " +
             fault + "); a central difference needs both sides";
  }
  return "";
}

std::string step_refusal(const std::vector<const Field *> &fields, const Case &c, double step) {
  std::string first;
  double least = 0;
  for (const Field *f : fields) {
    const double x = f->get(c);
    // least_step divides by the value; check has already had field_refusal refuse a zero or unset
    // field.
    if (!std::isfinite(x) || x == 0)
      continue;
    if (!resolves(x, step) && first.empty())
      first = f->name() + " = " + text_of(x);
    // Taken over the fields that resolve as well, so that the step named in the message is large
    // enough for all of them at once.
    least = std::max(least, least_step(x));
  }
  if (first.empty())
    return "";
  return "too small to resolve " + first + ": its half step moves it by fewer than " +
         text_of(min_ulps) + " units in its last place, and the differences would be rounding; " +
         "the smallest step that resolves " + (fields.size() > 1 ? "every field" : "it") +
         " is " + text_of(least);
}

bool check(const Request &r, study::Refusal &refusal) {
  using Item = study::Refusal::Item;
  for (std::size_t j = 0; j < r.fields.size(); ++j) {
    // Fields compare by address, and the later of two equal ones is the one refused.
    for (std::size_t i = 0; i < j; ++i)
      if (r.fields[i] == r.fields[j]) {
        refusal = refused(Item::field, j, "", r.fields[j]->name() + " is named twice");
        return false;
      }
    const std::string why = field_refusal(*r.fields[j], r.base, r.step);
    if (!why.empty()) {
      refusal = refused(Item::field, j, "", why);
      return false;
    }
  }
  // Waits until each field has passed, because the step is judged against their values.
  const std::string why = step_refusal(r.fields, r.base, r.step);
  if (!why.empty()) {
    refusal = refused(Item::step, 0, text_of(r.step), why);
    return false;
  }
  return true;
}

bool read_request(const Texts &t, const Case &base, Request &out, study::Refusal &refusal) {
  using Item = study::Refusal::Item;
  // out is cleared before base is copied, so base must not refer to out.base. The reported times
  // then go into the copy.
  out = Request{};
  out.base = base;
  if (!study::reported_times(t.at.value_or(""), t.at.has_value(), out.base, out.at, refusal))
    return false;
  std::size_t k = 0;
  for (std::string_view name : text::split(t.of, ',')) {
    std::size_t i = 0;
    std::string error;
    if (!optimize::find_figure(name, out.at, "", i, error)) {
      // find_figure names the option before the figure; the front end does.
      const std::string lead = " " + std::string(name) + ": ";
      if (error.starts_with(lead))
        error.erase(0, lead.size());
      refusal = refused(Item::figure, k, std::string(name), error);
      return false;
    }
    const std::string why = study::figure_refusal(name, out.base);
    if (!why.empty()) {
      refusal = refused(Item::figure, k, std::string(name), why);
      return false;
    }
    out.figures.push_back(i);
    out.figure_names.emplace_back(name);
    ++k;
  }
  for (std::string_view name : text::split(t.fields, ',')) {
    std::string error;
    const Field *f = field_named(std::string(name), error);
    if (!f) {
      refusal = refused(Item::field, out.fields.size(), t.fields, error);
      return false;
    }
    out.fields.push_back(f);
  }
  if (t.step) {
    std::string why;
    // The range is written negated so that a NaN fails it too. why stays empty where the text is a
    // number outside the range.
    if (!text::read_real(*t.step, out.step, why) || !(out.step > 0 && out.step < 0.5)) {
      refusal = refused(Item::step, 0, *t.step,
                        "give a share of the value above 0 and below 0.5" +
                            (why.empty() ? "" : " (" + why + ")"));
      return false;
    }
  }
  // check does not see the typed texts: it leaves a field's text empty and writes the step from
  // its value. The user's own spelling replaces these, while a default step keeps check's.
  if (!check(out, refusal)) {
    if (refusal.item == Item::field)
      refusal.text = t.fields;
    else if (t.step)
      refusal.text = *t.step;
    return false;
  }
  return true;
}

namespace {

namespace fd = differences;

// One run of the design at one setting of the tolerances: each case's
// figures (empty where it failed).
struct Runs {
  std::vector<std::vector<double>> figs;
  std::string base_failure;
};

} // namespace

bool compute(const Request &r, const Exports &e, const std::atomic<bool> &stop, Answer &out,
             std::string &error, const Ran &ran) {
  out = Answer{};
  const auto t0 = std::chrono::steady_clock::now();
  const std::size_t k = r.fields.size(), m = r.figures.size();
  // The design: the base case, then per field the four points of
  // Richardson's central difference.
  std::vector<std::string> texts;
  for (const Field *f : r.fields) {
    texts.push_back(f->name());
    out.x.push_back(f->get(r.base));
    out.h.push_back(r.step * std::fabs(f->get(r.base)));
  }
  const std::size_t n = fd::central_shares.size();
  // With two fields and four shares this is nine cases: row 0 is the base, rows 1 to 4 step the
  // first field and rows 5 to 8 the second.
  const std::size_t count = 1 + n * k;
  std::vector<double> values;
  for (std::size_t i = 0; i < count; ++i)
    for (std::size_t j = 0; j < k; ++j)
      values.push_back(out.x[j]);
  // Each stepped row changes one column and keeps the base values in the others. values holds row
  // after row, k values to a row, so the row number is multiplied by k and j picks the column.
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t s = 0; s < n; ++s)
      values[(1 + n * j + s) * k + j] = out.x[j] + fd::central_shares[s] * out.h[j];
  const study::Design d = study::listed_design(r.fields, std::move(texts), std::move(values));

  // The design at the case's tolerances, then at a tenth of them.
  Runs runs[2];
  for (int tight = 0; tight < 2; ++tight) {
    Runs &u = runs[tight];
    u.figs.assign(d.count, {});
    const Case base = tight ? tightened_case(r.base) : r.base;
    const std::string where = tight ? " at tolerances a tenth" : "";
    // The callback changes counters, vectors and strings without a lock, so its calls must not
    // overlap, however many threads run the cases.
    study::run(base, d, study::every_case(d.count), e, r.threads, stop,
               [&](study::Outcome &&o) {
                 const std::size_t i = o.index;
                 // Undoes the row formula: with n = 4, row 7 gives (7 - 1) / 4 = 1, the second
                 // field. Row 0 steps no field, so the uses of j below test i first.
                 const std::size_t j = i == 0 ? 0 : (i - 1) / n;
                 // Comes before the status is looked at, so that the caller hears of failed cases
                 // too.
                 if (ran)
                   ran(i == 0 ? nullptr : r.fields[j], i == 0 ? 0.0 : d.point(i)[j], tight != 0,
                       o);
                 ++out.runs;
                 if (o.status == study::Status::ok) {
                   u.figs[i] = study::figures_of(o.result, r.at);
                   return;
                 }
                 ++out.failed;
                 if (i == 0)
                   u.base_failure = o.reason;
                 out.failures.push_back(
                     (i == 0 ? "the case itself" : r.fields[j]->name() + " = " +
                                                       text_of(d.point(i)[j])) +
                     where + ": " + o.reason);
               });
    // Without the base figures of the first pass there is nothing to difference, so the second
    // pass is not started.
    if (stop.load() || runs[0].figs[0].empty())
      break;
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // A base that fails only at the tighter tolerances does not end the call; it enters that pass's
  // estimates as NaN. On this return out still holds the counts, the failures and the time.
  if (runs[0].figs[0].empty() || stop.load()) {
    error = stop.load() ? "interrupted"
                        : "the case itself did not run to its end: " + runs[0].base_failure;
    return false;
  }
  out.d.assign(m, std::vector<Derivative>(k));
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t c = r.figures[i];
    // The reported figure, which also scales the normalised slope, comes from the case's own
    // tolerances.
    const double f0 = runs[0].figs[0][c];
    out.figures.push_back(f0);
    for (std::size_t j = 0; j < k; ++j) {
      fd::Estimate est[2];
      for (int tight = 0; tight < 2; ++tight) {
        const std::vector<std::vector<double>> &figs = runs[tight].figs;
        auto at = [&](std::size_t row) {
          return figs[row].empty() ? fd::nan : figs[row][c];
        };
        // The widths as the design's points took them.
        fd::Five v = fd::five_points(out.x[j], out.h[j]);
        // These offsets must follow the order of fd::central_shares: whole step up, whole step
        // down, half step up, half step down. A failed row gives NaN here.
        v.f0 = at(0);
        v.plus = at(1 + n * j);
        v.minus = at(2 + n * j);
        v.half_plus = at(3 + n * j);
        v.half_minus = at(4 + n * j);
        est[tight] = fd::central(v, out.h[j]);
      }
      const fd::Derivative got = fd::with_tolerances(est[0], est[1]);
      Derivative &dv = out.d[i][j];
      dv.kink = got.kink;
      dv.left = got.left;
      dv.right = got.right;
      dv.value = got.value;
      dv.error = got.error;
      // A figure of zero has no logarithm, so both normalised values stay NaN. Otherwise a slope
      // of 2 at x = 3 with a figure of 12 gives 2 * 3 / 12 = 0.5: a 1 % rise in the field raises
      // the figure by about 0.5 %. The error is scaled by the ratio's size, so a negative x or f0
      // does not turn its sign.
      if (f0 != 0 && !std::isnan(dv.value)) {
        dv.normalised = dv.value * out.x[j] / f0;
        dv.normalised_error = dv.error * std::fabs(out.x[j] / f0);
      }
    }
  }
  return true;
}

} // namespace morvel::reactor::sensitivity
