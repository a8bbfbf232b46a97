// The checks of a case study's design: every case passes check_case,
// found without building the cases one by one.
#include "study/study.hpp"

#include "study/study_parts.hpp"
#include "text/split.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <ranges>

namespace morvel::reactor::study {

namespace {

// A design's case named as its varied values.
std::string values_text(const Design &d, const std::vector<double> &p) {
  const auto value = [&](std::size_t j) { return d.fields[j]->name() + " = " + text_of(p[j]); };
  return text::joined(std::views::iota(std::size_t{0}, d.fields.size()), ", ", value);
}

// The checks of a case and who is named for a fault: a varied field by its
// option, anything else (the feed's sum, a field left as the base has it)
// by the case.
bool check_named(const Design &d, const Case &c, std::size_t i, const std::vector<double> &p,
                 Refusal &refusal) {
  std::string why;
  const Field *at = nullptr;
  if (check_case(c, why, &at))
    return true;
  for (std::size_t j = 0; j < d.fields.size(); ++j)
    if (d.fields[j] == at) {
      refusal = refused(Refusal::Item::vary, j, d.texts[j], why);
      return false;
    }
  refusal = refused(Refusal::Item::design_case, i, values_text(d, p), why);
  return false;
}

// The order in which check_case takes the fields: the feed, the rest but
// the solver's, the solver's.
int check_rank(const Field &f) { return f.section == "feed" ? 0 : f.section == "solver" ? 2 : 1; }

} // namespace

namespace {

// A listed design's few points, each checked.
bool check_listed(const Case &base, const Design &d, Refusal &refusal) {
  for (std::size_t i = 0; i < d.count; ++i) {
    std::string why;
    if (!check_case(case_at(base, d, i), why)) {
      refusal = refused(Refusal::Item::design_case, i, "", why);
      return false;
    }
  }
  return true;
}

// The checks of a grid's or a hypercube's design, step by step: the case
// the coupled checks are taken on, the flows' sum, each varied field on its
// values, and what couples them to the base.
class DesignCheck {
public:
  DesignCheck(const Case &base, const Design &d, const std::vector<Vary> &axes,
              const Design::Strata *strata, Refusal &refusal)
      : base_(base), d_(d), axes_(axes), strata_(strata), refusal_(refusal),
        k_(d.fields.size()), where_(k_, 0), least_value_(k_) {}

  bool run() {
    take_least();
    bool feed_summed = false;
    for (std::size_t j : check_order()) {
      const Field &f = *d_.fields[j];
      if (check_rank(f) > 0 && !feed_summed) {
        feed_summed = true;
        if (!feed_sum())
          return false;
      }
      Case c = least_;
      if (const std::optional<bool> decided = strata_ ? on_hypercube(j, f, c) : on_axis(j, f, c))
        return *decided;
      f.set(least_, least_value_[j]);
    }
    // Every varied field passes; what is left couples them to what the base
    // sets.
    std::string why;
    return check_case(least_, why) || refuse_coupled();
  }

private:
  // The case the coupled checks are taken on: each varied flow at its least
  // value (the feed's sum is least there, and the flows' tolerance bounded
  // tightest), each other varied field at its first.  A grid's is one of
  // its cases; a hypercube's may be none of its points.
  void take_least() {
    least_ = base_;
    least_.keep_profiles = false; // a study keeps none
    for (std::size_t j = 0; j < k_; ++j) {
      const bool feed = d_.fields[j]->section == "feed";
      least_value_[j] = d_.value(0, j);
      if (strata_ && feed) {
        HypercubeWalk walk(*strata_);
        for (std::size_t i = 0; i < d_.count; ++i)
          least_value_[j] = std::min(least_value_[j], walk.value(i, j));
      } else if (feed) {
        const Vary &v = axes_[j];
        for (std::size_t m = 1; m < v.size(); ++m)
          if (v.value(m) < least_value_[j]) {
            least_value_[j] = v.value(m);
            where_[j] = m; // a grid's: its position on each axis
          }
      }
      if (feed)
        d_.fields[j]->set(least_, least_value_[j]);
    }
  }

  // A fault of the coupled checks: named by the hypercube's first point
  // that fails (none may), or by the grid's case least.
  bool refuse_coupled() {
    if (strata_) {
      HypercubeWalk walk(*strata_);
      std::vector<double> p(k_);
      for (std::size_t i = 0; i < d_.count; ++i) {
        Case c = base_;
        c.keep_profiles = false;
        for (std::size_t j = 0; j < k_; ++j) {
          p[j] = walk.value(i, j);
          d_.fields[j]->set(c, p[j]);
        }
        if (!check_named(d_, c, i, p, refusal_))
          return false;
      }
      return true;
    }
    std::size_t i = 0;
    for (std::size_t j = 0; j < k_; ++j)
      i = i * axes_[j].size() + where_[j];
    Case c = case_at(base_, d_, i);
    c.keep_profiles = false;
    return check_named(d_, c, i, d_.point(i), refusal_);
  }

