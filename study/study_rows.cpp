// A case study's rows: the names of their columns and the figures of a
// case's result for the reported times.
#include "study/study.hpp"

#include "reactor/columns.hpp"
#include "study/study_parts.hpp"

#include <algorithm>
#include <limits>

namespace morvel::reactor::study {

namespace {

// The outlet columns a row carries for each reported time: all but the
// time itself.  A column the table gains comes into the rows as it is.
std::vector<const Column *> row_columns() {
  // The loop takes each column by reference because its address is kept; the address of a copy
  // would dangle.
  std::vector<const Column *> cols;
  for (const Column &c : columns)
    if (row_figure(c))
      cols.push_back(&c);
  return cols;
}

} // namespace

std::string figure_name(std::string_view figure, double t, const std::vector<double> &at) {
  return at.size() > 1 && !own_figure(figure) ? std::string(figure) + "@" + text_of(t) + "h"
                                              : std::string(figure);
}

// All columns of the first time, then those of the next, and the case's own figures last.
// figures_of pushes its values in this same order, and the two must change together.
std::vector<std::string> figure_names(const std::vector<double> &at) {
  std::vector<std::string> names;
  for (double t : at)
    for (const Column *c : row_columns())
      names.push_back(figure_name(c->csv, t, at));
  for (const CaseFigure &f : case_figures)
    names.emplace_back(f.name);
  return names;
}

std::vector<double> figures_of(const Result &r, const std::vector<double> &at) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> v;
  const std::vector<const Column *> cols = row_columns();
  for (double t : at) {
    // The time must match exactly, with no tolerance. A time without a snapshot, as after an early
    // stop, gives NaN in each of its columns, so the row keeps its width.
    const Snapshot *s = nullptr;
    for (const Snapshot &x : r.snapshots)
      if (x.t == t)
        s = &x;
    for (const Column *c : cols)
      v.push_back(s ? c->of(r, *s) : nan);
  }
  for (const CaseFigure &f : case_figures)
    v.push_back(f.of(r));
  return v;
}

std::string_view best_time_text(BestTime::Outcome o) {
  switch (o) {
  case BestTime::Outcome::found:
    return "found";
  case BestTime::Outcome::still_rising:
    return "still rising";
  case BestTime::Outcome::never_positive:
    return "never positive";
  case BestTime::Outcome::not_sought:
    break;
  }
  return "";
}

// Equals the number of names when the figure is absent; column_names then never meets that index
// and adds no outcome column.
std::size_t best_time_position(const std::vector<double> &at) {
  const std::vector<std::string> names = figure_names(at);
  return static_cast<std::size_t>(
      std::find(names.begin(), names.end(), best_time_names[0]) - names.begin());
}

// The outcome of the best time goes directly before the first best-time figure, so figures from
// there on stand one column further right than their index suggests.
std::vector<std::string> column_names(const std::vector<const Field *> &fields,
                                      const std::vector<double> &at) {
  std::vector<std::string> names{"case"};
  for (const Field *f : fields)
    names.push_back(f->name());
  names.emplace_back("status");
  const std::size_t best = best_time_position(at);
  std::vector<std::string> figures = figure_names(at);
  for (std::size_t j = 0; j < figures.size(); ++j) {
    if (j == best)
      names.emplace_back(best_time_column);
    names.push_back(std::move(figures[j]));
  }
  return names;
}

} // namespace morvel::reactor::study
