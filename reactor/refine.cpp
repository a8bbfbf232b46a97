/*
 * Derives a more closely computed case from a given one and measures how far a figure moves
 * between the two runs. Snapshots are paired by index, so both results must come from the same
 * output times.
 */
#include "reactor/refine.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace morvel::reactor {

Case tightened_case(const Case &c) {
  Case fine = c;
  fine.bed_rtol = std::max(c.bed_rtol / 10, rtol_min);
  fine.time_rtol = std::max(c.time_rtol / 10, rtol_min);
  fine.bed_atol = std::max(bed_atol_of(c) / 10, atol_min);
  fine.time_atol = std::max(c.time_atol / 10, atol_min);
  return fine;
}

Case refined_case(const Case &c) {
  Case fine = tightened_case(c);
  fine.cells = std::min(2 * c.cells, cells_max);
  return fine;
}

bool can_refine(const Case &c) {
  const Case fine = refined_case(c);
  // Exact comparison works because a setting already at its bound comes back from max or min
  // unchanged.
  return fine.cells != c.cells || fine.bed_rtol != c.bed_rtol ||
         fine.time_rtol != c.time_rtol || fine.bed_atol != bed_atol_of(c) ||
         fine.time_atol != c.time_atol;
}

Change largest_change(const Result &base, const Result &fine, Figure of) {
  // The output times where both runs define the figure, and the change.
  std::vector<std::pair<double, double>> change; // t, |a - b|
  double scale = 0;
  const std::size_t n = std::min(base.snapshots.size(), fine.snapshots.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double a = of(base, base.snapshots[i]), b = of(fine, fine.snapshots[i]);
    if (std::isnan(a) || std::isnan(b))
      continue;
    change.push_back({base.snapshots[i].t, std::fabs(a - b)});
    scale = std::max(scale, std::fabs(b));
  }
  if (change.empty())
    return {false, 0, 0};
  double worst = 0, at = 0;
  for (const auto &[t, d] : change) {
    // Changes of 0.01 and 0.02 with a scale of 0.5 give 0.04; a figure that is zero throughout
    // fine keeps its absolute change.
    const double rel = scale > 0 ? d / scale : d;
    // On a tie the later time wins, so identical runs report the last shared time, not 0.
    if (rel >= worst) {
      worst = rel;
      at = t;
    }
  }
  return {true, worst, at};
}

} // namespace morvel::reactor
