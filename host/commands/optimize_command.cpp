#include "host/commands/optimize_command.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <ranges>

#include <CLI/CLI.hpp>

#include "host/system/atomic_file.hpp"
#include "host/commands/case_setup.hpp"
#include "host/commands/derivatives_table.hpp"
#include "host/format.hpp"
#include "host/plot/optimize_plot.hpp"
#include "host/system/paths.hpp"
#include "host/plot/plot.hpp"
#include "host/system/process.hpp"
#include "host/say.hpp"
#include "host/commands/sweep_rows.hpp"
#include "loader/exports.hpp"
#include "study/cores.hpp"
#include "study/optimize.hpp"
#include "study/settings.hpp"
#include "text/numbers.hpp"
#include "text/split.hpp"

namespace morvel::host {

namespace fs = std::filesystem;
namespace opt = reactor::optimize;
namespace study = reactor::study;

namespace {

constexpr const char *rows_name = "optimize.csv";
// The case at the best point found, beside the rows.
constexpr const char *optimum_name = "optimum.toml";

// What a build without the optimiser says, and where one is.
std::string no_optimizer() {
  return std::string(opt::missing) +
         ".  `optimize` runs in the Linux build's morvel-host (the Linux tarball, which carries "
         "NLopt, or the .deb); `sensitivity`, `sweep` and `reactor --set` work here";
}

// The exit code of a search whose best point is not an optimum: at the
// edge of the cases that fail, or beaten by a neighbour.
constexpr int not_an_optimum = 3;

// A row of optimize.csv without its number, and its place in the search's
// order.
struct Row {
  opt::RowOrder order;
  std::string text;
};


std::string with_unit(double v, const reactor::Field &f, int digits = 8) {
  const std::string u(f.bare_unit());
  return format::general(v, digits) + (u.empty() ? "" : " " + u);
}

// The host's name of each option of a search's request.
std::string option_name(opt::Refusal::Item item) {
  using Item = opt::Refusal::Item;
  switch (item) {
  case Item::free: return "--free";
  case Item::xtol: return "--xtol";
  case Item::maximize: return "--maximize";
  case Item::minimize: return "--minimize";
  case Item::subject_to: return "--subject-to";
  case Item::ftol: return "--ftol";
  case Item::seed: return "--seed";
  case Item::starts: return "--starts";
  case Item::parallel: return "--parallel";
  case Item::algorithm: return "--algorithm";
  case Item::objective:
  case Item::none: break;
  }
  return "optimize";
}

// The search's options as the command line gave them.
opt::Request request_of(const OptimizeCommand &o) {
  opt::Request r;
  r.free = o.free;
  r.xtol = o.xtol;
  r.subject_to = o.limits;
  r.maximize = o.maximize;
  r.minimize = o.minimize;
  r.ftol = o.ftol;
  r.seed = o.seed;
  if (o.starts)
    r.starts = std::to_string(*o.starts);
  r.parallel = o.parallel;
  r.algorithm = o.algorithm;
  return r;
}

// Reads the command line into a problem; says what is refused.
bool make_problem(const OptimizeCommand &o, opt::Problem &p) {
  reactor::Case base;
  std::vector<double> at;
  if (!case_with_settings(o.case_file, o.set, base, o.free, "--free") ||
      !reported_times(o.at, base, at))
    return false;
  opt::Refusal refusal;
  if (!opt::read(request_of(o), base, at, p, refusal)) {
    say(opt::words(refusal, option_name));
    return false;
  }
  p.names = option_name;
  p.threads = o.jobs ? *o.jobs : reactor::usable_cores();
  return true;
}

// DIR/optimize.csv while this run owns it: the directories made for it and
// the file itself, locked from before the first case to the end as a
// sweep's rows are, so that a second run into the same directory is
// refused rather than replacing the rows the first one writes.  A run that
// ends without writing them takes away what it made, and nothing else.
struct RowsOut {
  std::string dir; // as given, for messages
  fs::path path;
  fs::path optimum; // DIR/optimum.toml, written once the rows are
  MadeDirs made;
  RowsFile file;
  // For a run that ends before the destructors run (a library's exit).
  void take_away() {
    file.release();
    made.take_away();
  }
};

// The directory of --csv, checked before the first case as sweep's is.
bool rows_target_ok(const OptimizeCommand &o, RowsOut &out) {
  out.dir = *o.csv_dir;
  std::string why;
  if (!output_dir_ok("--csv", out.dir, out.made.dirs, why)) {
    say(why);
    return false;
  }
  const fs::path dir = native(out.dir);
  out.path = dir / rows_name;
  out.optimum = dir / optimum_name;
  for (const fs::path &file : {out.path, out.optimum}) {
    why = replace_refusal(file);
    if (!why.empty()) {
      say("--csv " + out.dir + ": " + path_text(file) + ": " + why);
      return false;
    }
  }
  return true;
}

// Takes optimize.csv for this run: refused if another run holds it, or if
// it holds rows and --force was not given.
bool take_rows(const OptimizeCommand &o, RowsOut &out) {
  std::string error;
  const RowsFile::Taken taken = out.file.take(out.path, error);
  if (taken == RowsFile::Taken::busy) {
    say("--csv " + out.dir + ": another run is writing into this directory (it holds " +
        path_text(out.path) + "); let it finish, or use another --csv directory");
    return false;
  }
  if (taken == RowsFile::Taken::failed) {
    say("--csv " + out.dir + ": " + error);
    return false;
  }
  if (taken == RowsFile::Taken::opened && !o.force) {
    say("--csv " + out.dir + ": " + path_text(out.path) + " exists; --force replaces it");
    return false;
  }
  std::error_code ec;
  if (!o.force && fs::exists(fs::symlink_status(out.optimum, ec))) {
    say("--csv " + out.dir + ": " + path_text(out.optimum) + " exists; --force replaces it");
    return false;
  }
  return true;
}

// The rows into the file this run holds, replacing what was there.
bool write_rows(const opt::Problem &p, std::vector<Row> &lines, RowsOut &out) {
  const std::string header = text::joined(opt::row_names(p), ",");
  const process::InterruptsHeld hold; // the file whole, or cut back to its last whole row
  std::string error;
  if (!out.file.empty(error)) {
    say(error);
    return false;
  }
  std::sort(lines.begin(), lines.end(),
            [](const Row &x, const Row &y) { return x.order < y.order; });
  bool written = out.file.add(header);
  for (std::size_t k = 0; written && k < lines.size(); ++k)
    written = out.file.add(std::to_string(k + 1) + lines[k].text);
  if (!out.file.finish()) {
    say(out.file.error());
    return false;
  }
  out.made.keep = true;
  std::printf("wrote %s\n", path_text(out.path).c_str());
  return true;
}

std::string box_text(const opt::Problem &p) {
  return text::joined(p.free, ", ", [](const opt::Free &f) {
    return f.field->name() + " " + format::general(f.low, 8) + " to " + with_unit(f.high, *f.field);
  });
}

std::string limits_text(const opt::Problem &p) {
  return text::joined(p.limits, ", ", [](const opt::Limit &l) {
    return l.figure + (l.at_most ? " <= " : " >= ") + format::general(l.value, 10);
  });
}

// A free field's value at an end of the search, to the digits its
// stopping tolerance supports; the rows keep every digit.
std::string field_text(double v, const opt::Free &f) { return format::to_its_digits(v, f.xtol); }

// A limit's figure at the optimum, to the digits its error estimate at the
// box's centre supports (ten where there is none).
std::string limit_text(double v, double err) {
  return std::isfinite(err) && err > 0 ? format::to_its_digits(v, err) : format::general(v, 10);
}

std::string point_text(const opt::Problem &p, const std::vector<double> &x) {
  const auto value = [&](std::size_t j) {
    return p.free[j].field->name() + " = " + with_unit(x[j], *p.free[j].field);
  };
  return text::joined(std::views::iota(std::size_t{0}, p.free.size()), ", ", value);
}

// The optimum's time on stream and why its cycle ends, for a case with a
// cycle.
void print_cycle_end(const opt::Problem &p, const opt::Answer &a, int width) {
  if (a.cycle_end.empty())
    return;
  const std::vector<std::string> names = study::figure_names(p.at);
  const auto it = std::find(names.begin(), names.end(), "t_end_h");
  if (it == names.end())
    return;
  const double t = a.figures[static_cast<std::size_t>(it - names.begin())];
  std::printf("  %-*s %16s  the cycle ends at %s\n", width, "t_end_h",
              std::isfinite(t) ? (format::general(t, 6) + " h").c_str() : "n/a",
              a.cycle_end.c_str());
}

// Why a best point is not an optimum, and a start's budget that ran out.
void print_verdict_reason(const opt::Problem &p, const opt::Answer &a) {
  if (a.verdict == opt::Verdict::edge)
    std::printf("  its neighbour %s: %s\n", point_text(p, a.neighbour_x).c_str(),
                a.neighbour_why.c_str());
  else if (a.verdict == opt::Verdict::starts_disagree)
    std::printf("  another start ends at %s with %s = %s\n", point_text(p, a.neighbour_x).c_str(),
                p.objective_name.c_str(),
                format::to_its_digits(a.neighbour_objective, a.ftol).c_str());
  else if (a.verdict == opt::Verdict::better_nearby)
    std::printf("  its neighbour %s gives %s = %s\n", point_text(p, a.neighbour_x).c_str(),
                p.objective_name.c_str(),
                format::to_its_digits(a.neighbour_objective, a.ftol).c_str());
  if (a.budget_ran_out)
    std::printf("  its start ended on its budget of %zu evaluations\n", p.max_evaluations);
}

// Where the objective's tolerance comes from.
std::string ftol_words(const opt::Problem &p, const opt::Answer &a) {
  if (a.ftol_raised)
    return "raised to the runs' error estimate, " + format::general(a.error_estimate, 3);
  if (p.ftol > 0)
    return "as given";
  if (const std::size_t j = opt::free_figure(p, p.objective); j != opt::Refusal::none)
    return p.free[j].field->name() + "'s xtol: a free field's own value, exact";
  return "the runs' error estimate at the box's centre";
}

void print_answer(const opt::Problem &p, const opt::Answer &a, bool interrupted) {
  using format::general;
  std::printf("%s %s over %s%s\n", p.maximize ? "maximise" : "minimise", p.objective_name.c_str(),
              box_text(p).c_str(),
              p.limits.empty() ? "" : ("; subject to " + limits_text(p)).c_str());
  const std::string xtol = text::joined(p.free, ", ", [](const opt::Free &f) {
    return f.field->name() + " " + with_unit(f.xtol, *f.field, 3);
  });
  std::printf("%s from %zu start%s (%s), %u threads; xtol %s; ftol %s (%s)\n", p.algorithm.c_str(),
              p.starts, p.starts == 1 ? "" : "s",
              p.starts == 1 ? "the box's centre" : "a Latin hypercube over the box", p.threads,
              xtol.c_str(), general(a.ftol, 3).c_str(), ftol_words(p, a).c_str());
  std::printf("\n");
  if (a.found) {
    if (interrupted) // a point the search had not finished with
      std::printf("the best point found before the interrupt, not an optimum (start %zu of "
                  "%zu):\n",
                  a.start + 1, p.starts);
    else
      std::printf("%s (start %zu of %zu):\n", opt::verdict_words(a.verdict), a.start + 1,
                  p.starts);
    std::size_t w = p.objective_name.size();
    for (const opt::Free &f : p.free)
      w = std::max(w, f.field->name().size());
    for (const opt::Limit &l : p.limits)
      w = std::max(w, l.figure.size());
    const int width = static_cast<int>(w);
    for (std::size_t j = 0; j < p.free.size(); ++j) {
      const opt::Free &f = p.free[j];
      const std::string u(f.field->bare_unit());
      std::printf("  %-*s %16s  %s\n", width, f.field->name().c_str(),
                  (field_text(a.x[j], f) + (u.empty() ? "" : " " + u)).c_str(),
                  a.bound[j] < 0   ? "at its lower bound (active)"
                  : a.bound[j] > 0 ? "at its upper bound (active)"
                                   : "inside its box");
    }
    std::printf("  %-*s %16s  the objective\n", width, p.objective_name.c_str(),
                format::to_its_digits(a.objective, a.ftol).c_str());
    for (std::size_t i = 0; i < p.limits.size(); ++i) {
      const opt::Limit &l = p.limits[i];
      // A limit counts as met a little beyond its value: where the value as
      // printed lies beyond it, the line says by how much and the tolerance.
      const std::string shown = limit_text(a.limit_values[i], a.limit_errors[i]);
      const double read = std::strtod(shown.c_str(), nullptr);
      const bool beyond = l.at_most ? read > l.value : read < l.value;
      std::printf("  %-*s %16s  limit %s %s: %s%s\n", width, l.figure.c_str(), shown.c_str(),
                  l.at_most ? "<=" : ">=", general(l.value, 10).c_str(),
                  a.limit_active[i] ? "active" : "inactive",
                  beyond && a.limit_excess[i] > 0
                      ? (" (" + general(a.limit_excess[i], 3) + " beyond, within the " +
                         general(opt::feasible_share * (l.value != 0 ? std::fabs(l.value) : 1.0),
                                 3) +
                         " it is held to)")
                            .c_str()
                      : "");
    }
    print_cycle_end(p, a, width);
    print_verdict_reason(p, a);
  } else {
    say(opt::no_optimum(
        p, a.least_violation, a.least_violated, a.least_violation_value, a.least_violation_x,
        [](double v) { return general(v, 10); },
        [&](std::size_t j, double v) { return with_unit(v, *p.free[j].field); }));
  }
  std::printf("\nstarts:\n");
  for (std::size_t s = 0; s < a.starts.size(); ++s) {
    const opt::StartEnd &se = a.starts[s];
    if (se.x0.empty()) { // the interrupt came before it began
      std::printf("  %2zu  not begun: interrupted\n", s + 1);
      continue;
    }
    std::string from, to;
    for (std::size_t j = 0; j < p.free.size(); ++j) {
      if (j) {
        from += ' ';
        to += ' ';
      }
      from += general(se.x0[j], 6);
      to += se.feasible ? field_text(se.x[j], p.free[j]) : std::string("-");
    }
    std::printf("  %2zu  from %s  to %s  %s  %zu evaluations, %zu runs, %s%s\n", s + 1,
                from.c_str(), to.c_str(),
                se.feasible                   ? format::to_its_digits(se.objective, a.ftol).c_str()
                : std::isfinite(se.violation) ? "(no point within the limits)"
                : se.any_ran ? "(none of its cases had the figures defined)"
                             : "(no case of it ran to its end)",
                se.evaluations, se.runs, se.ended.c_str(),
                se.ended_why.empty() ? "" : (": " + se.ended_why).c_str());
  }
}

// DIR/optimum.toml once the rows are written: the base case (the case
// file and --set) with each free field at the best point found, which
// `reactor --case` reruns to the same figures.  Whole or not at all; none
// where no point was found, and then an earlier run's is taken away, since
// it is not this run's answer.
bool write_optimum(const opt::Problem &p, const opt::Answer &a, bool interrupted,
                   const RowsOut &out) {
  std::error_code ec;
  if (!a.found) {
    if (fs::is_regular_file(fs::symlink_status(out.optimum, ec)))
      fs::remove(out.optimum, ec);
    return true;
  }
  const std::string what = interrupted ? "the best point found before the interrupt"
                           : a.verdict == opt::Verdict::optimum
                               ? "the optimum"
                               : "the best point found, not an optimum";
  AtomicFile file(out.optimum);
  file.write("# " + what + " of optimize: " + (p.maximize ? "maximise " : "minimise ") +
             p.objective_name + " over " + box_text(p) +
             (p.limits.empty() ? "" : "; subject to " + limits_text(p)) + "; there " +
             p.objective_name + " = " + text::shortest(a.objective) + "\n");
  file.write(reactor::case_toml(opt::point_case(p, a.x)));
  std::string error;
  if (!file.finish(error) || !file.commit(error)) {
    say(error);
    return false;
  }
  std::printf("wrote %s: the case at %s (reactor --case reruns it)\n",
              path_text(out.optimum).c_str(), what.c_str());
  return true;
}

// The table of the sensitivities at the search's point, or why it is not
// made, and the free fields that have none.
void print_sensitivities_at(const opt::Sensitivities &s) {
  if (s.computed)
    print_sensitivities(s.figures, s.fields, s.table);
  else if (s.figures.empty())
    std::printf("  none: the objective and every limit are free fields\n");
  else if (!s.fields.empty())
    std::printf("  not made: %s\n", s.error.c_str());
  for (const std::string &why : s.refused)
    std::printf("  not made for %s\n", why.c_str());
}

// Every case of a search as a row of optimize.csv, numbered in the
// search's order when written, and how many did not run to their end.
struct SearchRows {
  explicit SearchRows(const opt::Problem &p) : p(p) {}
  const opt::Problem &p;
  std::vector<Row> lines;
  std::size_t failed = 0;
  std::mutex m;

