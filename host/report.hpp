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
// The file is replaced only by a whole picture; on failure it is left as
// it was, and no scratch file stays behind, even on Ctrl-C.
bool plot_png(const std::string &file, const Case &c, const Result &r,
              std::string &error);

// What plot_png hands gnuplot: the outlet and profile data and the script
// that reads them from the paths given and draws into png.
struct PlotFiles {
  std::string outlet, profiles, script;
};
PlotFiles plot_files(const Case &c, const Result &r, const std::string &outlet_path,
                     const std::string &profiles_path, const std::string &png);

// Whether file can be a plot's name at all (not whether it can be written).
bool plot_name_ok(const std::string &file, std::string &error);

} // namespace morvel::host
