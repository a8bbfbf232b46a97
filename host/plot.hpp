// The reactor's figure: a pure gnuplot script with its data, and the
// runner that hands them to gnuplot and installs the PNG.  The runner is
// the one place of the host that deals with processes and signals.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "reactor/reactor.hpp"

namespace morvel::host {

// What plot_png hands gnuplot: the outlet and profile data and the script
// that reads them from the paths given and draws into png.
struct PlotFiles {
  std::string outlet, profiles, script;
};
PlotFiles plot_files(const reactor::Case &c, const reactor::Result &r,
                     const std::string &outlet_path, const std::string &profiles_path,
                     const std::string &png);

// Draws the outlet history and the axial profiles into a PNG with gnuplot.
// The file is replaced only by a whole picture; on failure it is left as
// it was, and no scratch file stays behind, even on Ctrl-C.
bool plot_png(const std::string &file, const reactor::Case &c, const reactor::Result &r,
              std::string &error);

// The files of a drawing, each a name in gnuplot's scratch directory and
// its text: the data and the script plot.gp, which reads them from there
// and draws into plot.png there.
using GnuplotFiles = std::vector<std::pair<std::string, std::string>>;

// Draws file (a PNG, its name already checked) with gnuplot: files(dir)
// gives what is written into the scratch directory dir before gnuplot runs
// plot.gp.  As plot_png: the file is replaced only by a whole picture, and
// no scratch file stays behind, even on Ctrl-C.
// A gnuplot single-quoted string: a quote inside is written twice, and
// nothing else is special there.
std::string gp_quoted(const std::string &s);

bool run_gnuplot(const std::string &file,
                 const std::function<GnuplotFiles(const std::string &dir)> &files,
                 std::string &error);

// Whether file can be a plot's name at all (printable, a .png), not
// whether it can be written.
bool plot_name_ok(const std::string &file, std::string &error);

// Whether --plot file can be drawn, checked before the solve: its name, its
// directory takes a new file, the file there is neither a directory nor
// read-only, and gnuplot is on PATH.  On failure error says why.
bool plot_target_ok(const std::string &file, std::string &error);

} // namespace morvel::host
