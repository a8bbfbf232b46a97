/*
 * Runs a designed set of cases through the library on several threads and keeps one CSV row per
 * case in a directory that can be resumed. The command line becomes a Plan, the output paths are
 * checked, the library is loaded and named, and only then is the rows file taken and the cases
 * run. A digest beside the rows records the sweep and the library, and resuming compares it before
 * any old row is accepted. The case callbacks add rows and count into a shared Tally, from which
 * the progress line and the summary are made. A picture, if asked for, is drawn last from the rows
 * file.
 */
#include "host/commands/sweep_command.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ranges>
#include <sstream>

#include <CLI/CLI.hpp>

#include "host/columns.hpp"
#include "host/format.hpp"
#include "host/system/paths.hpp"
#include "host/plot/plot.hpp"
#include "host/system/process.hpp"
#include "host/progress.hpp"
#include "host/commands/case_setup.hpp"
#include "host/commands/report.hpp"
#include "host/say.hpp"
#include "host/commands/sweep_rows.hpp"
#include "loader/exports.hpp"
#include "study/cores.hpp"
#include "study/settings.hpp"
#include "study/study.hpp"
#include "text/decimal.hpp"
#include "text/numbers.hpp"
#include "text/split.hpp"

namespace morvel::host {

namespace fs = std::filesystem;
namespace study = reactor::study;
using reactor::Case;

namespace {

using text::parse_number;
using text::shortest;

// All that is settled before the first case: the design and times inherited from Study, the base
// case, this machine's slice and the texts that identify the sweep. It is filled by make_plan,
// except for the library's line of name, which has to wait until the library is loaded.
struct Plan : study::Study {
  Case base;
  // 1 of 1 is the whole case list, so a run without --shard needs no special path.
  std::size_t shard_k = 1, shard_n = 1;
  study::Slice todo;
  std::string header;
  SweepName name; // sweep.digest's lines
  std::vector<std::string> plot_figures;
};

// The figures --plot draws: those asked for, or by default sweep_figures'.
bool plot_figures_ok(const SweepCommand &o, Plan &p) {
  if (!o.plot_file) {
    // Figures to draw without a picture to draw them in are refused, not ignored, so a forgotten
    // --plot shows before a long sweep and not after it.
    if (o.plot_figures) {
      say("--plot-figures " + *o.plot_figures + ": give --plot FILE.png to draw them");
      return false;
    }
    return true;
  }
  const std::size_t k = p.design.fields.size();
  std::string error;
  if (!sweep_figures(o.plot_figures, p, p.base, p.plot_figures, error)) {
    say(error);
    return false;
  }
  // More than two varied fields bring a message but no refusal: the cases still run, and draw
  // turns the picture down at the end.
  if (k > 2)
    say("--plot " + *o.plot_file + ": a picture shows one or two varied fields, and this "
        "sweep varies " + std::to_string(k) + "; the rows are written, with no picture");
  return true;
}

// Reads the command line into a plan; says what is refused.
bool make_plan(const SweepCommand &o, Plan &p) {
  if (o.resume && o.force) {
    say("--resume and --force: keep the rows or replace them, not both");
    return false;
  }
  // The --vary texts go along with the base case, so the case is set up knowing which fields the
  // sweep will vary.
  if (!case_with_settings(o.case_file, o.set, p.base, o.vary, "--vary"))
    return false;
  // The has_ flags keep an option given with an empty text apart from one not given at all, which
  // value_or alone would make look the same.
  study::Request request{.vary = o.vary,
                         .sample = o.sample.value_or(""),
                         .seed = o.seed.value_or(""),
                         .at = o.at.value_or(""),
                         .has_sample = o.sample.has_value(),
                         .has_seed = o.seed.has_value(),
                         .has_at = o.at.has_value()};
  study::Refusal refusal;
  // prepare fills the Study part of p. It has to come before the slice, which needs the design's
  // count, and before the header, which needs the fields and times.
  if (!study::prepare(request, p.base, p, refusal)) {
    say(refusal_text(refusal));
    return false;
  }
  if (o.shard && !study::parse_shard(*o.shard, p.shard_k, p.shard_n, refusal)) {
    say(refusal_text(refusal));
    return false;
  }
  // For K = 2 and N = 3 over 10 cases, the slice is cases 2, 5 and 8, counted from 1.
  p.todo = study::shard(p.design.count, p.shard_k, p.shard_n);
  p.header = header_line(p.design, p.at);
  // The header goes into this line together with the base case, the design and the shard, so that
  // a change to them shows up as a different sweep when --resume compares the lines.
  p.name.sweep = sweep_line(p.header, p.base, p.design, p.shard_k, p.shard_n);
  return plot_figures_ok(o, p);
}

// Where the rows go: DIR as given (for messages) and its two files.
struct Outputs {
  std::string dir;
  fs::path rows, name;
};

// The directory and its files, checked before the first case as the
// reactor's are; the directories made for it are taken away again if the
// run ends before it writes there.
bool outputs_ok(const SweepCommand &o, MadeDirs &made, Outputs &out) {
  // The parser requires --csv, so the optional holds a value by the time this runs.
  out.dir = *o.csv_dir;
  std::string why;
  // made.dirs can be filled even if a later check refuses the run; the MadeDirs object in
  // run_sweep_command then decides what becomes of the directories.
  if (!output_dir_ok("--csv", out.dir, made.dirs, why)) {
    say(why);
    return false;
  }
  const fs::path dir = native(out.dir);
  std::error_code ec;
  out.rows = dir / rows_name;
  out.name = dir / digest_name;
  for (const fs::path &f : {out.rows, out.name}) {
    why = replace_refusal(f);
    if (!why.empty()) {
      say("--csv " + out.dir + ": " + path_text(f) + ": " + why);
      return false;
    }
  }
  // The picture is drawn only after the last case, so its target is tried now, before hours of
  // work could end in a path that cannot be written.
  if (o.plot_file && !plot_target_ok(*o.plot_file, why)) {
    say(why);
    return false;
  }
  // An empty file is one that a run starting now has made and not yet
  // written to: the lock decides which of the two owns it.
  if (!o.resume && !o.force && fs::exists(out.rows, ec) && fs::file_size(out.rows, ec) != 0) {
    say("--csv " + out.dir + ": " + path_text(out.rows) +
        " exists; --resume runs the cases it lacks, --force replaces it");
    return false;
  }
  return true;
}

// The library's line of sweep.digest: the file loaded, by its content.
bool name_library(const std::string &library, const loader::Exports &e, SweepName &name) {
  // If the text names no regular file, the file is found from the address of a loaded export. This
  // is why the exports have to be loaded before the library is named.
  fs::path file = native(library);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) // a bare name the system's loader found
    file = native(process::module_file(reinterpret_cast<const void *>(e.fn[0])));
  std::string error;
  if (!library_line(file, library, name.library, error)) {
    say(error);
    return false;
  }
  return true;
}

// The rows file owned by this run, what it already holds and the cases
// left to run; Exit::done if the run may go on, else what it ends with
// (said).  Nothing is written before the file is ours, and a resumed file
// is checked whole before anything is.
Exit take_rows(const SweepCommand &o, const Plan &p, const Outputs &out, RowsFile &rows,
               CaseSet &done, std::size_t &before) {
  std::string error;
  const RowsFile::Taken taken = rows.take(out.rows, error);
  if (taken == RowsFile::Taken::busy) {
    // Two sweeps in one directory would mix their rows, so the one that comes second is refused
    // and touches nothing.
    say("--csv " + out.dir + ": another sweep is writing into this directory (it holds " +
        path_text(out.rows) + "); let it finish, or use another --csv directory");
    return Exit::refused;
  }
  if (taken == RowsFile::Taken::failed) {
    say("--csv " + out.dir + ": " + error);
    return Exit::refused;
  }
  // outputs_ok let an absent or empty file through before the library was loaded. One that is
  // opened here and not created was made by someone else, and without --resume or --force it is
  // not this run's to fill.
  if (taken == RowsFile::Taken::opened && !o.resume && !o.force) { // made since the check
    say("--csv " + out.dir + ": " + path_text(out.rows) +
        " exists; --resume runs the cases it lacks, --force replaces it");
    return Exit::refused;
  }
  // The set is sized by the whole design and not by the slice, because the cases keep their index
  // in the full list under --shard too.
  RowsFile::Held held{.header = false, .done = CaseSet(p.design.count)};
  done = CaseSet(p.design.count);
  // A file without a whole line has nothing to resume; it skips these checks and is started afresh
  // below, header included.
  if (taken == RowsFile::Taken::opened && o.resume && rows.holds_line()) {
    const std::string file = path_text(out.rows);
    SweepName there;
    if (!read_name(out.name, there)) {
      say("--resume: " + file + " has no " + digest_name + " beside it to say which sweep "
          "wrote it; use another --csv directory, or --force to start over");
      return Exit::refused;
    }
    // Asked before the general mismatch, so that rows which differ only in the library get a
    // message that names both libraries.
    if (there.sweep == p.name.sweep && !there.same_library(p.name)) {
      say("--resume: the rows in " + file + " were computed with another library (" +
          there.library + "; this run loads " + p.name.library + "); give that --library, "
          "use another --csv directory, or --force to start over");
      return Exit::refused;
    }
    if (there.sweep != p.name.sweep) {
      say("--resume: " + file + " belongs to another sweep (" + there.sweep + "; this is " +
          p.name.sweep + "): the base case, --vary, --sample, --seed, --at or --shard "
          "differ; use another --csv directory, or --force to start over");
      return Exit::refused;
    }
    // The rows are read against the design, the times and the slice. Any error refuses the whole
    // file, so no new row is added behind one that could not be matched.
    if (!rows.read(p.design, p.at, p.todo, held, error)) {
      say("--resume: " + error + "; mend the file, or --force to start over");
      return Exit::refused;
    }
  }
  // The count has to be taken before the move on the next line, which leaves held.done unusable.
  before = held.done.size();
  done = std::move(held.done);
  // A header that was read means the file continues as it is. In the other cases, a new file,
  // --force or nothing to resume, the steps below start it over.
  if (held.header)
    return Exit::done;
  // A new sweep: the rows emptied first, then its name, then the header,
  // so that rows never stand beside another sweep's name.
  const process::InterruptsHeld hold;
  // The || stops at the first failure, so the name is not written unless the old rows are gone.
  if (!rows.empty(error) || !write_name(out.name, p.name, error)) {
    say(error);
    return Exit::failed;
  }
  if (!rows.add(p.header)) {
    say(rows.error());
    // Only a rows file that this run created has its digest removed again; a file that was there
    // before keeps it.
    if (taken == RowsFile::Taken::created) { // nothing of this run is left
      std::error_code ec;
      fs::remove(out.name, ec);
    }
    return Exit::failed;
  }
  return Exit::done;
}

// Rounds the time left to the unit a reader can use: 99 s stays "99 s", 250 s becomes "4 min" and
// 9000 s becomes "2.5 h".
std::string duration(double s) {
  char buf[32];
  if (s < 100)
    std::snprintf(buf, sizeof buf, "%.0f s", s);
  else if (s < 6000)
    std::snprintf(buf, sizeof buf, "%.0f min", s / 60);
  else
    std::snprintf(buf, sizeof buf, "%.1f h", s / 3600);
  return buf;
}

// What a run did, counted by the cases' threads and read by the progress
// line.
struct Tally {
  std::atomic<std::size_t> finished{0}, ok{0}, stopped{0}, failed{0};
  // By reactor::BestTime::Outcome.
  std::array<std::atomic<std::size_t>, 4> best{};
  // These three are plain, unlike the counters above: threads is set before the cases start, and
  // the other two after study::run has returned.
  unsigned threads = 1;
  double seconds = 0;
  bool interrupted = false;
};

// Runs the cases todo on threads, each row added as its case finishes,
// with a progress line on a terminal; the first Ctrl-C, or a failed
// write, stops taking new cases.
void run_cases(const Plan &p, const study::Cases &todo, std::size_t before,
               const loader::Exports &e, RowsFile &rows, Tally &t) {
  const std::size_t total = p.todo.size();
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  bool seen = false; // the first interrupt, said once
  const process::InterruptsCounted interrupts;
  ProgressLine line(stderr, process::stderr_is_terminal(), std::chrono::milliseconds(200),
                    std::chrono::milliseconds(200), start);
  // The rate counts this run's cases only. With 1000 in the slice, 400 done before and 100
  // finished in 50 s, it shows 500 of 1000 at 2 cases/s and, for the 500 left, 250 s as "4 min".
  // Until the first case finishes, the rate is 0 and the time left is "?".
  const auto progress = [&] {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rate = s > 0 ? static_cast<double>(t.finished.load()) / s : 0;
    const std::size_t left = total - before - t.finished;
    const std::string per_s = format::general(rate, 3);
    line.show("  " + std::to_string(before + t.finished.load()) + " of " + std::to_string(total) +
              " cases, " + std::to_string(t.stopped + t.failed) + " failed, " + per_s +
              " cases/s, " + (rate > 0 ? duration(static_cast<double>(left) / rate) : "?") +
              " left" + (stop.load() ? " (stopping: Ctrl-C again ends at once)" : ""));
  };
  // The first callback receives each finished case, the second looks for an interrupt and
  // refreshes the line. Both end the run only by setting stop, so cases under way still finish and
  // get their rows.
  study::run(
      p.base, p.design, todo, e, t.threads, stop,
      [&](study::Outcome &&out) {
        if (!rows.add(row_line(p.design, p.at, out)))
          stop = true; // the row is not in the file: the case is not counted
        else {
          // Counted only after the row has been added, so the summary and the number of cases left
          // agree with what --resume will find in the file.
          ++t.finished;
          // The conditional picks the counter itself and not a copy, so the increment lands in the
          // Tally.
          ++(out.status == study::Status::ok        ? t.ok
             : out.status == study::Status::stopped ? t.stopped
                                                    : t.failed);
          // The outcome's value is the index, which ties the array's length of 4 to that enum;
          // summarise reads it back in the same way.
          ++t.best[static_cast<std::size_t>(out.result.best.outcome)];
        }
      },
      [&] {
        // seen makes this a single message, though the callback keeps running and the interrupt
        // stays set while the last cases finish.
        if (process::InterruptsCounted::interrupted() && !seen) {
          seen = true;
          stop = true;
          // The progress line is cleared first, or the message would land on the end of it.
          line.clear();
          say(process::stopping_text);
        }
        if (line.due())
          progress();
      },
      std::chrono::milliseconds(50));
  line.clear();
  t.interrupted = process::InterruptsCounted::interrupted();
  // Measured after study::run has returned, so the time includes the cases that were still
  // finishing after a stop.
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The summary line and what went wrong; whether the run did all it was
// asked.
bool summarise(const Plan &p, const Outputs &out, std::size_t todo,
               std::size_t before, RowsFile &rows, const Tally &t) {
  // finish comes before anything is printed, because its result decides between the wrote line and
  // the error, and whether the run counts as good.
  const bool written = rows.finish();
  const std::size_t finished = t.finished;
  using O = reactor::BestTime::Outcome;
  const auto best = [&](O o) { return t.best[static_cast<std::size_t>(o)].load(); };
  std::string more = before ? ", " + std::to_string(before) + " were done before" : "";
  // Cases where no best time was sought are not part of this sum, so a sweep without a cycle
  // prints nothing about it.
  if (best(O::found) + best(O::still_rising) + best(O::never_positive) > 0)
    more += "; best time on stream: " + std::to_string(best(O::found)) + " found, " +
            std::to_string(best(O::still_rising)) + " still rising, " +
            std::to_string(best(O::never_positive)) + " never positive";
  std::printf("%zu of %zu cases ran in %.3g s on %u thread%s (%.3g cases/s): %zu ok, %zu "
              "stopped, %zu failed%s\n",
              finished, todo, t.seconds, t.threads, t.threads == 1 ? "" : "s",
              t.seconds > 0 ? static_cast<double>(finished) / t.seconds : 0.0, t.ok.load(),
              t.stopped.load(), t.failed.load(), more.c_str());
  bool good = written && t.stopped == 0 && t.failed == 0;
  if (!written)
    say(rows.error() + "; --resume runs the rest");
  else
    std::printf("wrote %s\n", path_text(out.rows).c_str());
  if (t.interrupted) {
    // Of a slice of 100 with 40 done before and 25 finished now, 35 were not run.
    say("interrupted: " + std::to_string(p.todo.size() - before - finished) +
        " cases were not run; --resume runs them");
    good = false;
  }
  // Stopped and failed cases have rows as well, so --resume counts them as done; the reason is in
  // their status column.
  if (t.stopped + t.failed > 0)
    say(std::to_string(t.stopped) + " cases stopped short and " + std::to_string(t.failed) +
        " failed: their rows say why");
  return good;
}

// The picture of the rows, if asked for and the sweep was not interrupted.
bool draw(const SweepCommand &o, const Plan &p, const Outputs &out) {
  // Returning false makes the exit code a failure, although the rows are complete and the message
  // says where they are.
  if (p.design.fields.size() > 2) {
    say("--plot " + *o.plot_file + ": a picture shows one or two varied fields, and this "
        "sweep varies " + std::to_string(p.design.fields.size()) + "; the rows are in " +
        path_text(out.rows));
    return false;
  }
  std::string note, error;
  const CsvFields fields = [](const std::string &line) { return csv_fields(line); };
  // The picture is made from the file and not from memory, so rows kept by --resume are in it
  // alongside those of this run.
  if (!plot_sweep(*o.plot_file, out.rows, fields, p, p.plot_figures, note, error)) {
    say(error);
    return false;
  }
  // A note is something to tell about a picture that was drawn; it does not change the result.
  if (!note.empty())
    say(note);
  std::printf("wrote %s\n", o.plot_file->c_str());
  return true;
}

} // namespace

void add_sweep_command(CLI::App &app, SweepCommand &cmd, const std::string &library) {
  CLI::App *s = app.add_subcommand("sweep", sweep_summary);
  cmd.app = s;
  // The keys of the case file; the fields inside inlet.T's value (a held
  // conversion's ends, a course's points) are said after them.
  const auto key = [](const reactor::Field &f) { return f.key.find('.') == std::string_view::npos; };
  // The dot is looked for in key, while the list prints name, which may have a dot of its own, as
  // solver.cells does.
  const std::string fields =
      text::joined(reactor::fields() | std::views::filter(key), ", ", &reactor::Field::name);
  const auto about = [](const reactor::EndFigure &f) {
    return std::string(f.name) + " (" + std::string(f.about) + ")";
  };
  const std::string end = text::joined(reactor::end_figures, ", ", about);
  // Taken from the column list that outlet.csv uses, so a column added there with row_figure
  // appears in this help without an edit.
  const std::string outlet =
      text::joined(columns | std::views::filter(reactor::row_figure), ", ", &Column::csv);
  // The field, outlet and end lists are put together at run time, but the prose around them is
  // fixed: the exit codes, the status words and the --resume rules have to be changed here when
  // the code below changes.
  s->footer(
      "FIELD is a numeric case field as named in the TOML file: " + fields +
      ".  Within inlet.T: a course's point at t h is inlet.T@t, a held conversion's ends "
      "inlet.T.start and inlet.T.max.  VALUES is A:B:N (N values from A to B, both included, evenly spaced), A:B:N:log "
      "(evenly in the logarithm) or a list v1,v2,...; several --vary make the full grid, the "
      "last varying fastest.  A whole-number field (solver.cells) takes whole values only; "
      "in a Latin hypercube its point is rounded to the nearest whole number, halves up.  "
      "Every case is checked before the first runs.\n"
      "DIR/sweep.csv has one row per case, written whole as the case finishes (rows may come "
      "out of order; the column case, from 1, says which).  Its columns: case; the varied "
      "fields; status (ok, stopped: <reason> where the bed reached a limit of the model, "
      "failed: <reason>); the outlet figures of outlet.csv at each --at time (" + outlet +
      "; a time the case lacks is added to its output times; with several times each name "
      "carries its time, yield@0.1h; empty where not computed); " +
      std::string(study::best_time_column) + ", how the search for the best time on stream "
      "ended (found; still rising, the production over a cycle still rises at the last time; "
      "never positive; empty without a cycle); t_best_h and best_production_kmol_per_h, the "
      "best time on stream and the production there (empty unless found); the cycle's end "
      "(empty without a cycle): " + end + "; calls, the export calls; wall_s, the case's wall "
      "time in s.  DIR/sweep.digest names the sweep the rows belong to and the "
      "library that computed them (a SHA-256 of its file).  An existing sweep.csv is refused "
      "unless --resume (run the missing cases of the same sweep, with the same library; "
      "every row there is checked first) or --force (start over) is given.  While a sweep "
      "runs the directory is its own: a second sweep into it is refused.  Each row goes out "
      "in one write: a write that fails (a full disk) is cut back to the last whole row, and "
      "a row cut short by a kill is dropped by --resume.  Ctrl-C stops taking new cases and "
      "lets those under way finish; a second Ctrl-C ends the program at once, as an "
      "interrupt ends any (a shell shows 130).\n"
      "--library PATH chooses the library (default: " + library + ").\n"
      "Exit codes: 0 every case ran to its last time; 1 a case failed or stopped short, the "
      "sweep was interrupted, or loading the library, a write or the plot failed; 2 the "
      "command line, the case or an output path was refused, the rows there do not belong "
      "to this sweep, or another sweep is writing into DIR.");
  s->add_option("--case", cmd.case_file, "TOML base case file (default: the embedded case)");
  // take_all keeps each value of a repeated option; the same holds for --vary, where the order
  // given is also the order of the grid.
  s->add_option("--set", cmd.set, "FIELD=VALUE: a field of the base case changed (repeatable)")
      ->take_all();
  s->add_option("--vary", cmd.vary, "FIELD=VALUES: a field and its values (repeatable)")
      ->take_all();
  s->add_option("--sample", cmd.sample,
                "lhs:N: instead of the grid, N points of a Latin hypercube over the --vary "
                "ranges (their N unused)");
  s->add_option("--seed", cmd.seed, "seed of --sample (default 1): the same design anywhere");
  s->add_option("--csv", cmd.csv_dir, "write sweep.csv and sweep.digest into this directory")
      ->required();
  s->add_option("--at", cmd.at,
                "T1,T2,...: the times on stream (h) whose outlet figures each row carries "
                "(default: the case's last output time)");
  s->add_option("-j,--jobs", cmd.jobs, "cases run at once (default: the cores this process may run on)")
      ->check(CLI::Range(1u, reactor::max_threads));
  s->add_option("--shard", cmd.shard,
                "K/N: run only the K-th of N fixed slices of the case list (every N-th case "
                "from the K-th), for N machines whose rows together are the whole sweep");
  s->add_flag("--resume", cmd.resume,
              "run only the cases missing from an existing sweep.csv of the same sweep");
  s->add_flag("--force", cmd.force, "replace an existing sweep.csv");
  s->add_option("--plot", cmd.plot_file,
                "draw the rows into this PNG: one varied field as lines, two as a map with "
                "contours");
  s->add_option("--plot-figures", cmd.plot_figures,
                "the figures drawn, CSV names (default: conversion,yield,selectivity for one "
                "field, yield for a map; for cases with a cycle, "
                "cycle_production_kmol_per_h,t_end_h for one field, cycle_production_kmol_per_h "
                "for a map)");
}

// The order of the steps is what keeps an existing directory intact: the options and paths are
// refused before the library is loaded, and the rows file is touched only once the library is
// loaded and named.
int run_sweep_command(const std::string &library, const SweepCommand &o) {
  process::ignore_write_signals();
  Plan p;
  MadeDirs made;
  Outputs out;
  // On any return from here until made.keep is set, the directories made for this run are taken
  // away again.
  if (!make_plan(o, p) || !outputs_ok(o, made, out))
    return code(Exit::refused);

  loader::Library lib;
  loader::Exports e;
  {
    // The block ends the loading marker before the solving marker further down begins.
    const process::SolveUnderWay loading(library, "while loading");
    if (!exports_or_say(lib, library, e) || !name_library(library, e, p.name))
      return code(Exit::failed);
  }

  RowsFile rows;
  CaseSet done(0);
  std::size_t before = 0;
  // take_rows has already said why, so its code is passed on without another message.
  if (const Exit end = take_rows(o, p, out, rows, done, before); end != Exit::done)
    return code(end);
  // The rows file now stands in the directory, so the directories stay, whatever happens to the
  // cases.
  made.keep = true;

  // The slice's cases the rows lack, taken one by one as the threads ask.
  const study::Cases todo(p.todo, [&done](std::size_t i) { return done.has(i); });
  // This is 0 when --resume finds a complete slice; the inner max then still gives one thread, and
  // the summary reports 0 cases run.
  const std::size_t left = p.todo.size() - before;
  Tally t;
  t.threads = static_cast<unsigned>(std::min<std::size_t>(
      o.jobs ? *o.jobs : reactor::usable_cores(), std::max<std::size_t>(1, left)));
  {
    const process::SolveUnderWay solving(library);
    run_cases(p, todo, before, e, rows, t);
  }
  bool good = summarise(p, out, left, before, rows, t);
  // An interrupted sweep gets no picture, but one with failed cases does. draw stands before the
  // && so that it runs even when good is already false.
  if (o.plot_file && !t.interrupted)
    good = draw(o, p, out) && good;
  // The output is checked first, so that a report that could not be written is noticed even when
  // the sweep itself has failed.
  return code(stdout_written("the report") && good ? Exit::done : Exit::failed);
}

} // namespace morvel::host