  // Each varied field on each of its values, in the order check_case takes
  // them, the others as in least: for a field whose check stands alone,
  // that is its check in every case.
  std::vector<std::size_t> check_order() const {
    std::vector<std::size_t> order(k_);
    for (std::size_t j = 0; j < k_; ++j)
      order[j] = j;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return check_rank(*d_.fields[a]) < check_rank(*d_.fields[b]);
    });
    return order;
  }

  // The flows' sum, once each flow is checked: the base case with the
  // least flows fails only there (or at the flows' tolerance, whose turn
  // comes).
  bool feed_sum() {
    Case probe = base_;
    for (std::size_t a = 0; a < k_; ++a)
      if (d_.fields[a]->section == "feed")
        d_.fields[a]->set(probe, least_value_[a]);
    std::string why;
    const Field *at = nullptr;
    return check_case(probe, why, &at) || at || refuse_coupled();
  }

  static bool fails(const Field &f, Case &c, double v) {
    f.set(c, v);
    return !field_fault(f, c).empty();
  }

  // The refusal of field j at its value v.
  bool refuse_at(std::size_t j, const Field &f, Case &c, double v) {
    f.set(c, v);
    std::string why;
    const Field *at = nullptr;
    check_case(c, why, &at);
    if (at != &f) // a coupled check of a field the base sets
      return refuse_coupled();
    refusal_ = refused(Refusal::Item::vary, j, d_.texts[j], why);
    return false;
  }

  // Field j on each point of the hypercube; none: it passes on all.
  std::optional<bool> on_hypercube(std::size_t j, const Field &f, Case &c) {
    HypercubeWalk walk(*strata_);
    for (std::size_t i = 0; i < d_.count; ++i) {
      const double v = walk.value(i, j);
      if (!fails(f, c, v))
        continue;
      // A fault that couples the field to the flows is the first point's
      // that fails, if any does: least is none of them.
      if (f.high_of) {
        if (!refuse_coupled())
          return false;
        break;
      }
      return refuse_at(j, f, c, v);
    }
    return std::nullopt;
  }

  // Field j on its axis of the grid.  A range's values run from one end to
  // the other, so that its ends, and the values next to a zero end (a field
  // may be zero or at least some least_nonzero), decide for all; its first
  // value at fault is then looked for.  None: it passes on all.
  std::optional<bool> on_axis(std::size_t j, const Field &f, Case &c) {
    const Vary &v = axes_[j];
    const std::size_t n = v.size();
    bool any = false;
    if (v.listed || f.whole) {
      for (std::size_t m = 0; m < n && !any; ++m)
        any = fails(f, c, v.value(m));
    } else {
      any = fails(f, c, v.value(0)) || fails(f, c, v.value(n - 1));
      if (!any && f.least_nonzero > 0)
        for (const bool from_low : {true, false}) {
          // Inward from a zero end to the first value that is not zero.
          std::size_t walked = 0;
          while (walked < n && v.value(from_low ? walked : n - 1 - walked) == 0)
            ++walked;
          any = any || (walked < n && fails(f, c, v.value(from_low ? walked : n - 1 - walked)));
        }
    }
    if (!any)
      return std::nullopt;
    return refuse_at(j, f, c, v.value(first_fault(v, f, c)));
  }

  // The first value of an axis at fault, one of them being: where neither
  // end is zero the values at fault lie past a bound, at one end or both.
  static std::size_t first_fault(const Vary &v, const Field &f, Case &c) {
    const std::size_t n = v.size();
    std::size_t first = 0;
    if (!fails(f, c, v.value(0))) {
      if (!v.listed && !f.whole && v.value(0) != 0 && v.value(n - 1) != 0) {
        std::size_t lo = 0, hi = n - 1; // v(lo) passes, v(hi) fails
        while (hi - lo > 1) {
          const std::size_t mid = lo + (hi - lo) / 2;
          (fails(f, c, v.value(mid)) ? hi : lo) = mid;
        }
        first = hi;
      } else {
        while (!fails(f, c, v.value(first)))
          ++first;
      }
    }
    return first;
  }

  const Case &base_;
  const Design &d_;
  const std::vector<Vary> &axes_;
  const Design::Strata *strata_;
  Refusal &refusal_;
  std::size_t k_;
  Case least_;
  std::vector<std::size_t> where_;
  std::vector<double> least_value_;
};

} // namespace

bool check_design(const Case &base, const Design &d, Refusal &refusal) {
  if (d.count == 0)
    return true;
  if (d.listed_)
    return check_listed(base, d, refusal);
  return DesignCheck(base, d, d.axes_, d.strata_.get(), refusal).run();
}

} // namespace morvel::reactor::study
