/*
 * Implements the sweep subcommand: one reactor case run many times over varied fields, each
 * outcome appended as a row of sweep.csv. add_sweep_command binds the options; run_sweep_command
 * turns them into a Plan, checks the output paths, and when resuming reads the finished rows back
 * to leave only the missing cases. It then writes the digest and header and hands the cases to
 * study::run, whose callbacks append rows, count outcomes and set the shared stop flag on an
 * interrupt or a write error. The report and the picture follow once the file is closed.
 */
#include "host/sweep_command.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>

#include "host/columns.hpp"
#include "host/format.hpp"
#include "host/paths.hpp"
#include "host/plot.hpp"
#include "host/process.hpp"
#include "host/progress.hpp"
#include "host/reactor_command.hpp"
#include "host/report.hpp"
#include "host/say.hpp"
#include "loader/exports.hpp"
#include "reactor/cores.hpp"
#include "reactor/study.hpp"
#include "text/decimal.hpp"
#include "text/numbers.hpp"
#include "text/split.hpp"

namespace morvel::host {

namespace fs = std::filesystem;
namespace study = reactor::study;
using reactor::Case;

namespace {

constexpr const char *rows_name = "sweep.csv";
// Beside the rows: which sweep they belong to, for --resume.  A line of its
// own file rather than a comment in the CSV, which not every reader skips.
constexpr const char *digest_name = "sweep.digest";

using text::parse_number;
using text::shortest;
using text::split;

// A CSV field: quoted where it holds a comma, a quote or a line break (a
// line break becomes a space: one row is one line).
std::string csv_text(std::string s) {
  // read_done cuts the file at newlines before it looks at quotes, so a break kept inside a field
  // would be taken for the end of a row.
  std::replace(s.begin(), s.end(), '\n', ' ');
  std::replace(s.begin(), s.end(), '\r', ' ');
  if (s.find_first_of(",\"") == std::string::npos)
    return s;
  std::string q = "\"";
  // An inner quote is doubled: a "b", c is stored as "a ""b"", c".
  for (char ch : s) {
    q.push_back(ch);
    if (ch == '"')
      q.push_back('"');
  }
  return q + "\"";
}

// The fields of one CSV line as csv_text writes them.
std::vector<std::string> csv_fields(const std::string &line) {
  // Starts with one field, so that an empty line still yields one empty field and read_done may
  // use f[0] without a test; each comma outside quotes opens another, and a,,b gives three.
  std::vector<std::string> out(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char ch = line[i];
    if (quoted) {
      // Inside quotes a doubled quote stands for one, and the extra step of i skips its twin; a
      // lone one closes the field. The line "x,""y""",2 gives the fields x,"y" and 2.
      if (ch == '"' && i + 1 < line.size() && line[i + 1] == '"')
        out.back().push_back(line[++i]);
      else if (ch == '"')
        quoted = false;
      else
        out.back().push_back(ch);
    } else if (ch == '"') {
      quoted = true;
    } else if (ch == ',') {
      out.emplace_back();
    } else {
      out.back().push_back(ch);
    }
  }
  return out;
}

std::FILE *open_file(const fs::path &p, const char *mode) {
#if defined(_WIN32)
  std::wstring m(mode, mode + std::strlen(mode));
  return _wfopen(p.c_str(), m.c_str());
#else
  return std::fopen(p.c_str(), mode);
#endif
}

// read_done compares this line byte for byte with the file's first line, so a change to the column
// names or their order makes earlier files unfit for --resume.
std::string header_line(const study::Design &d, const std::vector<double> &at) {
  std::string h;
  for (const std::string &name : study::column_names(d, at))
    h.append(h.empty() ? "" : ",").append(name);
  return h;
}

// The order has to match study::column_names: number, varied values, status, figures. The number
// is the 0-based index plus one, which read_done undoes, and it identifies the case because rows
// arrive in the order cases finish.
std::string row_line(const study::Design &d, const std::vector<double> &at,
                     const study::Outcome &o) {
  std::string row = std::to_string(o.index + 1);
  for (double v : d.point(o.index))
    row.append(1, ',').append(format::csv(v));
  switch (o.status) {
  case study::Status::ok:
    row += ",ok";
    break;
  case study::Status::stopped:
    row.append(1, ',').append(csv_text("stopped: " + o.reason));
    break;
  case study::Status::failed:
    row.append(1, ',').append(csv_text("failed: " + o.reason));
    break;
  }
  for (double v : study::figures_of(o.result, at))
    row.append(1, ',').append(format::csv(v));
  return row;
}

// What names this sweep: the rows' header (the fields, the times, the
// columns), the base case as TOML and every case's values.
std::string sweep_digest(const std::string &header, const Case &base, const study::Design &d) {
  return study::digest(header + "\n" + reactor::case_toml(base) + "\n", d);
}

// Replaces path by text through a file beside it: whole or not at all.
bool write_whole(const fs::path &path, const std::string &text, std::string &error) {
  // The temporary file lies in the same directory so that the rename stays on one file system;
  // sweep.digest is prepared as .sweep.digest.new.
  const fs::path tmp = path.parent_path() / ("." + path.filename().string() + ".new");
  std::FILE *f = open_file(tmp, "wb");
  bool ok = f && std::fputs(text.c_str(), f) >= 0 && std::fflush(f) == 0;
  // errno is taken before fclose, which may overwrite it.
  const std::string why = ok ? "" : std::strerror(errno);
  if (f && std::fclose(f) != 0)
    ok = false;
  std::error_code ec;
  if (ok)
    fs::rename(tmp, path, ec);
  if (!ok || ec) {
    fs::remove(tmp, ec);
    error = "cannot write " + path.string() + ": " + (why.empty() ? ec.message() : why);
    return false;
  }
  return true;
}

// The host's words for a study's refusal: the option and its text as the
// command line gave them.
std::string refusal_text(const study::Refusal &r) {
  using Item = study::Refusal::Item;
  switch (r.item) {
  case Item::request:
    return "sweep: " + r.why;
  case Item::design_case:
    return "case " + std::to_string(r.index + 1) + " (" + r.text + "): " + r.why;
  default:
    break;
  }
  const char *option = r.item == Item::vary     ? "--vary"
                       : r.item == Item::sample ? "--sample"
                       : r.item == Item::seed   ? "--seed"
                       : r.item == Item::at     ? "--at"
                                                : "--shard";
  return option + (r.text.empty() ? std::string() : " " + r.text) + ": " + r.why;
}

struct Plan : study::Study {
  Case base;
  std::size_t shard_k = 1, shard_n = 1;
  study::Slice todo;
  std::string header, id; // the digest file's line
  std::vector<std::string> plot_figures;
};

// Reads the command line into a plan; says what is refused.
bool make_plan(const SweepCommand &o, Plan &p) {
  if (!o.case_file.empty() && !load_case_file(o.case_file, p.base))
    return false;
  std::string error;
  if (!reactor::check_case(p.base, error)) {
    say(o.case_file.empty() ? error : o.case_file + ": " + error);
    return false;
  }
  // The has_ flags keep an option given with empty text apart from one not given, since value_or
  // turns both into an empty string.
  study::Request request{.vary = o.vary,
                         .sample = o.sample.value_or(""),
                         .seed = o.seed.value_or(""),
                         .at = o.at.value_or(""),
                         .has_sample = o.sample.has_value(),
                         .has_seed = o.seed.has_value(),
                         .has_at = o.at.has_value()};
  study::Refusal refusal;
  if (!study::prepare(request, p.base, p, refusal)) {
    say(refusal_text(refusal));
    return false;
  }

  if (o.shard && !study::parse_shard(*o.shard, p.shard_k, p.shard_n, refusal)) {
    say(refusal_text(refusal));
    return false;
  }
  p.todo = study::shard(p.design.count, p.shard_k, p.shard_n);
  p.header = header_line(p.design, p.at);
  // read_done accepts a file only if this whole line matches, so the same cases cut into other
  // shards count as another sweep. It must stay a single line, because only the first line is read
  // back.
  p.id = "morvel-host sweep " + sweep_digest(p.header, p.base, p.design) + " shard " +
         std::to_string(p.shard_k) + "/" + std::to_string(p.shard_n) + " of " +
         std::to_string(p.design.count) + " cases";

  if (o.plot_file) {
    const std::size_t k = p.design.fields.size();
    if (!sweep_figures(o.plot_figures, p, p.base, p.plot_figures, error)) {
      say(error);
      return false;
    }
    // Only a warning here: the sweep goes ahead, and run_sweep_command later ends with the failure
    // code because the picture is missing.
    if (k > 2)
      say("--plot " + *o.plot_file + ": a picture shows one or two varied fields, and this "
          "sweep varies " + std::to_string(k) + "; the rows are written, with no picture");
  } else if (o.plot_figures) {
    say("--plot-figures " + *o.plot_figures + ": give --plot FILE.png to draw them");
    return false;
  }
  return true;
}

// The rows already in sweep.csv, by case index (0-based); a last line cut
// short by a killed run is dropped from the file.  Says what is refused.
bool read_done(const fs::path &rows, const fs::path &idfile, const Plan &p,
               std::set<std::size_t> &done) {
  std::ifstream id(idfile, std::ios::binary);
  std::string line;
  if (!id || !std::getline(id, line)) {
    say("--resume: " + rows.string() + " has no " + idfile.filename().string() +
        " beside it to say which sweep wrote it; use another --csv directory, or --force "
        "to start over");
    return false;
  }
  // Case numbers mean nothing outside their own design: without this test, row 3 of another sweep
  // would pass for case 3 of this one and that case would never run.
  if (line != p.id) {
    say("--resume: " + rows.string() + " belongs to another sweep (" + line + "; this is " +
        p.id + "): the base case, --vary, --sample, --seed, --at or --shard differ; use "
        "another --csv directory, or --force to start over");
    return false;
  }
  std::ifstream in(rows, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) {
    say("--resume: cannot read " + rows.string());
    return false;
  }
  // One past the last newline, or 0 if there is none. For a header, a row 1 and a torn 2,0. the
  // limit falls after row 1, so case 2 is not counted and runs again.
  const std::size_t whole = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
  std::set<std::size_t> mine(p.todo.begin(), p.todo.end());
  std::size_t from = 0;
  bool first = true;
  while (from < whole) {
    const std::size_t end = text.find('\n', from);
    line = text.substr(from, end - from);
    from = end + 1;
    if (first) {
      first = false;
      if (line != p.header) {
        say("--resume: " + rows.string() + " has another header than this sweep's rows");
        return false;
      }
      continue;
    }
    const std::vector<std::string> f = csv_fields(line);
    std::size_t i = 0;
    // The whole field must be a number from 1 that belongs to this shard and has not been seen.
    // Testing i == 0 first keeps i - 1 from wrapping. The status is not looked at: a stopped or
    // failed row counts as done and is not run again.
    const auto r = std::from_chars(f[0].data(), f[0].data() + f[0].size(), i);
    if (r.ec != std::errc() || r.ptr != f[0].data() + f[0].size() || i == 0 ||
        !mine.count(i - 1) || done.count(i - 1)) {
      say("--resume: " + rows.string() + ": the row '" + line.substr(0, 60) +
          "' is not one of this sweep's missing cases");
      return false;
    }
    done.insert(i - 1);
  }
  if (first) // not even a whole header: start over
    return true;
  // Reached only after each whole row was accepted, so a refused file is left as it was. The tail
  // has to go because new rows are appended, and the first would otherwise continue the torn one.
  if (whole < text.size()) {
    std::error_code ec;
    fs::resize_file(rows, whole, ec);
    if (ec) {
      say("--resume: cannot cut the unfinished last row of " + rows.string() + ": " +
          ec.message());
      return false;
    }
  }
  return true;
}

// Rough time left for the progress line: 90 gives 90 s, 600 gives 10 min, 7200 gives 2.0 h.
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

} // namespace

// CLI11 keeps references to the members of cmd and fills them while parsing, so cmd must outlive
// app's parse.
void add_sweep_command(CLI::App &app, SweepCommand &cmd, const std::string &library) {
  CLI::App *s = app.add_subcommand("sweep", sweep_summary);
  cmd.app = s;
  std::string fields;
  for (const reactor::Field &f : reactor::fields())
    fields += (fields.empty() ? "" : ", ") + f.name();
  s->footer(
      "FIELD is a numeric case field as named in the TOML file: " + fields +
      ".  VALUES is A:B:N (N values from A to B, both included, evenly spaced), A:B:N:log "
      "(evenly in the logarithm) or a list v1,v2,...; several --vary make the full grid, the "
      "last varying fastest.  A whole-number field (solver.cells) takes whole values only; "
      "in a Latin hypercube its point is rounded to the nearest whole number, halves up.  "
      "Every case is checked before the first runs.\n"
      "DIR/sweep.csv has one row per case, written whole as the case finishes (rows may come "
      "out of order; the column case, from 1, says which): the varied values, the status "
      "(ok, stopped: <reason> where the bed reached a limit of the model, failed: <reason>), "
      "the outlet figures of outlet.csv at each --at time (a time the case lacks is added to "
      "its output times; with several times each name carries its time, yield@0.1h; empty "
      "where not computed), the export calls and the case's wall time in s.  "
      "DIR/sweep.digest names the sweep the rows belong to.  An existing sweep.csv is "
      "refused unless --resume (run the missing cases of the same sweep) or --force (start "
      "over) is given.  Ctrl-C stops taking new cases and lets those under way finish; a "
      "second Ctrl-C ends at once.  The rows are valid CSV at every moment.\n"
      "--library PATH chooses the library (default: " + library + ").\n"
      "Exit codes: 0 every case ran to its last time; 1 a case failed or stopped short, the "
      "sweep was interrupted, or loading the library, a write or the plot failed; 2 the "
      "command line, the case or an output path was refused.");
  s->add_option("--case", cmd.case_file, "TOML base case file (default: the embedded case)")
      ->check(CLI::ExistingFile);
  s->add_option("--vary", cmd.vary, "FIELD=VALUES: a field and its values (repeatable)")
      ->take_all();
  s->add_option("--sample", cmd.sample,
                "lhs:N: instead of the grid, N points of a Latin hypercube over the --vary "
                "ranges (their N unused)");
  s->add_option("--seed", cmd.seed, "seed of --sample (default 1): the same design anywhere");
  // Required, so run_sweep_command may dereference csv_dir without a test.
  s->add_option("--csv", cmd.csv_dir, "write sweep.csv and sweep.digest into this directory")
      ->required();
  s->add_option("--at", cmd.at,
                "T1,T2,...: the times on stream (h) whose outlet figures each row carries "
                "(default: the case's last output time)");
  s->add_option("-j,--jobs", cmd.jobs, "cases run at once (default: the cores this process may run on)")
      ->check(CLI::Range(1u, 4096u));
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
                "field, yield for a map)");
}

