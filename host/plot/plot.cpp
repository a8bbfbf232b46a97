#include "host/plot/plot.hpp"

#include <cctype>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <ranges>
#include <sstream>


#include "host/columns.hpp"
#include "host/format.hpp"
#include "host/system/paths.hpp"
#include "host/system/atomic_file.hpp"
#include "host/system/process.hpp"
#include "host/commands/report.hpp"
#include "text/decimal.hpp"
#include "text/numbers.hpp"
#include "text/split.hpp"

namespace morvel::host {


namespace fs = std::filesystem;

namespace {

// What a user of the .deb, the tarball or the sources does without gnuplot.
#if defined(_WIN32)
constexpr const char *gnuplot_hint =
    "install gnuplot for Windows (http://www.gnuplot.info, the download page) and put its "
    "bin folder, which holds gnuplot.exe, on PATH";
#else
constexpr const char *gnuplot_hint =
    "install gnuplot (on Debian or Ubuntu: sudo apt install gnuplot-nox; the .deb "
    "recommends it)";
#endif

bool open_out(std::ofstream &f, const fs::path &p, std::string &error) {
  f.open(p);
  if (!f)
    error = "cannot write " + path_text(p) + ": " + std::strerror(errno);
  return static_cast<bool>(f);
}

// gnuplot's 1-based number of a column of the outlet data, by CSV name.
std::string oc(std::string_view csv) { return std::to_string(column_index(csv) + 1); }
// The same for the profile data.
std::string pc(std::string_view csv) { return std::to_string(profile_index(csv) + 1); }
// The outlet flows follow the table's columns in the outlet data.
std::string flow_column(int i) { return std::to_string(static_cast<int>(columns.size()) + 1 + i); }


struct ScratchDir {
  fs::path path;
  ~ScratchDir() {
    std::error_code e;
    if (!path.empty())
      fs::remove_all(path, e);
  }
};

bool is_png(const fs::path &p) {
  std::ifstream f(p, std::ios::binary);
  char sig[8] = {};
  return f.read(sig, 8) && std::memcmp(sig, "\x89PNG\r\n\x1a\n", 8) == 0;
}

// Copies from into to as every output file is written, so that to is
// either the old file or the whole new one, on the disk before it is named.
bool install_file(const fs::path &from, const fs::path &to, std::string &error) {
  std::ifstream in(from, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) {
    error = "cannot read the picture gnuplot drew for " + path_text(to);
    return false;
  }
  AtomicFile f(to, AtomicFile::Kind::binary);
  f.write(bytes);
  return f.finish(error) && f.commit(error);
}

} // namespace

std::string gp_quoted(const std::string &s) {
  std::string q(1, '\'');
  for (char ch : s) {
    q.push_back(ch);
    if (ch == '\'')
      q.push_back(ch);
  }
  q.push_back('\'');
  return q;
}

namespace {

// At most this many profiles are drawn in a profile panel: more times than
// that are a subset spread evenly over the colour scale of time on stream,
// so that the curves stay apart and gnuplot reads each panel's data once.
constexpr std::size_t max_profiles = 24;
// At most this many nodes of a profile: a picture 1800 pixels wide shows
// no more, and a bed of 100 000 cells would otherwise make a slow plot.
constexpr std::size_t max_nodes = 1000;
// A few times get a key; more get one colour scale of time on stream.
constexpr std::size_t max_keyed = 8;

// A position on an axis, and its label.
std::string number(double v) { return format::general(v, 10); }
std::string label(double v) { return format::general(v); }

// The snapshots whose profiles are drawn: all of a few, else up to
// max_profiles nearest to even steps along the colour axis u(t), the first
// and the last always among them.
std::vector<std::size_t> drawn_profiles(const std::vector<double> &u) {
  std::vector<std::size_t> pick;
  const std::size_t n = u.size();
  if (n <= max_profiles) {
    for (std::size_t i = 0; i < n; ++i)
      pick.push_back(i);
    return pick;
  }
  std::size_t i = 0;
  for (std::size_t j = 0; j < max_profiles; ++j) {
    const double target =
        u.front() + (u.back() - u.front()) * static_cast<double>(j) / (max_profiles - 1);
    while (i + 1 < n && std::fabs(u[i + 1] - target) <= std::fabs(u[i] - target))
      ++i;
    if (pick.empty() || pick.back() != i)
      pick.push_back(i);
  }
  return pick;
}

} // namespace

namespace {

// The outlet panels' time axis: logarithmic where a time above zero is
// computed, t = 0 then half a decade left of the first later time,
// labelled 0.
struct TimeAxis {
  bool log = false, has_zero = false;
  double zero = 0; // where t = 0 is drawn

