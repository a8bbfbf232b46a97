#include "host/commands/reactor_command.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ranges>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/commands/case_setup.hpp"
#include "host/columns.hpp"
#include "host/format.hpp"
#include "host/system/paths.hpp"
#include "host/plot/plot.hpp"
#include "host/system/process.hpp"
#include "host/progress.hpp"
#include "host/commands/report.hpp"
#include "host/say.hpp"
#include "loader/exports.hpp"
#include "reactor/refine.hpp"
#include "study/settings.hpp"
#include "text/numbers.hpp"
#include "text/split.hpp"

namespace morvel::host {

using text::option_refusal;
using text::read_real;
using text::read_whole;

namespace fs = std::filesystem;
using reactor::Case;

namespace {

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
bool outputs_ok(const ReactorCommand &o, MadeDirs &made) {
  std::string error;
  if (o.csv_dir && !csv_dir_ok(*o.csv_dir, made.dirs, error)) {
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

// Shows the time on stream reached on the line, never going backwards;
// none at all off a terminal.
reactor::Progress time_reached(ProgressLine &line) {
  if (!line.on())
    return {};
  return [&line, reached = 0.0](double t, double t_end) mutable {
    if (t >= t_end) {
      line.clear();
      return;
    }
    if (t <= reached || !line.due())
      return;
    reached = t;
    line.show("  time on stream " + format::general(t, 4) + " of " + format::general(t_end, 4) +
              " h ");
  };
}

// The case's cycle and the outlet table's columns, from the field and
// column tables, for --help.
std::string columns_text() {
  const reactor::Field &cycle = *reactor::find_field("cycle", "regeneration");
  std::string t = "A case may set [cycle] regeneration = HOURS (" + reactor::range_text(cycle) +
                  "): " + std::string(cycle.about) +
                  "; the run then shows the butadiene made per hour of a cycle and the best "
                  "time on stream, where that peaks.  The regeneration itself (its heat, its "
                  "time's dependence on the coke) is not modelled.\noutlet.csv columns (the "
                  "last nine also as the table over the run):";
  const auto about = [](const Column &c) {
    return std::string(c.csv) + ": " + std::string(c.about);
  };
  return t + " " + text::joined(columns, "; ", about) + ".";
}

// Repeats the run refined and prints per column the largest change over
// the output times, relative to the column's largest magnitude: an
// estimate of the numerical error of the run as given.
bool error_estimate(const Case &c, const loader::Exports &e, const Result &base) {
  Case fine = reactor::refined_case(c);
  fine.keep_profiles = false;
  Result r;
  std::string error;
  if (!run_reactor(fine, e, r, error)) {
    say("--error-estimate: the refined run failed: " + error);
    return false;
  }
  using format::general;
  std::printf("\nerror estimate: the run repeated with %lld cells, bed rtol %s, atol %s, "
              "time rtol %s, atol %s\n",
              static_cast<long long>(fine.cells), general(fine.bed_rtol).c_str(),
              general(fine.bed_atol).c_str(), general(fine.time_rtol).c_str(),
              general(fine.time_atol).c_str());
  const auto unchanged = [&](const reactor::Field &f) {
    return f.section == "solver" && f.get(fine) == f.get(c);
  };
  const std::string kept =
      text::joined(reactor::fields() | std::views::filter(unchanged), ", ", &reactor::Field::key);
  if (!kept.empty())
    std::printf("(%s already at the finest allowed, kept: the estimate leaves out its share)\n",
                kept.c_str());
  std::printf("%12s %24s %10s\n", "column", "largest relative change", "at t/h");
  for (const Column &col : columns) {
    if (!col.estimated || !reactor::applies(col, c))
      continue;
    const reactor::Change ch = reactor::largest_change(base, r, col.of);
    const std::string label(col.label);
    if (!ch.defined)
      std::printf("%12s %24s %10s\n", label.c_str(), "n/a", "");
    else
      std::printf("%12s %24.2e %10.4g\n", label.c_str(), ch.largest, ch.at);
  }
  if (base.best.outcome == reactor::BestTime::Outcome::found) {
    if (r.best.outcome == reactor::BestTime::Outcome::found)
      std::printf("%12s %24.2e %10s\n", "t_best", std::fabs(base.best.t - r.best.t) / r.best.t,
                  "");
    else
      std::printf("%12s %24s %10s\n", "t_best", "not found", "");
  }
  std::printf("(change / the column's largest magnitude over the output times%s)\n",
              base.best.outcome == reactor::BestTime::Outcome::found
                  ? "; t_best: of the best time on stream, relative"
                  : "");
  return true;
}


// Checks the case once, after the command line's values went in; a refused
// value is named as its user gave it: the option, or the file's key.
bool case_ok(const Case &c, const ReactorCommand &o) {
  std::string error;
  const reactor::Field *at = nullptr;
  if (reactor::check_case(c, error, &at))
    return true;
  for (const ReactorCommand::Override &v : o.overrides)
    if (at && v.field == at && v.value) {
      say(option_name(*at) + " " + v.text + ": " + reactor::field_fault(*at, c));
      return false;
    }
  say(o.case_file.empty() ? error : o.case_file + ": " + error);
  return false;
}

} // namespace

void add_reactor_command(CLI::App &app, ReactorCommand &cmd, const std::string &library) {
  CLI::App *reactor =
      app.add_subcommand("reactor", reactor_summary);
  cmd.app = reactor;
  reactor->footer(
      "Units: T K, P atm, molar flows F(1..4) kmol/h (butadiene, butene, "
      "hydrogen, nitrogen), catalyst mass W kg, rates kmol/(kg cat h), coke "
      "c kmol C/kg cat, time on stream t h, heats kJ/mol, heat capacity "
      "kJ/(mol K), viscosity Pa s, molar mass kg/kmol, lengths m, bulk "
      "density kg/m3.  The inlet temperature and the bed must stay within " +
      format::general(reactor::T_min) + " to " + format::general(reactor::T_max) +
      " K, the range of the heat-capacity correlations.  Without --case the "
      "embedded default case runs.  Each file of --csv and --plot is written "
      "under a temporary name and renamed into place when whole.  --library "
      "PATH chooses the library (default: " + library + ").\n" + columns_text() +
      "\n" + exit_codes_text);
  reactor->add_option("--case", cmd.case_file,
                      "TOML case file, a regular file of at most 1 MiB")
      ->type_name("FILE");
  reactor->add_option("--set", cmd.set,
                      "FIELD=VALUE: any numeric case field changed, as named in the TOML file "
                      "(repeatable; applied before the solver's options below)")
      ->take_all();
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
                                     : format::general(f.get(defaults));
    o.option = reactor->add_option(option_name(f), o.text, help)
                   ->type_name(f.whole ? "INT" : "FLOAT")
                   ->default_str(dflt);
  }
  auto solver = std::make_shared<std::string>();
  CLI::Option *solver_option =
      reactor
          ->add_option("--solver", *solver,
                       "how the bed is integrated: auto (the gas on explicit Runge-Kutta "
                       "pairs, a stiff cell redone on an implicit method, the coke on an "
                       "explicit pair), explicit (without the implicit fallback)")
          ->type_name("{auto,explicit}")
          ->default_str("auto");
  // Every number read strictly, each refusal naming its option.
  reactor->parse_complete_callback([&cmd, solver, solver_option] {
    for (ReactorCommand::Override &o : cmd.overrides) {
      if (!o.option->count())
        continue;
      std::string why;
      double real = 0;
      std::int64_t whole = 0;
      if (o.field->whole ? !read_whole(o.text, whole, why) : !read_real(o.text, real, why))
        throw CLI::ValidationError(option_refusal(o.option->get_name(), o.text, why));
      o.value = o.field->whole ? static_cast<double>(whole) : real;
    }
    if (solver_option->count()) {
      std::string word = *solver;
      for (char &ch : word)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (word == "auto")
        cmd.solver = reactor::Solver::automatic;
      else if (word == "explicit")
        cmd.solver = reactor::Solver::explicit_rk;
      else
        throw CLI::ValidationError("--solver " + *solver + ": must be auto or explicit");
    }
  });
  reactor->add_flag("--error-estimate", cmd.error_estimate,
                    "repeat the run with twice the cells and tolerances a tenth, and "
                    "print the largest change of each column");
}

namespace {

// The case the command runs: its file, the solver, --set and the options
// over it, checked; false where one is refused (and said).
bool command_case(const ReactorCommand &o, Case &c) {
  if (!o.case_file.empty() && !load_case_file(o.case_file, c))
    return false;
  c.solver = o.solver;
  // The profiles along the bed, (cells + 1) x times nodes, only for the
  // files and the plot that show them.
  c.keep_profiles = o.csv_dir.has_value() || o.plot_file.has_value();
  std::vector<reactor::Setting> settings;
  std::string set_error;
  if (!reactor::parse_settings(o.set, "--set", settings, set_error)) {
    say(set_error);
    return false;
  }
  reactor::apply(settings, c);
  if (!settings.empty() && !reactor::check_settings(c, settings, "--set", set_error) &&
      set_error.starts_with("--set")) {
    say(set_error);
    return false;
  }
  for (const ReactorCommand::Override &v : o.overrides)
    if (v.value)
      v.field->set(c, *v.value);
  return case_ok(c, o);
}

// Whether --error-estimate has a finer run to compare with; said where not.
bool refinable(const ReactorCommand &o, const Case &c) {
  if (!o.error_estimate || reactor::can_refine(c))
    return true;
  say("--error-estimate: nothing to refine: " + std::to_string(c.cells) +
      " cells and every tolerance are already the finest allowed, so a refined run would "
      "repeat this one");
  return false;
}

// The table on stdout and the files asked for, of what was computed (also
// when a later time failed); written holds the files written.
bool show_run(const ReactorCommand &o, const Case &c, const Result &r, MadeDirs &made,
              std::vector<std::string> &written) {
  print_table(stdout, c, r);
  bool ok = stdout_written("the table");
  if (o.csv_dir) {
    std::string csv_error;
    const CsvFiles csv = csv_files(*o.csv_dir);
    if (write_csv(*o.csv_dir, r, csv_error)) {
      made.keep = true;
      written = {csv.outlet, csv.profiles};
      std::printf("wrote %s\n", listed(written).c_str());
    } else {
      say("--csv " + csv_error);
      ok = false;
    }
  }
  if (o.plot_file) {
    std::string plot_error;
    if (plot_png(*o.plot_file, c, r, plot_error)) {
      written.push_back(*o.plot_file);
      std::printf("wrote %s\n", o.plot_file->c_str());
    } else {
      say(plot_error);
      ok = false;
    }
  }
  return ok;
}

// Says why a run did not complete: its error, what of it is complete and
// written, or, where nothing was, which files of an earlier run are left.
void say_incomplete(const ReactorCommand &o, const Case &c, const Result &r,
                    const std::vector<std::string> &written, std::string error) {
  if (!r.snapshots.empty()) {
    const std::size_t n = r.snapshots.size();
    error += "; the " + std::to_string(n) + " of " + std::to_string(c.times.size()) +
             " output times up to t = " + format::general(r.snapshots.back().t) +
             " h are complete" + (written.empty() ? "" : " and written to " + listed(written)) +
             ", the later ones are missing";
  } else if (const std::vector<std::string> files = output_files(o); !files.empty()) {
    // Nothing to write: files of an earlier run stay, and must not pass
    // for this one's.
    std::vector<std::string> earlier;
    std::error_code ec;
    for (const std::string &f : files)
      if (fs::exists(native(f), ec))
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

} // namespace

int run_reactor_command(const std::string &library, const ReactorCommand &o) {
  process::ignore_write_signals();

  Case c;
  if (!command_case(o, c))
    return code(Exit::refused);
  if (o.print_case) {
    std::fputs(case_toml(c).c_str(), stdout);
    return code(stdout_written("the case") ? Exit::done : Exit::failed);
  }
  if (!refinable(o, c))
    return code(Exit::refused);
  MadeDirs made;
  if (!outputs_ok(o, made))
    return code(Exit::refused);

  loader::Library lib;
  loader::Exports e;
  // A library that ends the process from here on ends the run as a failure,
  // and takes away the directories made for its files.
  const auto undo = [&made] { made.take_away(); };
  {
    const process::SolveUnderWay loading(library, "while loading", undo);
    if (!exports_or_say(lib, library, e))
      return code(Exit::failed);
  }
  const process::SolveUnderWay solving(library, "during a solve", undo);

  ProgressLine line = ProgressLine::on_stderr(std::chrono::milliseconds(100),
                                              std::chrono::milliseconds(100));
  Result r;
  std::string error;
  const bool solved = run_reactor(c, e, r, error, time_reached(line));
  line.clear(); // before the table, which may go to the same terminal

  bool ok = solved;
  const bool any = !r.snapshots.empty();
  std::vector<std::string> written;
  if (any)
    ok = show_run(o, c, r, made, written) && ok;
  if (solved && o.error_estimate)
    ok = error_estimate(c, e, r) && ok;
  if (any && !std::ferror(stdout))
    ok = stdout_written("the report") && ok;
  if (!solved)
    say_incomplete(o, c, r, written, error);
  return code(ok ? Exit::done : Exit::failed);
}

} // namespace morvel::host