  // From any thread.
  void add(const opt::Point &pt) {
    const std::lock_guard<std::mutex> lock(m);
    std::string row = study_row(0, pt.x, pt.outcome, p.at);
    row.erase(0, 1); // the number, given when written
    const bool none = pt.start == opt::Point::none;
    row.append(1, ',')
        .append(none ? "0" : std::to_string(pt.start + 1))
        .append(1, ',')
        .append(none ? "0" : std::to_string(pt.iteration))
        .append(1, ',')
        .append(csv_text(pt.role));
    if (pt.outcome.status != study::Status::ok)
      ++failed;
    lines.push_back({opt::row_order(pt), std::move(row)});
  }
};

// The sensitivities at the point found (none after an interrupt), then the
// runs and the wall time.
void report_sensitivities_and_runs(opt::Problem &p, opt::Answer &a, const loader::Exports &e,
                                   const std::atomic<bool> &stop, bool interrupted,
                                   SearchRows &found) {
  const auto add_row = [&found](const opt::Point &pt) { found.add(pt); };
  if (a.found && !interrupted) {
    std::printf("\nsensitivities at the %s:\n",
                a.verdict == opt::Verdict::optimum ? "optimum" : "best point");
    opt::sensitivities_at(p, e, add_row, stop, a);
    print_sensitivities_at(a.sensitivities);
  }
  std::printf("\n%zu runs (%zu stopped or failed), wall time %.3g s\n", found.lines.size(),
              found.failed, a.seconds);
}

// The map of --plot (not after an interrupt) and the rows of --csv; false
// where either failed, said.
bool write_outputs(const OptimizeCommand &o, opt::Problem &p, const opt::Answer &a,
                   const loader::Exports &e, const std::atomic<bool> &stop, bool interrupted,
                   SearchRows &found, RowsOut &rows) {
  bool ok = true;
  if (o.plot_file && !interrupted) {
    std::string plot_error;
    if (plot_optimum(*o.plot_file, p, a, e, stop,
                     [&found](const opt::Point &pt) { found.add(pt); }, plot_error)) {
      std::printf("wrote %s\n", o.plot_file->c_str());
    } else {
      say(plot_error);
      ok = false;
    }
  }
  if (o.csv_dir && (!write_rows(p, found.lines, rows) || !write_optimum(p, a, interrupted, rows)))
    ok = false;
  return ok;
}

// The exit code of a search that ran: interrupted, an optimum, a best point
// that is not one, or a failure (none found, an output not written).
int search_exit(const OptimizeCommand &o, const opt::Answer &a, bool ok, bool interrupted) {
  if (interrupted) {
    say("interrupted: the search stopped before its end" +
        std::string(o.csv_dir ? "; the rows hold every case that ran" : ""));
    stdout_written("the report");
    return code(Exit::interrupted);
  }
  if (!stdout_written("the report"))
    ok = false;
  if (ok && a.verdict != opt::Verdict::optimum)
    return not_an_optimum;
  return code(ok ? Exit::done : Exit::failed);
}

// The search, its report and its rows, with the library loaded and the
// rows' file (if any) this run's.
int search_and_report(const OptimizeCommand &o, opt::Problem &p, const loader::Exports &e,
                      RowsOut &rows) {
  SearchRows found(p);
  // The first Ctrl-C starts no further case and lets those under way end;
  // the rows of every case that ran are written, the best point so far
  // shown as such.
  std::atomic<bool> stop{false};
  const process::StopOnInterrupt interrupts(stop);
  opt::Answer a;
  std::string error;
  if (!opt::solve(p, e, [&found](const opt::Point &pt) { found.add(pt); }, stop, a, error)) {
    say(error);
    return code(interrupts.interrupted() ? Exit::interrupted : Exit::failed);
  }
  const bool interrupted = interrupts.interrupted();
  print_answer(p, a, interrupted);
  report_sensitivities_and_runs(p, a, e, stop, interrupted, found);
  const bool written = write_outputs(o, p, a, e, stop, interrupted, found, rows);
  return search_exit(o, a, a.found && written, interrupted);
}

} // namespace

void add_optimize_command(CLI::App &app, OptimizeCommand &cmd, const std::string &library) {
  CLI::App *s = app.add_subcommand("optimize", optimize_summary);
  cmd.app = s;
  s->footer(
      std::string(opt::available() ? "" : "This build: " + no_optimizer() + ".\n") +
      "The free fields move within their boxes (--free FIELD=LOW:HIGH, scaled to the box); "
      "a whole-number field (solver.cells) cannot be free.  The default method, LD_SLSQP, "
      "takes the gradients as central differences (a ten-thousandth of each box, one-sided "
      "at a bound), their cases run at once; LN_COBYLA and the other local algorithms of "
      "NLopt are --algorithm's.  It starts from a Latin hypercube over the box, " +
      std::to_string(opt::default_starts) +
      " points unless --starts says (the threads share them out: -j changes the speed, not "
      "the answer), and keeps the best end that meets every limit.  A case that fails "
      "or stops during the search counts as beyond every limit, and the search goes on; its "
      "row says why.  --xtol FIELD=DX is the stopping tolerance in the field's unit (default "
      "a thousandth of its box); --ftol the objective's, never finer than the runs' error "
      "estimate at the box's centre (the case refined as `reactor --error-estimate` refines "
      "it).  LN_PRAXIS (random, so not reproducible) and LN_NEWUOA (it leaves the box) are "
      "not run.  The best point found is an optimum only once checked: each free field's "
      "neighbours an xtol away (and, within an xtol of a bound, a step inside it) run to "
      "their ends, and none that meets the limits is better by more than ftol.  It is printed "
      "with each free field and whether a bound holds it (the objective better at the bound "
      "than a step inside), the objective, each limit's value and whether it is active (a "
      "limit is held to a ten-millionth of its value; a value printed beyond it says so), the "
      "cycle's end where the case has a cycle, each start's end, the sensitivities there and "
      "the runs and wall time.  A free field may be the objective or a limit itself "
      "(--minimize bed.mass): its figure is the point's own value, exact, and as the objective "
      "its ftol defaults to its xtol.\n"
      "FIELD is a numeric case field: " +
      reactor::field_list() + ".\n" + figures_help() +
      "\nDIR/optimize.csv holds every case run, as sweep.csv's rows (the free fields, status, "
      "figures) with the start, the start's evaluation (both 0 outside a start) and the point's part in it (x, the "
      "point the method asked for; +FIELD, -FIELD, a central difference's; centre, estimate: "
      "the error estimate's runs; check +FIELD, check -FIELD, bound +FIELD, bound -FIELD: the "
      "check's; map: the plot's), numbered in the search's order, written whole at the end; "
      "the directory is the run's own while it runs (a second run into it is refused).  "
      "DIR/optimum.toml, written once the rows are and only where a point was found, is the "
      "case there (the base case with each free field at its value): `reactor --case "
      "DIR/optimum.toml` reruns it; --force replaces one there before.  The "
      "first Ctrl-C starts no further case, lets those under way end, writes their rows and "
      "shows the best point found so far, not as an optimum; a second ends the run at once.  "
      "With two free "
      "fields --plot draws the objective's map over the box (a 21 x 21 grid of runs), each "
      "limit's boundary and each start's path.\n"
      "--library PATH chooses the library (default: " +
      library +
      ").\n"
      "Exit codes: 0 an optimum was found; 1 none (no point met the limits, or every case "
      "failed), or loading the library, a write or the plot failed; 2 the command line, the "
      "case or an output path was refused, or this build has no optimiser; 3 the best point "
      "found is not an optimum (a neighbour an xtol away failed, stopped or left a figure "
      "undefined, or is better within the limits, or a start that ended within an xtol of it "
      "disagrees beyond ftol); 130 interrupted.");
  add_case_options(*s, cmd.case_file, cmd.set);
  s->add_option("--free", cmd.free, "FIELD=LOW:HIGH: a free field and its box (repeatable)")
      ->take_all();
  s->add_option("--maximize", cmd.maximize, "FIGURE: the figure maximised (or a free field)");
  s->add_option("--minimize", cmd.minimize, "FIGURE: the figure minimised (or a free field)");
  s->add_option("--subject-to", cmd.limits,
                "FIGURE<=VALUE or FIGURE>=VALUE: a limit on a figure (repeatable)")
      ->take_all();
  s->add_option("--at", cmd.at,
                "T1,T2,...: the times on stream (h) of the outlet figures (default: the case's "
                "last output time)");
  s->add_option("--algorithm", cmd.algorithm,
                "an NLopt local algorithm (LD_SLSQP, LN_COBYLA, LD_MMA, ...)")
      ->default_str("LD_SLSQP");
  s->add_option("--xtol", cmd.xtol, "FIELD=DX: a free field's tolerance in its unit (repeatable)")
      ->take_all();
  s->add_option("--ftol", cmd.ftol, "the objective's tolerance in its unit");
  s->add_option("--starts", cmd.starts,
                "the number of starts (default " + std::to_string(opt::default_starts) + ")")
      ->check(CLI::Range(1u, static_cast<unsigned>(opt::max_starts)));
  s->add_option("--seed", cmd.seed, "seed of the starts' Latin hypercube (default 1)");
  s->add_option("-j,--jobs", cmd.jobs, "threads (default: the cores this process may use)")
      ->check(CLI::Range(1u, reactor::max_threads));
  s->add_option("--parallel", cmd.parallel,
                "starts: each start on a thread of its own; points: one start at a time, a "
                "gradient's cases at once")
      ->default_str("starts");
  s->add_option("--csv", cmd.csv_dir, "write optimize.csv and optimum.toml into this directory");
  s->add_flag("--force", cmd.force, "replace an existing optimize.csv and optimum.toml");
  s->add_option("--plot", cmd.plot_file,
                "with two free fields: draw the objective's map, the limits and the paths into "
                "this PNG");
}

namespace {

// The plot of --plot, checked before the first case: a map needs two
// free fields and a PNG it can write.
bool plot_ok(const OptimizeCommand &o, const opt::Problem &p) {
  if (p.free.size() != 2) {
    say("--plot " + *o.plot_file + ": the map needs two free fields, and this search has " +
        std::to_string(p.free.size()));
    return false;
  }
  std::string error;
  if (!plot_target_ok(*o.plot_file, error)) {
    say(error);
    return false;
  }
  return true;
}

// Everything the command line asks for, read and checked before the first
// case: the optimiser there is, the problem, the outputs' paths.
bool read_command(const OptimizeCommand &o, opt::Problem &p, RowsOut &rows) {
  if (!opt::available()) {
    say("optimize: " + no_optimizer());
    return false;
  }
  return make_problem(o, p) && (!o.csv_dir || rows_target_ok(o, rows)) &&
         (!o.plot_file || plot_ok(o, p));
}

} // namespace

int run_optimize_command(const std::string &library, const OptimizeCommand &o) {
  process::ignore_write_signals();
  opt::Problem p;
  RowsOut rows;
  if (!read_command(o, p, rows))
    return code(Exit::refused);
  if (o.csv_dir && !take_rows(o, rows))
    return code(Exit::refused);

  // A library that ends the process from here on ends the run as a failure,
  // and takes away what the run made for its rows.
  const auto undo = [&rows] { rows.take_away(); };
  loader::Library lib;
  loader::Exports e;
  {
    const process::SolveUnderWay loading(library, "while loading", undo);
    if (!exports_or_say(lib, library, e))
      return code(Exit::failed);
  }
  const process::SolveUnderWay solving(library, "during a solve", undo);
  return search_and_report(o, p, e, rows);
}

} // namespace morvel::host
