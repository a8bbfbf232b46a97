// The picture of a search over two free fields: the objective's map over
// the box from a grid of runs, each limit's boundary, each start's path
// and the optimum.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "study/optimize.hpp"

namespace morvel::host {

// The grid's points a side.
inline constexpr std::size_t map_side = 21;

// Runs the grid (each case handed to ran, as the search's are) and draws
// file with gnuplot; false with error where a case of the grid could not
// be drawn at all or gnuplot failed.
bool plot_optimum(const std::string &file, const reactor::optimize::Problem &p,
                  const reactor::optimize::Answer &a, const reactor::Exports &e,
                  const std::atomic<bool> &stop,
                  const std::function<void(const reactor::optimize::Point &)> &ran,
                  std::string &error);

} // namespace morvel::host
