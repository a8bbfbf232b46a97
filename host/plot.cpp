#include "host/plot.hpp"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "host/columns.hpp"

extern char **environ;

namespace morvel::host {

namespace fs = std::filesystem;

namespace {

bool open_out(std::ofstream &f, const fs::path &p, std::string &error) {
  f.open(p);
  if (!f)
    error = "cannot write " + p.string() + ": " + std::strerror(errno);
  return static_cast<bool>(f);
}

// gnuplot's 1-based number of a column of the outlet data, by CSV name.
std::string oc(std::string_view csv) { return std::to_string(column_index(csv) + 1); }
// The same for the profile data.
std::string pc(std::string_view csv) { return std::to_string(profile_index(csv) + 1); }
// The outlet flows follow the table's columns in the outlet data.
std::string flow_column(int i) { return std::to_string(static_cast<int>(columns.size()) + 1 + i); }

// A gnuplot single-quoted string: a quote inside is written twice, and
// nothing else is special there.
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

// Blocks the signals a user ends a run with while a scratch directory
// exists, so that it is always removed; a signal that arrived meanwhile
// takes effect when the block ends.
class SignalsHeld {
public:
  SignalsHeld() {
    sigemptyset(&held_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
      sigaddset(&held_, sig);
    sigprocmask(SIG_BLOCK, &held_, &before_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
  SignalsHeld(const SignalsHeld &) = delete;
  SignalsHeld &operator=(const SignalsHeld &) = delete;
  const sigset_t &before() const { return before_; }

private:
  sigset_t held_, before_;
};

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

// Copies from into to through a temporary file beside it, so that to is
// either the old file or the whole new one.
bool install_file(const fs::path &from, const fs::path &to, std::string &error) {
  const fs::path dir = to.has_parent_path() ? to.parent_path() : fs::path(".");
  std::string name(1, '.');
  name.append(to.filename().string()).append(".morvel-");
  name.append(std::to_string(std::random_device{}()));
  const fs::path tmp = dir / name;
  std::error_code ec;
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
  if (!ec)
    fs::rename(tmp, to, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    error = "cannot write " + to.string() + ": " + ec.message();
    return false;
  }
  return true;
}

} // namespace

PlotFiles plot_files(const reactor::Case &c, const Result &r, const std::string &outlet_path,
                     const std::string &profiles_path, const std::string &png) {
  // The outlet panels have a logarithmic time axis; t = 0 sits half a
  // decade left of the first later time, labelled 0.
  double t_first = 0;
  bool has_zero = false;
  for (const Snapshot &s : r.snapshots) {
    if (s.t > 0 && (t_first == 0 || s.t < t_first))
      t_first = s.t;
    has_zero = has_zero || s.t == 0;
  }
  const bool log_t = t_first > 0;
  const double t_zero = log_t ? t_first / std::sqrt(10.0) : 0.0;
  auto t_axis = [&](double t) { return t == 0 ? t_zero : t; };
  const bool butene_fed = r.inlet.F[1] > 0;

  std::ostringstream out, prof, gp;
  out.precision(10);
  prof.precision(10);
  // Outlet data: the table's columns (t on the plot's axis), then the four
  // outlet flows; profile data: one block per snapshot.
  for (const Snapshot &s : r.snapshots) {
    out << t_axis(s.t);
    for (std::size_t i = 1; i < columns.size(); ++i)
      out << ' ' << columns[i].of(r, s);
    for (double F : s.outlet.F)
      out << ' ' << F;
    out << '\n';
    for (const Node &n : s.profile) {
      for (std::size_t i = 0; i < profile_columns.size(); ++i)
        prof << (i ? " " : "") << profile_columns[i].of(s, n);
      prof << '\n';
    }
    prof << "\n\n";
  }
  const std::string o = gp_quoted(outlet_path), p = gp_quoted(profiles_path);
  const int last = static_cast<int>(r.snapshots.size()) - 1;
  // A few times get a key; more get one colour scale of time on stream.
  const bool colour_scale = r.snapshots.size() > 8;
  std::string times = "times = \"", colours = "colours = \"";
  for (const Snapshot &s : r.snapshots) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g ", s.t);
    times += buf;
    std::snprintf(buf, sizeof buf, "%.10g ", log_t ? t_axis(s.t) : s.t);
    colours += buf;
  }
  char head[256];
  std::snprintf(head, sizeof head,
                "set multiplot layout 2,3 title 'feed %g %g %g %g kmol/h, "
                "%g K, %g atm, %g kg catalyst'\n",
                c.feed[0], c.feed[1], c.feed[2], c.feed[3], c.T_in, c.P_in, c.mass);
  gp << "set terminal pngcairo size 1500,900 font ',10'\n"
     << "set output " << gp_quoted(png) << "\n"
     << times << "\"\n" << colours << "\"\n" << head << "set grid\nset key left top\n"
     << "set xlabel 't on stream / h'\nset format x '%g'\nset format cb '%g'\n";
  if (log_t) {
    gp << "set logscale x\n";
    // The axis starts a little left of the point at t = 0, so that the
    // point is not drawn on the frame.
    if (has_zero)
      gp << "set xtics add ('0' " << t_zero << ")\nset xrange [" << t_zero / 1.5 << ":*]\n";
  } else {
    gp << "set xrange [-1:1]\n";
  }
  if (butene_fed) {
    gp << "set title 'outlet'\nset ylabel 'fraction of butene fed'\n"
       << "plot " << o << " using 1:" << oc("conversion") << " with linespoints title 'butene conversion', "
       << "'' using 1:" << oc("yield") << " with linespoints title 'butadiene yield', "
       << "'' using 1:" << oc("selectivity") << " with linespoints title 'selectivity'\n";
  } else {
    gp << "set title 'outlet flows (no butene fed: conversion, yield and selectivity "
          "are undefined)'\nset ylabel 'F / kmol/h'\n"
       << "plot " << o << " using 1:" << flow_column(0) << " with linespoints title 'butadiene', "
       << "'' using 1:" << flow_column(1) << " with linespoints title 'butene', "
       << "'' using 1:" << flow_column(2) << " with linespoints title 'hydrogen', "
       << "'' using 1:" << flow_column(3) << " with linespoints title 'nitrogen'\n";
  }
  gp << "set title 'outlet temperature and mean coke'\nset ylabel 'T_{out} / K'\n"
     << "set y2label 'mean coke / kmol C/kg'\nset y2tics\nset ytics nomirror\n"
     << "plot " << o << " using 1:" << oc("T_out_K") << " with linespoints title 'T_{out}', "
     << "'' using 1:" << oc("coke_mean") << " axes x1y2 with linespoints title 'mean coke'\n"
     << "unset y2label\nunset y2tics\nset ytics mirror\nunset logscale x\n"
     << "set xtics autofreq\nset autoscale x\n"
     << "set xlabel 'W / kg catalyst'\nset key right top font ',8'\n"
     << "set palette defined (0 '#1f3fbf', 0.5 '#2ca02c', 1 '#d62728')\n";
  if (colour_scale) {
    const double cb_lo = log_t ? t_axis(r.snapshots.front().t) : r.snapshots.front().t;
    gp << "unset key\nset colorbox\n"
       << "set cbrange [" << cb_lo << ":" << r.snapshots.back().t << "]\n";
    if (log_t)
      gp << "set logscale cb\n";
    if (log_t && has_zero)
      gp << "set cbtics add ('0' " << t_zero << ")\n";
  } else {
    gp << "unset colorbox\n";
  }
  auto profile = [&](const char *title, const char *ylabel, std::string_view col) {
    gp << "set title '" << title << (colour_scale ? " (colour: t on stream / h)" : "")
       << "'\nset ylabel '" << ylabel << "'\n"
       << "plot for [i=0:" << last << "] " << p << " index i using " << pc("W_kg") << ":" << pc(col)
       << " with lines lw 1.5 ";
    if (colour_scale)
      gp << "lc palette cb real(word(colours, i+1)) notitle\n";
    else
      gp << "lc palette frac " << (last > 0 ? "i/" + std::to_string(last) + ".0" : "0")
         << " title sprintf('t = %s h', word(times, i+1))\n";
  };
  profile("butene along the bed", "F_2 / kmol/h", "F2_kmol_per_h");
  profile("butadiene along the bed", "F_1 / kmol/h", "F1_kmol_per_h");
  profile("temperature along the bed", "T / K", "T_K");
  if (!colour_scale)
    gp << "set key left top\n";
  profile("coke along the bed", "c / kmol C/kg cat", "coke");
  gp << "unset multiplot\n";
  return {out.str(), prof.str(), gp.str()};
}

bool plot_png(const std::string &file, const reactor::Case &c, const Result &r,
              std::string &error) {
  if (!plot_name_ok(file, error))
    return false;
  if (r.snapshots.empty()) {
    error = "--plot " + file + ": no time on stream was computed, nothing to draw";
    return false;
  }

  const SignalsHeld held;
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
  const PlotFiles drawn = plot_files(c, r, (dir / "outlet.dat").string(),
                                     (dir / "profiles.dat").string(), png);
  for (const auto &[name, text] : {std::pair{"outlet.dat", &drawn.outlet},
                                   std::pair{"profiles.dat", &drawn.profiles},
                                   std::pair{"plot.gp", &drawn.script}}) {
    std::ofstream f;
    if (!open_out(f, dir / name, error))
      return false;
    f << *text;
    f.close();
    if (!f) {
      error = "cannot write " + (dir / name).string();
      return false;
    }
  }

  // gnuplot as a program, with the script as its one argument: no shell.
  // It runs with the signal mask we had, so that Ctrl-C reaches it.
  const std::string script = (dir / "plot.gp").string();
  char prog[] = "gnuplot";
  char *argv[] = {prog, const_cast<char *>(script.c_str()), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setsigmask(&attr, &held.before());
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  // Its messages go to a log, shown only when it fails: a warning such as
  // an empty axis range for a single output time is no news to a user.
  const std::string log = (dir / "gnuplot.log").string();
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  const int rc = posix_spawnp(&pid, "gnuplot", &files, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    error = std::string("cannot run gnuplot: ") + std::strerror(rc) +
            " (scripts/deps installs gnuplot-nox)";
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !is_png(png)) {
    std::ifstream said(log);
    std::string line, last;
    while (std::getline(said, line))
      if (!line.empty())
        last = line;
    error = "gnuplot failed drawing " + file + "; the file was left as it was" +
            (last.empty() ? std::string() : " (gnuplot: " + last + ")");
    return false;
  }
  return install_file(png, file, error);
}

bool plot_name_ok(const std::string &file, std::string &error) {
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

void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

} // namespace morvel::host
