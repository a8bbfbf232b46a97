/*
 * Registers the reactor subcommand with the command line parser and carries it out: it builds a
 * case, solves the bed through a loaded library and reports the results. Registration binds each
 * option to a field of a ReactorCommand, which the run later reads, so that object has to outlive
 * parsing. The run layers option values over the case file or the built-in defaults, checks the
 * merged case and the output paths, and only then loads the library and solves. A run that fails
 * partway still has its completed output times printed and written, but ends with a failure code.
 */
#include "host/reactor_command.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <vector>


#include <CLI/CLI.hpp>

#include "host/columns.hpp"
#include "host/plot.hpp"
#include "host/process.hpp"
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

// The output paths, checked before the solve so that a long run does not end
// in a refusal.
bool outputs_ok(const ReactorCommand &o) {
  // The first refused path is reported and ends the check; the CSV directory comes before the plot
  // file.
  std::string error;
  if (o.csv_dir && !csv_dir_ok(*o.csv_dir, error)) {
    say(error);
    return false;
  }
  if (o.plot_file && !plot_target_ok(*o.plot_file, error)) {
    say(error);
    return false;
  }
  return true;
}

// The output files asked for, as a user named them.
std::vector<std::string> output_files(const ReactorCommand &o) {
  std::vector<std::string> files;
  if (o.csv_dir) {
    // The names come from csv_files, which the run also uses for its list of written files, so
    // both messages name the same paths.
    const CsvFiles csv = csv_files(*o.csv_dir);
    files.push_back(csv.outlet);
    files.push_back(csv.profiles);
  }
  if (o.plot_file)
    files.push_back(*o.plot_file);
  return files;
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string> &items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i)
    text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
  return text;
}

// Shows the time on stream reached on a terminal, never going backwards.
reactor::Progress terminal_progress() {
  // An empty function tests as false, which is how the caller knows that there is no progress line
  // to erase.
  if (!process::stderr_is_terminal())
    return {};
  auto last = std::chrono::steady_clock::now();
  double reached = 0;
  // The lambda is mutable because it carries its own throttle state, the last drawing time and the
  // furthest time shown, from one call to the next.
  return [last, reached](double t, double t_end) mutable {
    const auto now = std::chrono::steady_clock::now();
    // The end time bypasses the throttle and erases the line, so that the table starts on a clean
    // one.
    if (t >= t_end) {
      std::fputs("\r\033[K", stderr);
      return;
    }
    // An integrator may step back and retry an earlier t; such calls draw nothing. With 2.5 h
    // shown, a call at 2.3 h is dropped, and so is one at 2.6 h that comes only 40 ms after the
    // last drawing.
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
  Case fine = reactor::refined_case(c);
  // The comparison reads only the columns at the output times, so profiles along the bed would be
  // stored for nothing.
  fine.keep_profiles = false;
  Result r;
  std::string error;
  // No progress function is passed, so the second run is silent. The base result has to hold all
  // output times, which is why the caller comes here only after a complete solve.
  if (!run_reactor(fine, e, r, error)) {
    say("--error-estimate: the refined run failed: " + error);
    return false;
  }
  std::printf("\nerror estimate: the run repeated with %lld cells, bed rtol %g, atol %g, "
              "time rtol %g, atol %g\n",
              static_cast<long long>(fine.cells), fine.bed_rtol, fine.bed_atol,
              fine.time_rtol, fine.time_atol);
  // Collects the solver settings that refinement left unchanged. Their share of the error cannot
  // show in the difference between the two runs, so the reader is told which they are.
  std::string kept;
  for (const reactor::Field &f : reactor::fields())
    if (f.section == "solver" && f.get(fine) == f.get(c))
      kept += std::string(kept.empty() ? "" : ", ") + std::string(f.key);
  if (!kept.empty())
    std::printf("(%s already at the finest allowed, kept: the estimate leaves out its share)\n",
                kept.c_str());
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

// The number an option was given, as its user wrote it: 40, 1e-16.
std::string option_value(const ReactorCommand::Override &v) {
  // One of the two values must be set, since the real one is dereferenced without a test; case_ok
  // makes sure of that before calling.
  if (v.whole)
    return std::to_string(*v.whole);
  char buf[32];
  // to_chars gives the shortest text that reads back as the same double, at most 24 characters, so
  // 32 are enough. It writes no terminator, hence the string is built from the start and end
  // pointers.
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, *v.real).ptr);
}

