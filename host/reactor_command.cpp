#include "host/reactor_command.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <unistd.h>

#include <CLI/CLI.hpp>

#include "host/columns.hpp"
#include "host/plot.hpp"
#include "host/report.hpp"
#include "host/say.hpp"
#include "loader/exports.hpp"
#include "reactor/refine.hpp"

namespace morvel::host {

namespace fs = std::filesystem;
using reactor::Case;

namespace {

std::string shown(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// The option of a case field: solver.bed_rtol is --bed-rtol.
std::string option_name(const reactor::Field &f) {
  std::string name = "--" + std::string(f.key);
  for (char &ch : name)
    if (ch == '_')
      ch = '-';
  return name;
}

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
bool outputs_ok(const ReactorCommand &o) {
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
reactor::Progress terminal_progress() {
  if (!isatty(STDERR_FILENO))
    return {};
  auto last = std::chrono::steady_clock::now();
  double reached = 0;
  return [last, reached](double t, double t_end) mutable {
    const auto now = std::chrono::steady_clock::now();
    if (t >= t_end) {
      std::fputs("\r\033[K", stderr);
      return;
    }
    if (t <= reached || now - last < std::chrono::milliseconds(100))
      return;
    last = now;
    reached = t;
    std::fprintf(stderr, "\r  time on stream %.4g of %.4g h ", t, t_end);
  };
}

// Repeats the run refined and prints per column the largest change over
// the output times, relative to the column's largest magnitude: an
// estimate of the numerical error of the run as given.
bool error_estimate(const Case &c, const loader::Exports &e, const Result &base) {
  const Case fine = reactor::refined_case(c);
  Result r;
  std::string error;
  if (!run_reactor(fine, e, r, error)) {
    say("--error-estimate: the refined run failed: " + error);
    return false;
  }
  std::printf("\nerror estimate: the run repeated with %lld cells, bed rtol %g, atol %g, "
              "time rtol %g, atol %g\n",
              static_cast<long long>(fine.cells), fine.bed_rtol, fine.bed_atol,
              fine.time_rtol, fine.time_atol);
  std::printf("%10s %24s %10s\n", "column", "largest relative change", "at t/h");
  for (const Column &col : columns) {
    if (!col.estimated)
      continue;
    const reactor::Change ch = reactor::largest_change(base, r, col.of);
    const std::string label(col.label);
    if (!ch.defined)
      std::printf("%10s %24s %10s\n", label.c_str(), "n/a", "");
    else
      std::printf("%10s %24.2e %10.4g\n", label.c_str(), ch.largest, ch.at);
  }
  std::printf("(change / the column's largest magnitude over the output times)\n");
  return true;
}

// Fills c from the case file; on error says so and returns false.
bool load_case_file(const std::string &file, Case &c) {
  std::ifstream in(file);
  if (!in) {
    say("--case " + file + ": cannot read the file");
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string error;
  if (!reactor::read_case(text.str(), file, c, error)) {
    say(file + ": " + error);
    return false;
  }
  return true;
}

} // namespace

void add_reactor_command(CLI::App &app, ReactorCommand &cmd, const std::string &library) {
  CLI::App *reactor =
      app.add_subcommand("reactor", "solve a catalytic fixed bed through the seven exports");
  cmd.app = reactor;
  reactor->footer(
      "Units: T K, P atm, molar flows F(1..4) kmol/h (butadiene, butene, "
      "hydrogen, nitrogen), catalyst mass W kg, rates kmol/(kg cat h), coke "
      "c kmol C/kg cat, time on stream t h, heats kJ/mol, heat capacity "
      "kJ/(mol K), viscosity Pa s, molar mass kg/kmol, lengths m, bulk "
      "density kg/m3.  The inlet temperature and the bed must stay within " +
      shown(reactor::T_min) + " to " + shown(reactor::T_max) +
      " K, the range of the heat-capacity correlations.  Without --case the "
      "embedded default case runs.  --library PATH chooses the library "
      "(default: " + library + ").\nExit codes: 0 done; 1 the run, loading "
      "the library or a write failed; 2 the command line, the case or an output "
      "path was refused.");
  reactor->add_option("--case", cmd.case_file, "TOML case file")->check(CLI::ExistingFile);
  reactor->add_flag("--print-case", cmd.print_case,
                    "print the case as TOML (feed it back with --case) and stop");
  reactor->add_option("--csv", cmd.csv_dir,
                      "write outlet.csv and profiles.csv into this directory");
  reactor->add_option("--plot", cmd.plot_file, "draw the results into this PNG");
  // The solver's settings, from the case's field table.
  const Case defaults;
  for (const reactor::Field &f : reactor::fields()) {
    if (f.section != "solver")
      continue;
    ReactorCommand::Override &o = cmd.overrides.emplace_back();
    o.field = &f;
    const std::string help = std::string(f.about) + ", " + reactor::range_text(f);
    const std::string dflt = f.whole ? std::to_string(static_cast<long long>(f.get(defaults)))
                                     : shown(f.get(defaults));
    CLI::Option *opt = f.whole ? reactor->add_option(option_name(f), o.whole, help)
                               : reactor->add_option(option_name(f), o.real, help);
    opt->default_str(dflt);
  }
  std::map<std::string, reactor::Solver> solvers{{"auto", reactor::Solver::automatic},
                                                 {"explicit", reactor::Solver::explicit_rk}};
#ifdef MORVEL_HAVE_CVODE
  solvers.emplace("cvode", reactor::Solver::cvode);
#endif
  reactor->add_option("--solver", cmd.solver,
                      "how the bed is integrated: auto (the gas on an explicit Runge-Kutta "
                      "pair, a stiff cell redone on an implicit method, the coke on the "
                      "explicit pair), explicit (without the implicit fallback)"
#ifdef MORVEL_HAVE_CVODE
                      ", cvode (the gas and the coke on CVODE's BDF, the earlier solver)"
#endif
                      )
      ->transform(CLI::CheckedTransformer(solvers, CLI::ignore_case))
      ->default_str("auto");
  reactor->add_flag("--error-estimate", cmd.error_estimate,
                    "repeat the run with twice the cells and tolerances a tenth, and "
                    "print the largest change of each column");
}

int run_reactor_command(const std::string &library, const ReactorCommand &o) {
  ignore_broken_pipe();

  Case c;
  if (!o.case_file.empty() && !load_case_file(o.case_file, c))
    return code(Exit::refused);
  c.solver = o.solver;
  for (const ReactorCommand::Override &v : o.overrides) {
    if (v.whole)
      v.field->set(c, static_cast<double>(*v.whole));
    if (v.real)
      v.field->set(c, *v.real);
  }

  std::string error;
  if (!check_case(c, error)) {
    say(error);
    return code(Exit::refused);
  }
  if (o.print_case) {
    std::fputs(case_toml(c).c_str(), stdout);
    return code(stdout_written("the case") ? Exit::done : Exit::failed);
  }
  if (!outputs_ok(o))
    return code(Exit::refused);

  loader::Library lib;
  if (!open_or_say(lib, library))
    return code(Exit::failed);
  loader::Exports e;
  const auto missing = loader::resolve(lib, e);
  if (!missing.empty()) {
    say_missing(library, missing.front());
    return code(Exit::failed);
  }

  const reactor::Progress progress = terminal_progress();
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
      error += "; the " + std::to_string(n) + " of " + std::to_string(c.times.size()) +
               " output times up to t = " + shown(r.snapshots.back().t) + " h are complete" +
               (written.empty() ? "" : " and written to " + written) +
               ", the later ones are missing";
    }
    say(error);
  }
  return code(ok ? Exit::done : Exit::failed);
}

} // namespace morvel::host
