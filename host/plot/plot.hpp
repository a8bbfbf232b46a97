// The pictures the host draws, each a gnuplot script with its data: a
// reactor run's (its outlet history and its profiles along the bed) and a
// case study's (its rows against the varied fields); and the runner that
// hands them to gnuplot (through host/process) and installs the PNG whole.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reactor/reactor.hpp"
#include "study/study.hpp"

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

// A gnuplot single-quoted string: a quote inside is written twice, and
// nothing else is special there.
std::string gp_quoted(const std::string &s);

// A field as an axis names it: "inlet.T / K", the name alone where the
// field has no unit.
inline std::string axis_label(const reactor::Field &f) {
  const std::string unit(f.bare_unit());
  return f.name() + (unit.empty() ? "" : " / " + unit);
}

// Draws file (a PNG, its name already checked) with gnuplot: files(dir)
// gives what is written into the scratch directory dir before gnuplot runs
// plot.gp.  As plot_png: the file is replaced only by a whole picture, and
// no scratch file stays behind, even on Ctrl-C.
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

// The figures a case study's picture draws: those given (--plot-figures,
// comma-separated), by default conversion, yield and selectivity against
// one varied field and the yield on a map of two; where the cases have a
// cycle, its production and its end's time against one field and its
// production on a map.  Refused before any case
// runs: a name that is no figure of the rows, more than one on a map, and
// a best time on stream where no case has a cycle.
bool sweep_figures(const std::optional<std::string> &given, const reactor::study::Study &s,
                   const reactor::Case &base, std::vector<std::string> &out,
                   std::string &error);

// Splits a line of the rows into its CSV fields (the rows' own reader).
using CsvFields = std::vector<std::string> (*)(const std::string &line);

// Draws the rows of a case study into file: one varied field as a panel of
// lines for each figure against it (conversion, yield and selectivity
// sharing one), two as a map of the figure with contour lines, or, for
// scattered points (a Latin hypercube, a slice), the points coloured by it.
// An outlet figure is taken at the last reported time.  A figure no row has
// a value of is left out, and note says so; none left is an error.
bool plot_sweep(const std::string &file, const std::filesystem::path &rows, CsvFields csv_fields,
                const reactor::study::Study &s, const std::vector<std::string> &figures,
                std::string &note, std::string &error);

} // namespace morvel::host