// Checks the case once, after the command line's values went in; a refused
// value is named as its user gave it: the option, or the file's key.
bool case_ok(const Case &c, const ReactorCommand &o) {
  std::string error;
  const reactor::Field *at = nullptr;
  if (reactor::check_case(c, error, &at))
    return true;
  // Each solver setting has an entry here whether or not its option was used, so an entry is
  // blamed only if it holds a value. If no entry matches, the fault is reported against the case
  // file, or on its own when there is none.
  for (const ReactorCommand::Override &v : o.overrides)
    if (at && v.field == at && (v.whole || v.real)) {
      say(option_name(*at) + " " + option_value(v) + ": " + reactor::field_fault(*at, c));
      return false;
    }
  say(o.case_file.empty() ? error : o.case_file + ": " + error);
  return false;
}

} // namespace

// Reports its own failures, so a caller only has to pass on the refusal when this returns false.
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
    // The parser keeps a reference to the optional inside this entry and writes to it during
    // parsing. Entries must therefore keep their addresses while later ones are added.
    ReactorCommand::Override &o = cmd.overrides.emplace_back();
    o.field = &f;
    const std::string help = std::string(f.about) + ", " + reactor::range_text(f);
    // Whole numbers go through an integer because %g would turn 1000000 into 1e+06.
    const std::string dflt = f.whole ? std::to_string(static_cast<long long>(f.get(defaults)))
                                     : shown(f.get(defaults));
    CLI::Option *opt = f.whole ? reactor->add_option(option_name(f), o.whole, help)
                               : reactor->add_option(option_name(f), o.real, help);
    // This sets only the text shown in the help. The optional stays empty unless the option is
    // given, which lets a value from the case file stand.
    opt->default_str(dflt);
  }
  // Maps the words accepted on the command line, in upper or lower case, to the enum values stored
  // in the command.
  std::map<std::string, reactor::Solver> solvers{{"auto", reactor::Solver::automatic},
                                                 {"explicit", reactor::Solver::explicit_rk}};
  reactor->add_option("--solver", cmd.solver,
                      "how the bed is integrated: auto (the gas on an explicit Runge-Kutta "
                      "pair, a stiff cell redone on an implicit method, the coke on the "
                      "explicit pair), explicit (without the implicit fallback)")
      ->transform(CLI::CheckedTransformer(solvers, CLI::ignore_case))
      ->default_str("auto");
  reactor->add_flag("--error-estimate", cmd.error_estimate,
                    "repeat the run with twice the cells and tolerances a tenth, and "
                    "print the largest change of each column");
}