// Refusals of the command line, the case and the output paths all come before the library is
// loaded and give code 2; failures after that give 1.
int run_sweep_command(const std::string &library, const SweepCommand &o) {
  process::ignore_write_signals();
  if (o.resume && o.force) {
    say("--resume and --force: keep the rows or replace them, not both");
    return code(Exit::refused);
  }
  Plan p;
  if (!make_plan(o, p))
    return code(Exit::refused);

  // The directory, checked before the first case as the reactor's is.
  const std::string dir = *o.csv_dir;
  if (dir.empty()) {
    say("--csv: the directory name is empty");
    return code(Exit::refused);
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) {
    say("--csv " + dir + ": cannot create the directory" + (ec ? ": " + ec.message() : ""));
    return code(Exit::refused);
  }
  std::string why;
  if (!writable_dir(dir, why)) {
    say("--csv " + dir + ": cannot write files there: " + why);
    return code(Exit::refused);
  }
  const fs::path rows = fs::path(dir) / rows_name, idfile = fs::path(dir) / digest_name;
  for (const fs::path &f : {rows, idfile}) {
    why = replace_refusal(f);
    if (!why.empty()) {
      say("--csv " + dir + ": " + f.string() + ": " + why);
      return code(Exit::refused);
    }
  }
  if (o.plot_file && !plot_target_ok(*o.plot_file, why)) {
    say(why);
    return code(Exit::refused);
  }
  const bool exists = fs::exists(rows, ec);
  if (exists && !o.resume && !o.force) {
    say("--csv " + dir + ": " + rows.string() +
        " exists; --resume runs the cases it lacks, --force replaces it");
    return code(Exit::refused);
  }
  std::set<std::size_t> done;
  if (exists && o.resume && !read_done(rows, idfile, p, done))
    return code(Exit::refused);
  // A fresh start writes digest and header and truncates the rows; otherwise rows are appended. An
  // existing but empty file also counts as fresh, since it has no header yet.
  const bool fresh = !exists || !o.resume || fs::file_size(rows, ec) == 0;
  std::vector<std::size_t> todo;
  for (std::size_t i : p.todo)
    if (!done.count(i))
      todo.push_back(i);

  // Loaded before a file is replaced: with --force, a library that fails to open leaves the
  // earlier rows in place.
  loader::Library lib;
  loader::Exports e;
  if (!exports_or_say(lib, library, e))
    return code(Exit::failed);

  // The digest first, then the header: rows never stand without their name.
  std::string error;
  if (fresh && !write_whole(idfile, p.id + "\n", error)) {
    say(error);
    return code(Exit::failed);
  }
  std::FILE *f = open_file(rows, fresh ? "wb" : "ab");
  if (!f) {
    say("cannot write " + rows.string() + ": " + std::strerror(errno));
    return code(Exit::failed);
  }
  // A row goes out in one write: the buffer holds any row, and is empty
  // before each.
  static char buffer[1 << 16];
  // setvbuf must come before any other use of the stream, and the buffer is static so that it
  // lasts until fclose.
  std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
  std::string write_error;
  // After the first failure nothing more is written, so no row can follow a torn one, and the
  // first error is the one reported.
  auto put = [&](const std::string &line) {
    if (!write_error.empty())
      return;
    // The flush hands the row to the system at once, so a case counted as finished has no row
    // waiting in this process's buffer.
    if (std::fputs((line + "\n").c_str(), f) < 0 || std::fflush(f) != 0)
      write_error = "cannot write " + rows.string() + ": " + std::strerror(errno);
  };
  if (fresh)
    put(p.header);

  const unsigned threads =
      o.jobs ? *o.jobs : reactor::usable_cores();
  const std::size_t total = p.todo.size(), before = done.size();
  // Counted by the cases' threads, read by the progress line.
  std::atomic<std::size_t> finished{0}, ok{0}, stopped{0}, failed{0};
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  const process::InterruptsCounted interrupts;

  ProgressLine line(stderr, process::stderr_is_terminal(), std::chrono::milliseconds(200),
                    std::chrono::milliseconds(200), start);
  auto progress = [&] {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The rate covers this run alone, without the rows found before. With 100 cases, 40 done
    // before and 20 finished in 10 s, the line shows 60 of 100, 2 cases/s and 20 s left; until a
    // case finishes the time is a question mark.
    const double rate = s > 0 ? static_cast<double>(finished.load()) / s : 0;
    const std::size_t left = total - before - finished;
    char per_s[32];
    std::snprintf(per_s, sizeof per_s, "%.3g", rate);
    line.show("  " + std::to_string(before + finished.load()) + " of " + std::to_string(total) +
              " cases, " + std::to_string(stopped + failed) + " failed, " + per_s +
              " cases/s, " + (rate > 0 ? duration(static_cast<double>(left) / rate) : "?") +
              " left" + (stop.load() ? " (stopping: Ctrl-C again ends at once)" : ""));
  };
  // The first callback takes each finished outcome, the second polls for Ctrl-C and redraws the
  // progress line. Neither ends a case: they only set stop, and the file is closed after
  // study::run has returned.
  study::run(
      p.base, p.design, todo, e, threads, stop,
      [&](study::Outcome &&out) {
        put(row_line(p.design, p.at, out));
        ++finished;
        // Exactly one of the three grows per case, so their sum matches finished.
        ++(out.status == study::Status::ok        ? ok
           : out.status == study::Status::stopped ? stopped
                                                  : failed);
        // put would drop later rows silently, so computing further cases would be wasted.
        if (!write_error.empty())
          stop = true;
      },
      [&] {
        if (process::InterruptsCounted::interrupted())
          stop = true;
        if (line.due())
          progress();
      },
      std::chrono::milliseconds(50));
  line.clear();
  const bool interrupted = process::InterruptsCounted::interrupted();
  const bool flushed = std::fflush(f) == 0 && !std::ferror(f);
  if (std::fclose(f) != 0 && write_error.empty())
    write_error = "cannot write " + rows.string() + ": " + std::strerror(errno);
  if (!flushed && write_error.empty())
    write_error = "cannot write " + rows.string();

  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The thread count shown is capped by the cases there were: 3 cases on 8 threads print 3, and an
  // empty list prints 1.
  std::printf("%zu of %zu cases ran in %.3g s on %u threads (%.3g cases/s): %zu ok, %zu "
              "stopped, %zu failed%s\n",
              finished.load(), todo.size(), secs, std::min<unsigned>(threads, std::max<std::size_t>(1, todo.size())),
              secs > 0 ? static_cast<double>(finished.load()) / secs : 0.0, ok.load(),
              stopped.load(), failed.load(),
              before ? (", " + std::to_string(before) + " were done before").c_str() : "");
  bool good = write_error.empty() && stopped == 0 && failed == 0;
  if (!write_error.empty())
    say(write_error + "; the rows written are whole, and --resume runs the rest");
  else
    std::printf("wrote %s\n", rows.string().c_str());
  if (interrupted) {
    say("interrupted: " + std::to_string(total - before - finished) +
        " cases were not run; --resume runs them");
    good = false;
  }
  if (stopped + failed > 0)
    say(std::to_string(stopped) + " cases stopped short and " + std::to_string(failed) +
        " failed: their rows say why");

  // plot_sweep is given the path of the rows, so the file must be closed first; after a resume it
  // holds the earlier runs' rows too. An interrupted sweep gets no picture, since rows are
  // missing.
  if (o.plot_file && !interrupted) {
    std::string plot_error;
    if (p.design.fields.size() > 2) {
      say("--plot " + *o.plot_file + ": a picture shows one or two varied fields, and this "
          "sweep varies " + std::to_string(p.design.fields.size()) +
          "; the rows are in " + rows.string());
      good = false;
    } else if (std::string note;
               plot_sweep(*o.plot_file, rows, csv_fields, p, p.plot_figures, note, plot_error)) {
      if (!note.empty())
        say(note);
      std::printf("wrote %s\n", o.plot_file->c_str());
    } else {
      say(plot_error);
      good = false;
    }
  }
  // Checked last, since printf only fills a buffer and a full disk or closed pipe may not show
  // until the flush.
  if (!stdout_written("the report"))
    good = false;
  return code(good ? Exit::done : Exit::failed);
}

} // namespace morvel::host
