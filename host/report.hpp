// What a reactor run shows: the table, CSV files and a gnuplot figure.
#pragma once

#include <cstdio>
#include <string>

#include "host/reactor.hpp"

namespace morvel::host {

void print_table(std::FILE *out, const Case &c, const Result &r);

// outlet.csv and profiles.csv in dir (created if missing).
bool write_csv(const std::string &dir, const Result &r, std::string &error);

// Draws the outlet history and the axial profiles into a PNG with gnuplot.
bool plot_png(const std::string &file, const Case &c, const Result &r,
              std::string &error);

} // namespace morvel::host
