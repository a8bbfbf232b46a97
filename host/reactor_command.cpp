#include "host/reactor_command.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include <unistd.h>

#include "host/report.hpp"

namespace morvel::host {

namespace fs = std::filesystem;

namespace {

void say(const std::string &msg) { std::fprintf(stderr, "morvel-host: %s\n", msg.c_str()); }

// Whether a file can be created in dir, found by creating one and removing it.
bool writable_dir(const fs::path &dir, std::string &why) {
  const fs::path probe = dir / (".morvel-probe-" + std::to_string(std::random_device{}()));
  std::ofstream f(probe);
  if (!f) {
    why = std::strerror(errno);
    return false;
  }
  f.close();
  std::error_code ec;
  fs::remove(probe, ec);
  return true;
}

// The output paths, checked before the solve so that a long run does not end
// in a refusal.
bool outputs_ok(const ReactorOptions &o) {
  std::error_code ec;
  std::string why;
  if (o.csv_dir) {
    if (o.csv_dir->empty()) {
      say("--csv: the directory name is empty");
      return false;
    }
    fs::create_directories(*o.csv_dir, ec);
    if (ec || !fs::is_directory(*o.csv_dir)) {
      say("--csv " + *o.csv_dir + ": cannot create the directory" +
          (ec ? ": " + ec.message() : std::string()));
      return false;
    }
    if (!writable_dir(*o.csv_dir, why)) {
      say("--csv " + *o.csv_dir + ": cannot write files there: " + why);
      return false;
    }
  }
  if (o.plot_file) {
    std::string error;
    if (!plot_name_ok(*o.plot_file, error)) {
      say(error);
      return false;
    }
    const fs::path file(*o.plot_file);
    const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
    if (!fs::is_directory(dir, ec)) {
      say("--plot " + *o.plot_file + ": the directory " + dir.string() + " does not exist");
      return false;
    }
    if (fs::is_directory(file, ec)) {
      say("--plot " + *o.plot_file + ": is a directory");
      return false;
    }
    if (!writable_dir(dir, why)) {
      say("--plot " + *o.plot_file + ": cannot write files in " + dir.string() + ": " + why);
      return false;
    }
  }
  return true;
}

// Shows the time on stream reached on a terminal, never going backwards:
// CVODE evaluates ahead of an output time and interpolates back to it.
Progress terminal_progress() {
  if (!isatty(STDERR_FILENO))
    return {};
  auto last = std::chrono::steady_clock::now();
  double shown = 0;
  return [last, shown](double t, double t_end) mutable {
    const auto now = std::chrono::steady_clock::now();
    if (t >= t_end) {
      std::fputs("\r\033[K", stderr);
      return;
    }
    if (t <= shown || now - last < std::chrono::milliseconds(100))
      return;
    last = now;
    shown = t;
    std::fprintf(stderr, "\r  time on stream %.4g of %.4g h ", t, t_end);
  };
}

// The columns that --error-estimate compares, with their names.
struct Column {
  const char *name;
  double (*of)(const Result &, const Snapshot &);
};
const Column columns[] = {
    {"X(C4H8)", [](const Result &r, const Snapshot &s) { return outlet_figures(r.inlet, s.outlet).conversion; }},
    {"Y(C4H6)", [](const Result &r, const Snapshot &s) { return outlet_figures(r.inlet, s.outlet).yield; }},
    {"S(C4H6)", [](const Result &r, const Snapshot &s) { return outlet_figures(r.inlet, s.outlet).selectivity; }},
    {"T_out/K", [](const Result &, const Snapshot &s) { return s.outlet.T; }},
    {"P_out/atm", [](const Result &, const Snapshot &s) { return s.outlet.P; }},
    {"c_mean", [](const Result &, const Snapshot &s) { return s.coke_mean; }},
    {"c_max", [](const Result &, const Snapshot &s) { return s.coke_max; }},
    {"H_out", [](const Result &, const Snapshot &s) { return s.H_out; }},
};

// Repeats the run with twice the cells and every tolerance a tenth (no finer
// than the finest allowed), and prints per column the largest change over
// the output times, relative to the column's largest magnitude: an estimate
// of the numerical error of the run as given.
bool error_estimate(const Case &c, const Exports &e, const Result &base) {
  Case fine = c;
  fine.cells = std::min(2 * c.cells, cells_max);
  fine.bed_rtol = std::max(c.bed_rtol / 10, rtol_min);
  fine.time_rtol = std::max(c.time_rtol / 10, rtol_min);
  fine.bed_atol = c.bed_atol / 10;
  fine.time_atol = c.time_atol / 10;
  Result r;
  std::string error;
  if (!run_reactor(fine, e, r, error)) {
    say("--error-estimate: the refined run failed: " + error);
    return false;
  }
  std::printf("\nerror estimate: the run repeated with %d cells, bed rtol %g, atol %g, "
              "time rtol %g, atol %g\n",
              fine.cells, fine.bed_rtol, fine.bed_atol, fine.time_rtol, fine.time_atol);
  std::printf("%10s %24s %10s\n", "column", "largest relative change", "at t/h");
  for (const Column &col : columns) {
    // The output times where both runs define the column, and the change.
    std::vector<std::pair<double, double>> change; // t, |a - b|
    double scale = 0;
    for (std::size_t i = 0; i < base.snapshots.size(); ++i) {
      const double a = col.of(base, base.snapshots[i]), b = col.of(r, r.snapshots[i]);
      if (std::isnan(a) || std::isnan(b))
        continue;
      change.push_back({base.snapshots[i].t, std::fabs(a - b)});
      scale = std::max(scale, std::fabs(b));
    }
    if (change.empty()) {
      std::printf("%10s %24s %10s\n", col.name, "n/a", "");
      continue;
    }
    double worst = 0, at = 0;
    for (const auto &[t, d] : change) {
      const double rel = scale > 0 ? d / scale : d;
      if (rel >= worst) {
        worst = rel;
        at = t;
      }
    }
    std::printf("%10s %24.2e %10.4g\n", col.name, worst, at);
  }
  std::printf("(change / the column's largest magnitude over the output times)\n");
  return true;
}

} // namespace

bool load_case_file(const std::string &file, Case &c) {
  std::ifstream in(file);
  if (!in) {
    say("--case " + file + ": cannot read the file");
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string error;
  if (!read_case(text.str(), file, c, error)) {
    say(file + ": " + error);
    return false;
  }
  return true;
}

int run_reactor_command(const std::string &library, const ReactorOptions &o, Case c) {
  // A reader that goes away (a pager closed, `| head`) must not end the run
  // before its files are written: writes to it fail instead, and we say so.
  std::signal(SIGPIPE, SIG_IGN);

  std::string error;
  if (!check_case(c, error)) {
    say(error);
    return 2;
  }
  if (o.print_case) {
    std::fputs(case_toml(c).c_str(), stdout);
    return stdout_written("the case") ? 0 : 1;
  }
  if (!outputs_ok(o))
    return 2;

  Library lib;
  if (!open_or_say(lib, library))
    return 1;
  Exports e;
  std::string missing;
  if (!resolve(lib, e, missing)) {
    say_missing(library, missing);
    return 1;
  }

  const Progress progress = terminal_progress();
  Result r;
  const bool solved = run_reactor(c, e, r, error, progress);
  if (!solved && progress)
    std::fputs("\r\033[K", stderr); // clear the progress line

  // What was computed is shown and written even when a later time failed.
  bool ok = solved;
  const bool any = !r.snapshots.empty();
  if (any) {
    print_table(stdout, c, r);
    ok = stdout_written("the table") && ok;
  }
  std::string written;
  if (any && o.csv_dir) {
    std::string csv_error;
    if (write_csv(*o.csv_dir, r, csv_error)) {
      written = *o.csv_dir + "/outlet.csv and " + *o.csv_dir + "/profiles.csv";
      std::printf("wrote %s\n", written.c_str());
    } else {
      say("--csv " + csv_error);
      ok = false;
    }
  }
  if (any && o.plot_file) {
    std::string plot_error;
    if (plot_png(*o.plot_file, c, r, plot_error)) {
      written += (written.empty() ? "" : ", ") + *o.plot_file;
      std::printf("wrote %s\n", o.plot_file->c_str());
    } else {
      say(plot_error);
      ok = false;
    }
  }
  if (solved && o.error_estimate)
    ok = error_estimate(c, e, r) && ok;
  if (any && !std::ferror(stdout))
    ok = stdout_written("the report") && ok;

  if (!solved) {
    if (any) {
      const std::size_t n = r.snapshots.size();
      char t_last[32];
      std::snprintf(t_last, sizeof t_last, "%g", r.snapshots.back().t);
      error += "; the " + std::to_string(n) + " of " + std::to_string(c.times.size()) +
               " output times up to t = " + t_last + " h are complete" + (written.empty() ? "" : " and written to " + written) +
               ", the later ones are missing";
    }
    say(error);
  }
  return ok ? 0 : 1;
}

} // namespace morvel::host