  double at(double t) const { return t == 0 ? zero : t; }
};

TimeAxis time_axis(const Result &r) {
  double t_first = 0;
  TimeAxis axis;
  for (const Snapshot &s : r.snapshots) {
    if (s.t > 0 && (t_first == 0 || s.t < t_first))
      t_first = s.t;
    axis.has_zero = axis.has_zero || s.t == 0;
  }
  axis.log = t_first > 0;
  axis.zero = axis.log ? t_first / std::sqrt(10.0) : 0.0;
  return axis;
}

// What the picture holds: the panels and how the times are told apart.
struct Layout {
  // Conversion, yield and selectivity where any time defines one; else the
  // outlet flows (no butene fed, or a bed that changes nothing).
  bool fractions_defined = false;
  // An empty bed has no profile to draw: the outlet panels only.
  bool profiles = false;
  // More times than a key shows: one colour scale of time on stream.
  bool colour_scale = false;
  std::string point_style;
  std::vector<std::size_t> drawn; // the snapshots whose profiles are drawn
};

Layout layout(const reactor::Case &c, const Result &r, const TimeAxis &t) {
  Layout l;
  for (const Snapshot &s : r.snapshots)
    l.fractions_defined =
        l.fractions_defined || !std::isnan(figures(r.inlet, s.outlet).conversion);
  l.profiles = !reactor::empty_bed(c);
  l.colour_scale = r.snapshots.size() > max_keyed;
  l.point_style = r.snapshots.size() > 50 ? "lines" : "linespoints";
  std::vector<double> u; // the colour axis: t, or log10 of t on the plot's axis
  for (const Snapshot &s : r.snapshots)
    u.push_back(t.log ? std::log10(t.at(s.t)) : s.t);
  l.drawn = drawn_profiles(u);
  return l;
}

// The data in the shortest decimals that read back: the points are the
// run's numbers, those of the CSV files.
using format::shortest;

// Outlet data: the table's columns (t on the plot's axis), then the four
// outlet flows.
std::string outlet_data(const Result &r, const TimeAxis &t) {
  std::ostringstream out;
  for (const Snapshot &s : r.snapshots) {
    out << shortest(t.at(s.t));
    for (std::size_t i = 1; i < columns.size(); ++i)
      out << ' ' << shortest(columns[i].of(r, s));
    for (double F : s.outlet.F)
      out << ' ' << shortest(F);
    out << '\n';
  }
  return out.str();
}

// Profile data: one block per drawn snapshot, its colour value (t on the
// plot's axis) after the profile columns, at most max_nodes nodes of it.
std::string profile_data(const Result &r, const Layout &l, const TimeAxis &t) {
  std::ostringstream prof;
  if (!l.profiles)
    return "";
  for (std::size_t k : l.drawn) {
    const Snapshot &s = r.snapshots[k];
    const std::size_t nodes = s.profile.size();
    const std::size_t stride = (nodes + max_nodes - 1) / max_nodes;
    for (std::size_t j = 0; j < nodes; j += stride) {
      // The outlet node always, whatever the stride.
      const Node &n = s.profile[j + stride >= nodes ? nodes - 1 : j];
      for (std::size_t i = 0; i < profile_columns.size(); ++i)
        prof << (i ? " " : "") << shortest(profile_columns[i].of(s, n));
      prof << ' ' << shortest(t.at(s.t)) << '\n';
      if (j + stride >= nodes)
        break;
    }
    prof << "\n\n";
  }
  return prof.str();
}

// The page: its size, the case in its title, the keys, the time axis.
void page(std::ostream &gp, const reactor::Case &c, const Result &r, const Layout &l,
          const TimeAxis &t, const std::string &png) {
  using format::general;
  std::string times = "times = \"";
  for (std::size_t k : l.drawn)
    times += label(r.snapshots[k].t) + " ";
  const std::string head = "feed " + general(c.feed[0]) + " " + general(c.feed[1]) + " " +
                           general(c.feed[2]) + " " + general(c.feed[3]) + " kmol/h, " +
                           inlet_T_text(c) + ", " + general(c.P_in) + " atm, " +
                           general(c.mass) + " kg catalyst" +
                           (l.profiles ? "" : " (an empty bed: the gas leaves as it enters)");
  gp << "set terminal pngcairo size " << (l.profiles ? "1800,1350" : "2000,480")
     << " font ',10'\n"
     << "set output " << gp_quoted(png) << "\n"
     << times << "\"\n"
     << "set multiplot layout " << (l.profiles ? "3,3" : "1,4") << " title '" << head
     << "'\n"
     << "set grid\n"
     // Keys below their panel, clear of every curve, in a margin of their own.
     << "set key below horizontal maxrows 2 samplen 2 width -2\nset bmargin 7\n"
     << "set xlabel 't on stream / h'\nset format x '%g'\nset format cb '%g'\n";
  if (t.log) {
    gp << "set logscale x\n";
    // The axis starts a little left of the point at t = 0, so that the
    // point is not drawn on the frame.
    if (t.has_zero)
      gp << "set xtics add ('0' " << number(t.zero) << ")\nset xrange [" << number(t.zero / 1.5)
         << ":*]\n";
  } else {
    gp << "set xrange [-1:1]\n";
  }
}

// The outlet over time on stream: the fractions of butene fed (or the
// flows), the temperature with the mean coke, the pressure.
void outlet_panels(std::ostream &gp, const Layout &l, const std::string &o) {
  const std::string &style = l.point_style;
  if (l.fractions_defined) {
    gp << "set title 'outlet'\nset ylabel 'fraction of butene fed'\n"
       << "plot " << o << " using 1:" << oc("conversion") << " with " << style
       << " title 'butene conversion', "
       << "'' using 1:" << oc("yield") << " with " << style << " title 'butadiene yield', "
       << "'' using 1:" << oc("selectivity") << " with " << style << " title 'selectivity'\n";
  } else {
    // The diluent on an axis of its own: beside its flow the others would
    // lie flat on zero.
    gp << "set title 'outlet flows (conversion, yield and selectivity undefined)'\n"
       << "set ylabel 'F_1, F_2, F_3 / kmol/h'\nset y2label 'F_4 (nitrogen) / kmol/h'\n"
       << "set y2tics\nset ytics nomirror\n"
       << "plot " << o << " using 1:" << flow_column(0) << " with " << style
       << " title 'butadiene', "
       << "'' using 1:" << flow_column(1) << " with " << style << " title 'butene', "
       << "'' using 1:" << flow_column(2) << " with " << style << " title 'hydrogen', "
       << "'' using 1:" << flow_column(3) << " axes x1y2 with " << style
       << " title 'nitrogen (right)'\n"
       << "unset y2label\nunset y2tics\nset ytics mirror\n";
  }
  gp << "set title 'inlet and outlet temperature, mean coke'\nset ylabel 'T / K'\n"
     << "set y2label 'mean coke / kmol C/kg'\nset y2tics\nset ytics nomirror\n"
     << "plot " << o << " using 1:" << oc("T_out_K") << " with " << style << " title 'T_{out}', "
     << "'' using 1:" << oc("T_in_K") << " with " << style << " dashtype 2 title 'T_{in}', "
     << "'' using 1:" << oc("coke_mean") << " axes x1y2 with " << style
     << " title 'mean coke (right)'\n"
     << "unset y2label\nunset y2tics\nset ytics mirror\n"
     << "set title 'outlet pressure'\nset ylabel 'P_{out} / atm'\n"
     << "plot " << o << " using 1:" << oc("P_out_atm") << " with " << style
     << " title 'P_{out}'\n";
}

// Over the run: the figures from t = 0, with a cycle its production on an
// axis of its own and the best time on stream marked.  (A run at t = 0
// only has nothing to integrate, and no panel.)
void run_panel(std::ostream &gp, const reactor::Case &c, const Result &r, const Layout &l,
               const std::string &o) {
  if (!(c.times.back() > 0))
    return;
  const std::string &style = l.point_style;
  bool run_defined = false;
  for (const Snapshot &s : r.snapshots)
    run_defined = run_defined || !std::isnan(reactor::run_figures(r, s).conversion);
  const bool cycle = reactor::has_cycle(c);
  const bool best = r.best.outcome == reactor::BestTime::Outcome::found;
  gp << "set title 'over the run, from t = 0'\n";
  if (cycle)
    gp << "set y2label 'butadiene over a cycle / kmol/h'\nset y2tics\nset ytics nomirror\n";
  if (best)
    gp << "set arrow 1 from " << number(r.best.t) << ", graph 0 to " << number(r.best.t)
       << ", graph 1 nohead dashtype 2\n";
  const std::string production =
      cycle ? ", '' using 1:" + oc("production_kmol_per_h") + " axes x1y2 with " + style +
                  " title 'butadiene per hour of a cycle (right)" +
                  (best ? "; best time on stream " + label(r.best.t) + " h, dashed" : "") + "'"
            : "";
  if (run_defined)
    gp << "set ylabel 'fraction of butene fed'\n"
       << "plot " << o << " using 1:" << oc("conversion_cumulative") << " with " << style
       << " title 'conversion', '' using 1:" << oc("yield_cumulative") << " with " << style
       << " title 'yield', '' using 1:" << oc("selectivity_cumulative") << " with " << style
       << " title 'selectivity'" << production << "\n";
  else
    gp << "set ylabel 'kmol since t = 0'\n"
       << "plot " << o << " using 1:" << oc("butadiene_made_kmol") << " with " << style
       << " title 'butadiene made', '' using 1:" << oc("hydrogen_made_kmol") << " with "
       << style << " title 'hydrogen made'" << production << "\n";
  gp << "unset arrow 1\nunset y2label\nunset y2tics\nset ytics mirror\n";
}

// The colour bar of time on stream, labelled at both ends (the first and
// the last time) and at each decade or fifth between.
void time_colour_bar(std::ostream &gp, const Result &r, const TimeAxis &t) {
  const double lo = t.at(r.snapshots.front().t), hi = r.snapshots.back().t;
  std::string tics = "('" + (t.has_zero ? std::string("0") : label(lo)) + "' " + number(lo);
  if (t.log) {
    for (double d = std::pow(10.0, std::ceil(std::log10(lo))); d < hi; d *= 10)
      if (d > lo * 1.5 && d < hi / 1.5)
        tics += ", '" + label(d) + "' " + number(d);
  } else {
    for (int j = 1; j < 5; ++j) {
      const double v = lo + (hi - lo) * j / 5;
      tics += ", '" + label(v) + "' " + number(v);
    }
  }
  tics += ", '" + label(hi) + "' " + number(hi) + ")";
  gp << "unset key\nset colorbox\nset cbrange [" << number(lo) << ":" << number(hi) << "]\n"
     << (t.log ? "set logscale cb\n" : "") << "set cbtics " << tics << "\n";
}

// Along the bed: the flows of butene and butadiene, the temperature, the
// pressure and the coke, one curve a drawn time, coloured by it.
void profile_panels(std::ostream &gp, const Result &r, const Layout &l, const TimeAxis &t,
                    const std::string &p) {
  gp << "unset logscale x\nset xtics autofreq\nset autoscale x\n"
     << (l.colour_scale ? "set bmargin\n" : "")
     << "set xlabel 'W / kg catalyst'\nset key font ',8'\n"
     << "set palette defined (0 '#1f3fbf', 0.5 '#2ca02c', 1 '#d62728')\n";
  if (l.colour_scale)
    time_colour_bar(gp, r, t);
  else
    gp << "unset colorbox\n";
  const std::string colour_column = std::to_string(profile_columns.size() + 1);
  const std::size_t last = l.drawn.size() - 1;
  auto profile = [&](const char *title, const char *ylabel, std::string_view col) {
    gp << "set title '" << title << (l.colour_scale ? " (colour: t on stream / h)" : "")
       << "'\nset ylabel '" << ylabel << "'\n";
    if (l.colour_scale)
      // Every drawn profile in one pass over the data, each node coloured
      // by its time on stream.
      gp << "plot " << p << " using " << pc("W_kg") << ":" << pc(col) << ":" << colour_column
         << " with lines lw 1.5 lc palette notitle\n";
    else
      gp << "plot for [i=0:" << last << "] " << p << " index i using " << pc("W_kg") << ":"
         << pc(col) << " with lines lw 1.5 lc palette frac "
         << (last > 0 ? "i/" + std::to_string(last) + ".0" : "0")
         << " title sprintf('t = %s h', word(times, i+1))\n";
  };
  profile("butene along the bed", "F_2 / kmol/h", "F2_kmol_per_h");
  profile("butadiene along the bed", "F_1 / kmol/h", "F1_kmol_per_h");
  profile("temperature along the bed", "T / K", "T_K");
  profile("pressure along the bed", "P / atm", "P_atm");
  profile("coke along the bed", "c / kmol C/kg cat", "coke");
}

} // namespace

PlotFiles plot_files(const reactor::Case &c, const Result &r, const std::string &outlet_path,
                     const std::string &profiles_path, const std::string &png) {
  const TimeAxis t = time_axis(r);
  const Layout l = layout(c, r, t);
  std::ostringstream gp;
  page(gp, c, r, l, t, png);
  outlet_panels(gp, l, gp_quoted(outlet_path));
  run_panel(gp, c, r, l, gp_quoted(outlet_path));
  if (l.profiles)
    profile_panels(gp, r, l, t, gp_quoted(profiles_path));
  gp << "unset multiplot\n";
  return {outlet_data(r, t), profile_data(r, l, t), gp.str()};
}

bool plot_png(const std::string &file, const reactor::Case &c, const Result &r,
              std::string &error) {
  if (!plot_name_ok(file, error))
    return false;
  if (r.snapshots.empty()) {
    error = "--plot " + file + ": no time on stream was computed, nothing to draw";
    return false;
  }
  return run_gnuplot(
      file,
      [&](const std::string &dir) {
        const fs::path d(dir);
        const PlotFiles drawn = plot_files(c, r, (d / "outlet.dat").string(),
                                           (d / "profiles.dat").string(),
                                           (d / "plot.png").string());
        return GnuplotFiles{{"outlet.dat", drawn.outlet},
                            {"profiles.dat", drawn.profiles},
                            {"plot.gp", drawn.script}};
      },
      error);
}

bool run_gnuplot(const std::string &file,
                 const std::function<GnuplotFiles(const std::string &dir)> &files,
                 std::string &error) {
  // Ctrl-C waits until the scratch directory is gone.
  const process::InterruptsHeld held;
  ScratchDir scratch;
  std::error_code ec;
  scratch.path = fs::temp_directory_path(ec) /
                 ("morvel-plot-" + std::to_string(std::random_device{}()));
  if (ec || !fs::create_directory(scratch.path, ec)) {
    error = "cannot create a scratch directory for gnuplot";
    return false;
  }
  const fs::path dir = scratch.path;

  const std::string png = (dir / "plot.png").string();
  for (const auto &[name, text] : files(dir.string())) {
    std::ofstream f;
    if (!open_out(f, dir / name, error))
      return false;
    f << text;
    f.close();
    if (!f) {
      error = "cannot write " + (dir / name).string();
      return false;
    }
  }

  // gnuplot as a program, with the script as its one argument: no shell.
  // Its messages go to a log, shown only when it fails: a warning such as
  // an empty axis range for a single output time is no news to a user.
  const std::string script = (dir / "plot.gp").string();
  const std::string log = (dir / "gnuplot.log").string();
  const std::string gnuplot = process::find_on_path("gnuplot");
  if (gnuplot.empty()) {
    error = std::string("--plot needs gnuplot, which is not on PATH: ") + gnuplot_hint;
    return false;
  }
  std::string why_not;
  const int status = process::run(gnuplot, script, log, why_not);
  if (status < 0) {
    error = "cannot run gnuplot: " + why_not + "; " + gnuplot_hint;
    return false;
  }
  if (status != 0 || !is_png(dir / "plot.png")) {
    std::ifstream said(log);
    std::string line, last;
    while (std::getline(said, line))
      if (!line.empty())
        last = line;
    error = "gnuplot failed drawing " + file + "; the file was left as it was" +
            (last.empty() ? std::string() : " (gnuplot: " + last + ")");
    return false;
  }
  // The target may have changed during the solve: a read-only file stays.
  const std::string why = replace_refusal(native(file));
  if (!why.empty()) {
    error = "--plot " + file + ": " + why + "; the file was left as it was";
    return false;
  }
  return install_file(dir / "plot.png", native(file), error);
}

namespace {

// The name without the extension check: something a message can show.
bool plot_name_printable(const std::string &file, std::string &error) {
  // The script holds the name of the scratch file only, but keep the name
  // printable: a newline in it would be a second line in our messages.
  for (char ch : file)
    if (static_cast<unsigned char>(ch) < 0x20) {
      error = "--plot: the file name may not hold control characters";
      return false;
    }
  if (file.empty()) {
    error = "--plot: the file name is empty";
    return false;
  }
  return true;
}

bool png_named(const std::string &file, std::string &error) {
  // The last name of the path, as text: ".png" alone is a name without a
  // stem, which std::filesystem takes for a hidden file without extension.
  std::string name = path_text(native(file).filename());
  for (char &ch : name)
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const bool png = name.size() >= 4 && name.ends_with(".png");
  if (png && name.size() > 4)
    return true;
  error = "--plot " + file +
          (png ? ": the file has no name before its extension .png"
               : ": the figure is drawn as PNG only; give the file the extension .png");
  return false;
}

} // namespace

bool plot_name_ok(const std::string &file, std::string &error) {
  return plot_name_printable(file, error) && png_named(file, error);
}

bool plot_target_ok(const std::string &file, std::string &error) {
  if (!plot_name_printable(file, error))
    return false;
  const fs::path path = native(file);
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    error = "--plot " + file + ": the directory " + path_text(dir) + " does not exist";
    return false;
  }
  std::string why = replace_refusal(path);
  if (why == "is a directory") {
    error = "--plot " + file + ": is a directory";
    return false;
  }
  if (!png_named(file, error))
    return false;
  if (!why.empty()) {
    error = "--plot " + file + ": " + why;
    return false;
  }
  if (!writable_dir(dir, why)) {
    error = "--plot " + file + ": cannot write files in " + path_text(dir) + ": " + why;
    return false;
  }
  if (process::find_on_path("gnuplot").empty()) {
    error = std::string("--plot needs gnuplot, which is not on PATH: ") + gnuplot_hint;
    return false;
  }
  return true;
}

} // namespace morvel::host

