/*
 * Runs a grid of cases over the box of a two-field search and has gnuplot draw the objective as a
 * coloured map, with the limits, the paths and the optimum on top. Each case's figures are
 * collected by grid point, written out as text tables, and read back by a script generated beside
 * them. The tables and the script agree on one column order: the two fields, the objective, then
 * the limits as p.limits lists them.
 */
#include "host/optimize_plot.hpp"

#include <cmath>
#include <filesystem>
#include <sstream>

#include "host/format.hpp"
#include "host/plot.hpp"

namespace morvel::host {

namespace fs = std::filesystem;
namespace opt = reactor::optimize;
namespace study = reactor::study;

namespace {

// A field F with the unit K gives "F / K"; without a unit, just its name.
std::string axis_label(const reactor::Field &f) {
  std::string unit(f.unit);
  while (!unit.empty() && unit.front() == ' ')
    unit.erase(0, 1);
  return f.name() + (unit.empty() ? "" : " / " + unit);
}

// The spelling must match the script's "set datafile missing 'NaN'".
std::string number(double v) { return std::isnan(v) ? "NaN" : format::shortest(v); }

} // namespace

// Reads p.free[0] as x and p.free[1] as y without a check, so the caller must ensure there are
// two.
bool plot_optimum(const std::string &file, const opt::Problem &p, const opt::Answer &a,
                  const reactor::Exports &e, const std::atomic<bool> &stop,
                  const std::function<void(const opt::Point &)> &ran, std::string &error) {
  const std::size_t n = map_side;
  std::vector<const reactor::Field *> fields;
  std::vector<std::string> texts;
  for (const opt::Free &f : p.free) {
    fields.push_back(f.field);
    texts.push_back(f.text);
  }
  auto grid = [&](const opt::Free &f, std::size_t i) {
    // The last point is the bound itself, free of rounding. A box from 0 to 10 steps by 0.5: i = 3
    // gives 1.5, i = 20 gives 10.
    return i + 1 == n ? f.high : f.low + (f.high - f.low) * static_cast<double>(i) / (n - 1);
  };
  std::vector<double> values;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      // Two values a point, the second field moving fastest, so point (2, 5) is number 2 * 21 + 5
      // = 47, as k is computed below.
      values.push_back(grid(p.free[0], i));
      values.push_back(grid(p.free[1], j));
    }
  const study::Design d = study::listed_design(std::move(fields), std::move(texts), std::move(values));
  // Per grid point: the objective, then each limit's figure.
  std::vector<std::vector<double>> z(d.count);
  study::run(p.base, d, study::every_case(d.count), e, p.threads, stop, [&](study::Outcome &&o) {
    // Each case fills its own slot, so the order of finishing does not matter.
    const std::size_t i = o.index;
    const double nan = std::nan("");
    std::vector<double> fig;
    if (o.status == study::Status::ok)
      fig = study::figures_of(o.result, p.at);
    // A failed case gets NaN in each column, which keeps the rows equally long. The figures are
    // read before o is moved into pt.
    z[i].push_back(fig.empty() ? nan : fig[p.objective]);
    for (const opt::Limit &l : p.limits)
      z[i].push_back(fig.empty() ? nan : fig[l.index]);
    opt::Point pt;
    pt.role = "map";
    pt.x = d.point(i);
    pt.outcome = std::move(o);
    ran(pt);
  });
  std::ostringstream map, paths, best;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t k = i * n + j;
      map << number(d.point(k)[0]) << ' ' << number(d.point(k)[1]);
      // No outcome came back for this point, as can happen after a stop.
      if (z[k].empty())
        z[k].assign(1 + p.limits.size(), std::nan(""));
      for (double v : z[k])
        map << ' ' << number(v);
      map << '\n';
    }
    // gnuplot needs a blank line between the grid's rows to contour it.
    map << '\n';
  }
  for (const opt::StartEnd &s : a.starts) {
    for (const std::vector<double> &x : s.path)
      paths << number(x[0]) << ' ' << number(x[1]) << '\n';
    // The blank lines keep one start's path from being joined to the next.
    paths << "\n\n";
  }
  if (a.found)
    best << number(a.x[0]) << ' ' << number(a.x[1]) << '\n';
  return run_gnuplot(
      file,
      [&](const std::string &dir) {
        auto at = [&](const char *name) { return gp_quoted((fs::path(dir) / name).string()); };
        std::ostringstream gp;
        // noenhanced keeps an underscore in a name from becoming a subscript.
        gp << "set terminal pngcairo size 1100,850 font ',11'\n"
           << "set output " << at("plot.png") << "\n"
           << "set termoption noenhanced\nset datafile missing 'NaN'\n"
           << "set xlabel " << gp_quoted(axis_label(*p.free[0].field)) << "\n"
           << "set ylabel " << gp_quoted(axis_label(*p.free[1].field)) << "\n"
           << "set title "
           << gp_quoted((p.maximize ? "maximise " : "minimise ") + p.objective_name +
                        ": the map, each limit's boundary and each start's path")
           << "\nset cblabel " << gp_quoted(p.objective_name) << "\n"
           << "set palette defined (0 '#1f3fbf', 0.5 '#2ca02c', 1 '#d62728')\n"
           << "set key outside bottom center horizontal\n";
        // The limits' boundaries as contour lines at their values.
        for (std::size_t i = 0; i < p.limits.size(); ++i) {
          // "set table" sends the contour to limitN.dat as points instead of drawing it. Column 4
          // + i is the limit's figure, after x, y and the objective.
          gp << "set contour base\nunset surface\nset cntrparam levels discrete "
             << number(p.limits[i].value) << "\nset table "
             << at(("limit" + std::to_string(i) + ".dat").c_str()) << "\nsplot " << at("map.dat")
             << " using 1:2:" << 4 + i << " with lines notitle\n"
             << "unset table\nunset contour\nset surface\n";
        }
        gp << "set xrange [" << number(p.free[0].low) << ":" << number(p.free[0].high) << "]\n"
           << "set yrange [" << number(p.free[1].low) << ":" << number(p.free[1].high) << "]\n"
           << "plot " << at("map.dat") << " using 1:2:3 with image notitle";
        // Drawn after the image, so the lines lie over it. Dash types run 2, 3, 4 and repeat from
        // the fourth limit.
        for (std::size_t i = 0; i < p.limits.size(); ++i)
          gp << ", " << at(("limit" + std::to_string(i) + ".dat").c_str())
             << " using 1:2 with lines lw 2 dt " << 2 + i % 3 << " lc rgb 'black' title "
             << gp_quoted(p.limits[i].text);
        gp << ", " << at("paths.dat")
           << " using 1:2 with linespoints lw 1.5 pt 7 ps 0.6 lc rgb 'white' title "
              "'each start to its end'";
        if (a.found)
          gp << ", " << at("best.dat")
             << " using 1:2 with points pt 3 ps 3.5 lw 2 lc rgb 'magenta' title 'optimum'";
        gp << "\n";
        // The limitN.dat files are absent here because the script writes them itself.
        return GnuplotFiles{{"map.dat", map.str()},
                            {"paths.dat", paths.str()},
                            {"best.dat", best.str()},
                            {"plot.gp", gp.str()}};
      },
      error);
}

} // namespace morvel::host
