#include "reactor/sensitivity.hpp"

#include "text/decimal.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

namespace morvel::reactor::sensitivity {

namespace {

std::string text_of(double v) { return text::shortest(v); }

} // namespace

std::string field_refusal(const Field &f, const Case &c, double step) {
  const double x = f.get(c);
  if (f.whole)
    return f.name() + " takes whole numbers only: it has no derivative";
  if (std::isnan(x))
    return f.name() + " is not set in the case";
  if (x == 0)
    return f.name() + " = 0: the step is a share of the value, and the value is zero";
  const double h = step * std::fabs(x);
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

bool check(const Request &r, std::string &error) {
  for (std::size_t j = 0; j < r.fields.size(); ++j) {
    for (std::size_t i = 0; i < j; ++i)
      if (r.fields[i] == r.fields[j]) {
        error = r.fields[j]->name() + " is named twice";
        return false;
      }
    const std::string why = field_refusal(*r.fields[j], r.base, r.step);
    if (!why.empty()) {
      error = why;
      return false;
    }
  }
  return true;
}

bool compute(const Request &r, const Exports &e, const std::atomic<bool> &stop, Answer &out,
             std::string &error, const Ran &ran) {
  out = Answer{};
  const auto t0 = std::chrono::steady_clock::now();
  const std::size_t k = r.fields.size(), m = r.figures.size();
  // The design: the base case, then per field x + h, x - h, x + h/2, x - h/2.
  std::vector<std::string> texts;
  for (const Field *f : r.fields) {
    texts.push_back(f->name());
    out.x.push_back(f->get(r.base));
    out.h.push_back(r.step * std::fabs(f->get(r.base)));
  }
  const std::size_t count = 1 + 4 * k;
  std::vector<double> values;
  for (std::size_t i = 0; i < count; ++i)
    for (std::size_t j = 0; j < k; ++j)
      values.push_back(out.x[j]);
  const double shares[4] = {1, -1, 0.5, -0.5};
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t s = 0; s < 4; ++s)
      values[(1 + 4 * j + s) * k + j] = out.x[j] + shares[s] * out.h[j];
  const study::Design d = study::listed_design(r.fields, std::move(texts), std::move(values));

  std::vector<std::vector<double>> figs(d.count);
  std::string base_failure;
  study::run(r.base, d, study::every_case(d.count), e, r.threads, stop, [&](study::Outcome &&o) {
    const std::size_t i = o.index;
    const std::size_t j = i == 0 ? 0 : (i - 1) / 4;
    if (ran)
      ran(i == 0 ? nullptr : r.fields[j], i == 0 ? 0.0 : d.point(i)[j], o);
    ++out.runs;
    if (o.status == study::Status::ok) {
      figs[i] = study::figures_of(o.result, r.at);
      return;
    }
    ++out.failed;
    if (i == 0)
      base_failure = o.reason;
    else
      out.failures.push_back(r.fields[j]->name() + " = " + text_of(d.point(i)[j]) + ": " +
                             o.reason);
  });
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (figs[0].empty()) {
    error = stop.load() ? "interrupted" : "the case itself did not run to its end: " + base_failure;
    return false;
  }
  out.d.assign(m, std::vector<Derivative>(k));
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t c = r.figures[i];
    const double f0 = figs[0][c];
    out.figures.push_back(f0);
    for (std::size_t j = 0; j < k; ++j) {
      const std::vector<double> *p[4];
      bool all = true;
      for (std::size_t s = 0; s < 4; ++s) {
        p[s] = &figs[1 + 4 * j + s];
        all = all && !p[s]->empty() && std::isfinite((*p[s])[c]);
      }
      if (!all || !std::isfinite(f0))
        continue;
      const double h = out.h[j];
      // The steps as the cases took them: x + h rounds to a neighbour of
      // itself, and the difference is over what was run.
      const double wide = d.point(1 + 4 * j)[j] - d.point(2 + 4 * j)[j];
      const double narrow = d.point(3 + 4 * j)[j] - d.point(4 + 4 * j)[j];
      const double d1 = ((*p[0])[c] - (*p[1])[c]) / wide;
      const double d2 = ((*p[2])[c] - (*p[3])[c]) / narrow;
      // The truncation error of a central difference goes as h^2: d2's
      // is (d1 - d2) / 3, which Richardson's step takes out; its size is
      // the estimate of what is left.  A figure also carries the noise of
      // the integration's own tolerances (a hot spot or a best time
      // located step by step), which no smaller step removes: the fourth
      // difference of the five runs, (h/2)^4 times the fourth derivative
      // for a smooth figure, is about 8 times that noise where it
      // dominates, and the extrapolated difference carries about
      // 2 noise / h of it.  The estimate is the larger of the two, and
      // never below the rounding of the figure over the step.
      Derivative &dv = out.d[i][j];
      dv.value = d2 + (d2 - d1) / 3;
      const double fourth = (*p[0])[c] - 4 * (*p[2])[c] + 6 * f0 - 4 * (*p[3])[c] + (*p[1])[c];
      const double noise = std::fabs(fourth) / (2 * h);
      const double rounding = 4 * std::numeric_limits<double>::epsilon() * std::fabs(f0) / h;
      dv.error = std::max({std::fabs(d2 - d1) / 3, noise, rounding});
      if (f0 != 0) {
        dv.normalised = dv.value * out.x[j] / f0;
        dv.normalised_error = dv.error * std::fabs(out.x[j] / f0);
      }
    }
  }
  return true;
}

} // namespace morvel::reactor::sensitivity