// --- the picture of a case study's rows

namespace morvel::host {

namespace study = reactor::study;

namespace {

bool fraction_figure(std::string_view f) {
  return f == "conversion" || f == "yield" || f == "selectivity";
}

// The figures a row may be drawn by: the outlet columns but the time, and
// the case's own.
std::string figure_list() {
  return text::joined(columns | std::views::filter(reactor::row_figure), ", ", &Column::csv) + ", " +
         text::joined(study::best_time_names, ", ") + ", " +
         text::joined(reactor::end_figures, ", ", &reactor::EndFigure::name);
}

// Whether some case of the study can have a cycle, and so a best time on
// stream.
bool some_case_cycles(const study::Study &s, const reactor::Case &base) {
  if (reactor::has_cycle(base))
    return true;
  for (const reactor::Field *f : s.design.fields)
    if (f->section == "cycle" && f->key == "regeneration")
      return true;
  return false;
}

// The figures drawn, as gnuplot reads them: the varied values, then the
// figures of each row in the order drawn (NaN where a row has none), the
// rows in the order of the varied values.
struct SweepData {
  std::size_t fields = 0;
  struct Point {
    double x = 0, y = 0;
    std::vector<double> z;
  };
  std::vector<Point> points;
};

bool read_sweep_rows(const std::filesystem::path &rows, CsvFields csv_fields,
                     const study::Study &s, const std::vector<std::string> &figures,
                     SweepData &data) {
  std::ifstream in(rows, std::ios::binary);
  std::string line;
  if (!std::getline(in, line))
    return false;
  const std::vector<std::string> head = csv_fields(line);
  data.fields = s.design.fields.size();
  // The figures at the last reported time; a case's own at none.
  std::vector<std::size_t> column;
  for (const std::string &f : figures) {
    const std::string name = study::figure_name(f, s.at.back(), s.at);
    column.push_back(static_cast<std::size_t>(std::find(head.begin(), head.end(), name) -
                                              head.begin()));
  }
  while (std::getline(in, line)) {
    const std::vector<std::string> f = csv_fields(line);
    if (f.size() != head.size())
      continue;
    SweepData::Point pt;
    text::parse_number(f[1], pt.x);
    if (data.fields == 2)
      text::parse_number(f[2], pt.y);
    for (std::size_t c : column) {
      double z;
      pt.z.push_back(c < f.size() && text::parse_number(f[c], z) ? z : NAN);
    }
    data.points.push_back(std::move(pt));
  }
  std::sort(data.points.begin(), data.points.end(), [](const auto &a, const auto &b) {
    return a.x < b.x || (a.x == b.x && a.y < b.y);
  });
  return true;
}

// The figures that no row has a value of: nothing of theirs can be drawn.
std::vector<std::size_t> figures_without_values(const SweepData &data,
                                                const std::vector<std::string> &figures) {
  std::vector<std::size_t> none;
  for (std::size_t i = 0; i < figures.size(); ++i) {
    bool some = false;
    for (const SweepData::Point &pt : data.points)
      some = some || std::isfinite(pt.z[i]);
    if (!some)
      none.push_back(i);
  }
  return none;
}

// The data file: one line a row, a blank line between a full grid's rows
// of the first field (gnuplot's grid rows).
std::string sweep_data_text(const SweepData &data, bool grid_rows) {
  std::ostringstream out;
  double last_x = data.points.empty() ? 0 : data.points.front().x;
  for (const SweepData::Point &pt : data.points) {
    if (grid_rows && pt.x != last_x)
      out << '\n';
    last_x = pt.x;
    out << text::shortest(pt.x);
    if (data.fields == 2)
      out << ' ' << text::shortest(pt.y);
    for (double z : pt.z)
      out << ' ' << (std::isnan(z) ? std::string("NaN") : text::shortest(z));
    out << '\n';
  }
  return out.str();
}

// When a figure is taken: an outlet figure at the reported time, a case's
// own at its best time, which differs from case to case.
std::string when_taken(const study::Study &s, std::string_view figure) {
  return study::own_figure(figure) ? std::string()
                                   : " at t = " + text::shortest(s.at.back()) + " h on stream";
}

// A tick format with the digits that tell the ticks over [lo, hi] apart:
// gnuplot's six significant digits repeat a label where the figure moves
// in its sixth digit.
std::string tick_format(double lo, double hi) {
  int digits = 6;
  const double span = hi - lo, size = std::max(std::fabs(lo), std::fabs(hi));
  if (span > 0 && std::isfinite(span) && size > 0)
    digits = std::clamp(static_cast<int>(std::ceil(std::log10(size / (span / 10)))) + 1, 6, 15);
  return "'%." + std::to_string(digits) + "g'";
}

// The least and the greatest value of the figures i of the rows.
std::pair<double, double> figure_range(const SweepData &data, const std::vector<std::size_t> &is) {
  double lo = INFINITY, hi = -INFINITY;
  for (const SweepData::Point &pt : data.points)
    for (std::size_t i : is)
      if (std::isfinite(pt.z[i])) {
        lo = std::min(lo, pt.z[i]);
        hi = std::max(hi, pt.z[i]);
      }
  return {lo, hi};
}

// One varied field: a panel of lines for each figure against it, the
// fractions of butene fed (conversion, yield, selectivity) sharing one.
void line_panels(std::ostream &gp, const std::string &data_file, const SweepData &data,
                 const study::Study &s, const std::vector<std::string> &figures,
                 const std::vector<std::size_t> &drawn) {
  std::vector<std::vector<std::size_t>> panels(1);
  for (std::size_t i : drawn) {
    if (fraction_figure(figures[i]))
      panels[0].push_back(i);
    else
      panels.push_back({i});
  }
  if (panels[0].empty())
    panels.erase(panels.begin());
  bool outlet = false, own = false;
  for (std::size_t i : drawn)
    (study::own_figure(figures[i]) ? own : outlet) = true;
  const std::string title =
      outlet && own ? "case study: the outlet figures" + when_taken(s, "") +
                          ", the best time on stream each case's own"
                    : "case study" + (outlet ? when_taken(s, "") : std::string());
  gp << "set multiplot layout 1," << panels.size() << " title " << gp_quoted(title) << "\n"
     << "set key below\n";
  for (const std::vector<std::size_t> &panel : panels) {
    const bool fractions = fraction_figure(figures[panel[0]]);
    const auto [lo, hi] = figure_range(data, panel);
    gp << "set ylabel " << gp_quoted(fractions ? "fraction of butene fed" : figures[panel[0]])
       << "\nset format y " << tick_format(lo, hi) << "\nplot ";
    for (std::size_t j = 0; j < panel.size(); ++j)
      gp << (j ? ", " : "") << data_file << " using 1:" << panel[j] + 2
         << " with linespoints pt 7 ps 0.6 title " << gp_quoted(figures[panel[j]]);
    gp << "\n";
  }
  gp << "unset multiplot\n";
}

// Two varied fields: a map of the one figure, with contour lines over a
// full grid, as coloured points where the cases are scattered.
void figure_map(std::ostream &gp, const std::string &dir, const std::string &data_file,
                const SweepData &data, const study::Study &s, const std::string &figure,
                bool full_grid) {
  const auto [lo, hi] = figure_range(data, {0});
  gp << "set ylabel " << gp_quoted(axis_label(*s.design.fields[1])) << "\n"
     << (s.log_axis[1] ? "set logscale y\n" : "")
     << "set title " << gp_quoted(figure + when_taken(s, figure)) << "\n"
     << "set cblabel " << gp_quoted(figure) << "\nset format cb " << tick_format(lo, hi)
     << "\nset palette defined (0 '#1f3fbf', 0.5 '#2ca02c', 1 '#d62728')\n";
  if (!full_grid) {
    gp << "plot " << data_file << " using 1:2:3 with points pt 7 ps 1 lc palette notitle\n";
    return;
  }
  // The contour lines into a table first, then the map and the lines over
  // it.
  const std::string table = gp_quoted((fs::path(dir) / "contours.dat").string());
  gp << "set contour base\nset cntrparam levels auto 10\nunset surface\n"
     << "set table " << table << "\nsplot " << data_file << " using 1:2:3 with lines\n"
     << "unset table\nunset contour\nset surface\nset view map\n"
     << "set pm3d map interpolate 0,0\nset autoscale xfix\nset autoscale yfix\n"
     << "splot " << data_file << " using 1:2:3 with pm3d notitle, " << table
     << " using 1:2:3 with lines lc rgb 'black' notitle\n";
}

} // namespace

bool sweep_figures(const std::optional<std::string> &given, const study::Study &s,
                   const reactor::Case &base, std::vector<std::string> &out,
                   std::string &error) {
  const std::size_t k = s.design.fields.size();
  out.clear();
  if (given)
    for (std::string_view f : text::split(*given, ','))
      out.emplace_back(f);
  else if (some_case_cycles(s, base))
    // A cycle is judged by its end, where the case's coke limit and time
    // on stream are kept, not by the outlet at one time.
    out = k == 1 ? std::vector<std::string>{"cycle_production_kmol_per_h", "t_end_h"}
                 : std::vector<std::string>{"cycle_production_kmol_per_h"};
  else if (k == 1)
    out = {"conversion", "yield", "selectivity"};
  else
    out = {"yield"};
  for (const std::string &f : out) {
    const int i = column_index(f);
    if (!study::own_figure(f) && (i < 0 || f == "t_h")) {
      error = "--plot-figures " + *given + ": '" + f + "' is not a figure; the figures are " +
              figure_list();
      return false;
    }
    if (study::own_figure(f) && !some_case_cycles(s, base)) {
      const bool best = std::find(study::best_time_names.begin(), study::best_time_names.end(),
                                  f) != study::best_time_names.end();
      error = "--plot-figures " + *given + ": " + f +
              (best ? " is a best time on stream" : " is a figure of a cycle's end") +
              ", which only a case with a cycle has, and no case of this sweep has one: give "
              "the base case cycle.regeneration, or vary it";
      return false;
    }
  }
  if (k == 2 && out.size() != 1) {
    error = "--plot-figures " + *given + ": a map of two varied fields shows one figure; give one";
    return false;
  }
  return true;
}

bool plot_sweep(const std::string &file, const std::filesystem::path &rows,
                CsvFields csv_fields, const study::Study &s,
                const std::vector<std::string> &figures, std::string &note,
                std::string &error) {
  SweepData data;
  read_sweep_rows(rows, csv_fields, s, figures, data);
  if (data.points.empty()) {
    error = "--plot " + file + ": no case was computed, nothing to draw";
    return false;
  }
  // What no row has a value of is left out, and said.
  const std::vector<std::size_t> none = figures_without_values(data, figures);
  std::vector<std::size_t> drawn;
  std::string missing;
  for (std::size_t i = 0; i < figures.size(); ++i)
    if (std::find(none.begin(), none.end(), i) == none.end())
      drawn.push_back(i);
    else
      missing += (missing.empty() ? "" : ", ") + figures[i];
  if (drawn.empty()) {
    error = "--plot " + file + ": no row has a value of " + missing + ", nothing to draw";
    return false;
  }
  note = missing.empty() ? "" : "--plot " + file + ": no row has a value of " + missing +
                                    ", which the picture leaves out";
  // A full grid draws as a surface: every case present.
  const bool full_grid = !s.sampled && data.points.size() == s.design.count;
  const std::string rows_text = sweep_data_text(data, data.fields == 2 && full_grid);
  return run_gnuplot(
      file,
      [&](const std::string &dir) {
        const std::string d = gp_quoted((fs::path(dir) / "sweep.dat").string());
        std::ostringstream gp;
        gp << "set terminal pngcairo size 1200,800 font ',11'\n"
           << "set output " << gp_quoted((fs::path(dir) / "plot.png").string()) << "\n"
           << "set termoption noenhanced\nset grid\nset datafile missing 'NaN'\n"
           << "set xlabel " << gp_quoted(axis_label(*s.design.fields[0])) << "\n"
           << (s.log_axis[0] ? "set logscale x\n" : "");
        if (data.fields == 1)
          line_panels(gp, d, data, s, figures, drawn);
        else
          figure_map(gp, dir, d, data, s, figures[0], full_grid);
        return GnuplotFiles{{"sweep.dat", rows_text}, {"plot.gp", gp.str()}};
      },
      error);
}

} // namespace morvel::host