int run_reactor_command(const std::string &library, const ReactorCommand &o) {
  process::ignore_write_signals();

  Case c;
  if (!o.case_file.empty() && !load_case_file(o.case_file, c))
    return code(Exit::refused);
  // Assigned whether or not --solver was given, so the command's value replaces whatever loading
  // the file left here.
  c.solver = o.solver;
  // Profiles are kept only where they are written or drawn.
  c.keep_profiles = o.csv_dir.has_value() || o.plot_file.has_value();
  // Applied after the file and before the check, so an option wins over the file's key and the
  // merged case is what gets validated. With 40 cells in the file and 80 on the command line, 80
  // is checked and run.
  for (const ReactorCommand::Override &v : o.overrides) {
    if (v.whole)
      v.field->set(c, static_cast<double>(*v.whole));
    if (v.real)
      v.field->set(c, *v.real);
  }
  if (!case_ok(c, o))
    return code(Exit::refused);
  // Prints the case with the options merged in, and stops before the output paths are checked or
  // the library is loaded.
  if (o.print_case) {
    std::fputs(case_toml(c).c_str(), stdout);
    return code(stdout_written("the case") ? Exit::done : Exit::failed);
  }
  // Refused before the solve, as otherwise a long run would finish before the user learned that no
  // estimate can be made.
  if (o.error_estimate && !reactor::can_refine(c)) {
    say("--error-estimate: nothing to refine: " + std::to_string(c.cells) +
        " cells and every tolerance are already the finest allowed, so a refined run would "
        "repeat this one");
    return code(Exit::refused);
  }
  if (!outputs_ok(o))
    return code(Exit::refused);

  // Declared ahead of the exports resolved from it, so it is destroyed after them and stays open
  // through both the run and the error estimate.
  loader::Library lib;
  if (!open_or_say(lib, library))
    return code(Exit::failed);
  loader::Exports e;
  const auto missing = loader::resolve(lib, e);
  if (!missing.empty()) {
    // Only the first missing export is named, even if several are.
    say_missing(library, missing.front());
    return code(Exit::failed);
  }

  const reactor::Progress progress = terminal_progress();
  Result r;
  std::string error;
  const bool solved = run_reactor(c, e, r, error, progress);
  if (!solved && progress)
    std::fputs("\r\033[K", stderr); // clear the progress line

  // What was computed is shown and written even when a later time failed.
  bool ok = solved;
  // A failed solve may still have filled in snapshots, so the output below depends on this and not
  // on solved.
  const bool any = !r.snapshots.empty();
  if (any) {
    print_table(stdout, c, r);
    // The call stands before ok so that it is made, and its failure reported, even when ok is
    // already false.
    ok = stdout_written("the table") && ok;
  }
  // Holds only files whose write succeeded, because the failure message further down names them as
  // complete.
  std::vector<std::string> written;
  if (any && o.csv_dir) {
    std::string csv_error;
    const CsvFiles csv = csv_files(*o.csv_dir);
    if (write_csv(*o.csv_dir, r, csv_error)) {
      written = {csv.outlet, csv.profiles};
      std::printf("wrote %s\n", listed(written).c_str());
    } else {
      say("--csv " + csv_error);
      ok = false;
    }
  }
  if (any && o.plot_file) {
    std::string plot_error;
    if (plot_png(*o.plot_file, c, r, plot_error)) {
      written.push_back(*o.plot_file);
      std::printf("wrote %s\n", o.plot_file->c_str());
    } else {
      say(plot_error);
      ok = false;
    }
  }
  if (solved && o.error_estimate)
    ok = error_estimate(c, e, r) && ok;
  // Covers what was printed since the table. It is skipped if the stream already has its error
  // flag set, so one broken output is not reported twice.
  if (any && !std::ferror(stdout))
    ok = stdout_written("the report") && ok;

  if (!solved) {
    if (any) {
      const std::size_t n = r.snapshots.size();
      // With 2 of 5 times done, the last at 10 h, this adds "the 2 of 5 output times up to t = 10
      // h are complete", then the files written, if there are any.
      error += "; the " + std::to_string(n) + " of " + std::to_string(c.times.size()) +
               " output times up to t = " + shown(r.snapshots.back().t) + " h are complete" +
               (written.empty() ? "" : " and written to " + listed(written)) +
               ", the later ones are missing";
    } else if (const std::vector<std::string> files = output_files(o); !files.empty()) {
      // Nothing to write: files of an earlier run stay, and must not pass
      // for this one's.
      std::vector<std::string> earlier;
      // With an error code, exists does not throw; a path that cannot be examined counts as
      // absent.
      std::error_code ec;
      for (const std::string &f : files)
        if (fs::exists(f, ec))
          earlier.push_back(f);
      error += earlier.empty() ? "; no file was written"
                               : "; no file was written, and " + listed(earlier) +
                                     (earlier.size() == 1 ? " is" : " are") +
                                     " left from an earlier run";
    }
    say(error);
    if (o.error_estimate)
      say("--error-estimate: not made, as the run did not reach its last output time");
  }
  return code(ok ? Exit::done : Exit::failed);
}

} // namespace morvel::host
