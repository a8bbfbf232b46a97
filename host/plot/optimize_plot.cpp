#include "host/plot/optimize_plot.hpp"

#include <cmath>
#include <filesystem>
#include <sstream>

#include "host/format.hpp"
#include "host/plot/plot.hpp"

namespace morvel::host {

namespace fs = std::filesystem;
namespace opt = reactor::optimize;
namespace study = reactor::study;

namespace {

std::string number(double v) { return std::isnan(v) ? "NaN" : format::shortest(v); }

// The map's grid over the box: map_side points a side, both ends exact,
// the second field varying fastest.
study::Design map_design(const opt::Problem &p) {
  const std::size_t n = map_side;
  std::vector<const reactor::Field *> fields;
  std::vector<std::string> texts;
  for (const opt::Free &f : p.free) {
    fields.push_back(f.field);
    texts.push_back(f.text);
  }
  auto grid = [&](const opt::Free &f, std::size_t i) {
    return i + 1 == n ? f.high : f.low + (f.high - f.low) * static_cast<double>(i) / (n - 1);
  };
  std::vector<double> values;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      values.push_back(grid(p.free[0], i));
      values.push_back(grid(p.free[1], j));
    }
  return study::listed_design(std::move(fields), std::move(texts), std::move(values));
}

// Runs the grid; per point the objective, then each limit's figure, NaN
// throughout where the case did not end ok.
std::vector<std::vector<double>> run_map(const opt::Problem &p, const study::Design &d,
                                         const reactor::Exports &e, const std::atomic<bool> &stop,
                                         const std::function<void(const opt::Point &)> &ran) {
  std::vector<std::vector<double>> z(d.count);
  study::run(p.base, d, study::every_case(d.count), e, p.threads, stop, [&](study::Outcome &&o) {
    const std::size_t i = o.index;
    const double nan = std::nan("");
    std::vector<double> fig;
    if (o.status == study::Status::ok)
      fig = opt::point_figures(study::figures_of(o.result, p.at), d.point(i));
    z[i].push_back(fig.empty() ? nan : fig[p.objective]);
    for (const opt::Limit &l : p.limits)
      z[i].push_back(fig.empty() ? nan : fig[l.index]);
    opt::Point pt;
    pt.role = "map";
    pt.x = d.point(i);
    pt.outcome = std::move(o);
    ran(pt);
  });
  for (std::vector<double> &row : z)
    if (row.empty())
      row.assign(1 + p.limits.size(), std::nan(""));
  return z;
}

// Whether a grid point's figure breaks the limit: beyond its value, or no
// value at all (a case that failed counts as beyond every limit, as in the
// search).
bool beyond(const opt::Limit &l, double figure) {
  return !std::isfinite(figure) || (l.at_most ? figure > l.value : figure < l.value);
}

// The data files: the map (x, y, the objective, each limit's figure; a
// blank line after each row of the first field), each start's path (two
// blank lines apart), the optimum, and per limit the grid points beyond
// it.
struct MapData {
  std::string map, paths, best;
  std::vector<std::string> beyond; // per limit; empty where every point meets it
};

MapData map_data(const opt::Problem &p, const opt::Answer &a, const study::Design &d,
                 const std::vector<std::vector<double>> &z) {
  const std::size_t n = map_side;
  MapData out;
  std::ostringstream map, paths, best;
  std::vector<std::ostringstream> outside(p.limits.size());
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t k = i * n + j;
      const std::string xy = number(d.point(k)[0]) + ' ' + number(d.point(k)[1]);
      map << xy;
      for (double v : z[k])
        map << ' ' << number(v);
      map << '\n';
      for (std::size_t l = 0; l < p.limits.size(); ++l)
        if (beyond(p.limits[l], z[k][1 + l]))
          outside[l] << xy << '\n';
    }
    map << '\n';
  }
  for (const opt::StartEnd &s : a.starts) {
    for (const std::vector<double> &x : s.path)
      paths << number(x[0]) << ' ' << number(x[1]) << '\n';
    paths << "\n\n";
  }
  if (a.found)
    best << number(a.x[0]) << ' ' << number(a.x[1]) << '\n';
  out.map = map.str();
  out.paths = paths.str();
  out.best = best.str();
  for (const std::ostringstream &o : outside)
    out.beyond.push_back(o.str());
  return out;
}

std::string limit_file(const char *stem, std::size_t i) {
  return stem + std::to_string(i) + ".dat";
}

// The gnuplot script: the objective in colour, each limit's boundary as a
// dashed contour at its value with the grid points beyond it crossed out
// (its feasible side is the one left clear), each start's path in white
// and the optimum.
std::string map_script(const std::string &dir, const opt::Problem &p, const opt::Answer &a,
                       const MapData &data) {
  auto at = [&](const std::string &name) { return gp_quoted((fs::path(dir) / name).string()); };
  std::ostringstream gp;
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
  // The limits' boundaries as contour lines at their values, into tables
  // first.
  for (std::size_t i = 0; i < p.limits.size(); ++i) {
    gp << "set contour base\nunset surface\nset cntrparam levels discrete "
       << number(p.limits[i].value) << "\nset table " << at(limit_file("limit", i)) << "\nsplot "
       << at("map.dat") << " using 1:2:" << 4 + i << " with lines notitle\n"
       << "unset table\nunset contour\nset surface\n";
  }
  gp << "set xrange [" << number(p.free[0].low) << ":" << number(p.free[0].high) << "]\n"
     << "set yrange [" << number(p.free[1].low) << ":" << number(p.free[1].high) << "]\n"
     << "plot " << at("map.dat") << " using 1:2:3 with image notitle";
  for (std::size_t i = 0; i < p.limits.size(); ++i)
    gp << ", " << at(limit_file("limit", i)) << " using 1:2 with lines lw 2 dt " << 2 + i % 3
       << " lc rgb 'black' title " << gp_quoted(p.limits[i].text);
  for (std::size_t i = 0; i < p.limits.size(); ++i)
    if (!data.beyond[i].empty())
      gp << ", " << at(limit_file("beyond", i)) << " using 1:2 with points pt " << 2 + i % 3
         << " ps 0.8 lc rgb 'black' title "
         << gp_quoted("beyond " + p.limits[i].text + " (the clear side meets it)");
  gp << ", " << at("paths.dat")
     << " using 1:2 with linespoints lw 1.5 pt 7 ps 0.6 lc rgb 'white' title "
        "'each start to its end'";
  if (a.found)
    gp << ", " << at("best.dat")
       << " using 1:2 with points pt 3 ps 3.5 lw 2 lc rgb 'magenta' title 'optimum'";
  gp << "\n";
  return gp.str();
}

} // namespace

bool plot_optimum(const std::string &file, const opt::Problem &p, const opt::Answer &a,
                  const reactor::Exports &e, const std::atomic<bool> &stop,
                  const std::function<void(const opt::Point &)> &ran, std::string &error) {
  const study::Design d = map_design(p);
  const MapData data = map_data(p, a, d, run_map(p, d, e, stop, ran));
  return run_gnuplot(
      file,
      [&](const std::string &dir) {
        GnuplotFiles files{{"map.dat", data.map}, {"paths.dat", data.paths},
                           {"best.dat", data.best}};
        for (std::size_t i = 0; i < p.limits.size(); ++i)
          if (!data.beyond[i].empty())
            files.emplace_back(limit_file("beyond", i), data.beyond[i]);
        files.emplace_back("plot.gp", map_script(dir, p, a, data));
        return files;
      },
      error);
}

} // namespace morvel::host
