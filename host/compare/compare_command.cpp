#include "host/compare/compare_command.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/system/atomic_file.hpp"
#include "host/call_routines.hpp"
#include "host/compare/compare_run.hpp"
#include "host/format.hpp"
#include "host/system/paths.hpp"
#include "host/system/process.hpp"
#include "host/progress.hpp"
#include "host/say.hpp"
#include "host/compare/ulp.hpp"
#include "text/numbers.hpp"

namespace morvel::host {

namespace {

// A whole number in decimal digits, nothing else, and at most max: CLI11
// would take "-1" as 2^64 - 1 and "010" as eight.
CLI::Validator whole_number(const std::string &what, std::uint64_t max = UINT64_MAX,
                            const std::string &max_why = "") {
  return CLI::Validator(
      [what, max, max_why](std::string &given) -> std::string {
        std::uint64_t v = 0;
        if (!text::read_seed(given, v))
          return "'" + given + "' is not " + what;
        if (v > max)
          return "'" + given + "' is more than " + std::to_string(max) + max_why;
        given = std::to_string(v);
        return {};
      },
      "", "");
}

// A number of seconds in decimal, above 0 and at most a day.
CLI::Validator seconds() {
  return CLI::Validator(
      [](std::string &text) -> std::string {
        double v = 0;
        const char *end = text.data() + text.size();
        const auto r = std::from_chars(text.data(), end, v, std::chars_format::fixed);
        if (text.empty() || r.ec != std::errc() || r.ptr != end || !(v > 0) || v > 86400)
          return "'" + text + "' is not a number of seconds above 0 and at most 86400";
        return {};
      },
      "", "");
}

// The most random states a run takes: with the fixed states, every count
// (states, calls) stays well within 64 bits.
constexpr std::uint64_t max_states = 1000000000000000000u;

bool reads_n(loader::Routine r) {
  return r == loader::avmolw || r == loader::genthm || r == loader::ghcapmcv ||
         r == loader::gvisc;
}

// The state as the options of `morvel-host call` for this routine: the
// inputs behind its KIN entries and the size it reads.
std::string call_options(const RoutineInfo &r, const State &s) {
  std::string out;
  bool shown[4] = {};
  for (int j = 0; j < r.n_inputs; ++j) {
    const Input q = r.inputs[j];
    if (shown[static_cast<int>(q)])
      continue;
    shown[static_cast<int>(q)] = true;
    switch (q) {
    case Input::T: out += " --T " + shortest(s.T); break;
    case Input::P: out += " --P " + shortest(s.P); break;
    case Input::c: out += " --c " + shortest(s.c); break;
    case Input::y:
      out += " --y " + shortest(s.y[0]) + "," + shortest(s.y[1]) + "," + shortest(s.y[2]) +
             "," + shortest(s.y[3]);
      break;
    }
  }
  if (reads_n(r.routine))
    out += " --n " + std::to_string(s.n);
  if (r.routine == loader::gisopp)
    out += " --m " + std::to_string(s.m);
  return out.substr(1);
}

std::string ulp_text(std::uint64_t u) {
  return u == nan_against_number ? "NaN" : std::to_string(u);
}

std::string relative_text(const OutputStats &o) {
  if (o.max_ulp == nan_against_number)
    return "NaN";
  return format::general(o.max_relative, 3);
}

// The share of states with the same bits, floored to six decimals so that
// a single difference never shows as 1.
std::string share_text(const OutputStats &o) {
  if (o.equal == o.states)
    return "1";
  const auto millionths = static_cast<std::uint64_t>(
      static_cast<long double>(o.equal) * 1000000 / static_cast<long double>(o.states));
  char text[32];
  std::snprintf(text, sizeof text, "0.%06llu", static_cast<unsigned long long>(millionths));
  return text;
}

// The differing states, a row each, in a file that a reader sees whole or
// not at all: written under a temporary name beside it while the run goes
// on, and renamed over it at the end.
class DifferenceFile {
public:
  // Checks name before the run, as every output path is: its directory
  // takes a new file, and a file already there may be replaced.  False,
  // with the refusal said, if not.
  static bool check(const std::string &name) {
    const std::filesystem::path target = native(name);
    const std::filesystem::path dir =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    std::string why;
    if (!writable_dir(dir, why)) {
      say("--csv " + name + ": cannot open the file: " + why);
      return false;
    }
    why = replace_refusal(target);
    if (!why.empty()) {
      say("--csv " + name + ": " + why);
      return false;
    }
    return true;
  }
  // Begins the file, once the workers run: none of them holds it open (a
  // Windows worker would inherit it, and its rename would be refused).
  void open(const std::string &name) {
    file_.emplace(native(name));
    file_->write("export,output,state,kind,T,P,y1,y2,y3,y4,c,n,m,ours,other,ulp,relative\n");
  }
  bool is_open() const { return file_.has_value(); }
  // A row of the chunk in hand; the chunk's rows go to the file when it is
  // done (end_chunk), so that the file holds every difference of the states
  // compared, and none of the chunk a stopped run left unfinished.
  bool row(const Difference &d) {
    const State &s = d.state;
    const RoutineInfo &r = routine_info[d.output.routine];
    // The zero-filler's row names the element that differs most.
    const std::string output =
        r.outputs[0].count == 0 ? std::string(r.outputs[0].name) + "(" +
                                      std::to_string(d.element) + ")"
                                : d.output.label;
    chunk_.append(std::string(r.name()) + "," + output + "," + std::to_string(d.index) + "," +
                 kind_name(d.kind) + "," + shortest(s.T) + "," + shortest(s.P) + "," +
                 shortest(s.y[0]) + "," + shortest(s.y[1]) + "," + shortest(s.y[2]) + "," +
                 shortest(s.y[3]) + "," + shortest(s.c) + "," + std::to_string(s.n) + "," +
                 std::to_string(s.m) + "," + shortest(d.ours) + "," + shortest(d.other) + "," +
                 (d.ulp == nan_against_number ? std::string("nan") : std::to_string(d.ulp)) +
                 "," + shortest(d.relative) + "\n");
    return true;
  }
  // A failed write is kept, and said when the file is committed.
  void end_chunk() {
    if (file_)
      file_->write(chunk_);
    chunk_.clear();
  }
  // Every row on disk and the file in place of any earlier one; says why
  // not if not, and the earlier file stays.
  bool commit() {
    std::string error;
    if (file_ && (!file_->finish(error) || !file_->commit(error))) {
      say(error);
      return false;
    }
    return true;
  }

private:
  std::optional<AtomicFile> file_;
  std::string chunk_;
};

void print_fault(const char *what, const std::string &whose, const RoutineInfo &r,
                 const FrameFault &f, std::uint64_t states) {
  if (f.states == 0)
    return;
  std::printf("%s %s %s on %llu of %llu states, first at %s on state %llu: %s\n",
              whose.c_str(), std::string(r.name()).c_str(), what,
              static_cast<unsigned long long>(f.states),
              static_cast<unsigned long long>(states), f.where.c_str(),
              static_cast<unsigned long long>(f.first_index), call_options(r, f.first).c_str());
}

} // namespace

void add_compare_command(CLI::App &app, CompareCommand &cmd, const std::string &library) {
  CLI::App *c = app.add_subcommand("compare", compare_summary);
  cmd.app = c;
  c->add_option("OTHER", cmd.other, "the other library's file, as --library takes it")
      ->required();
  c->add_option("--states", cmd.states, "random reactor states, besides the edge states (at most 10^18)")
      ->transform(whole_number("a whole number of states", max_states,
                               " states, more than a run can count"))
      ->type_name("N")
      ->capture_default_str();
  c->add_option("--seed", cmd.seed, "seed of the random states")
      ->transform(whole_number("a whole number"))
      ->type_name("S")
      ->capture_default_str();
  c->add_option("--tolerance", cmd.tolerance,
                "ulp by which an output may differ (0: bitwise)")
      ->transform(whole_number("a whole number of ulp"))
      ->type_name("ULPS")
      ->capture_default_str();
  c->add_option("--time-limit", cmd.time_limit,
                "seconds one call of an export (or loading a library) may take before it "
                "counts as hung")
      ->transform(seconds())
      ->type_name("SECONDS")
      ->capture_default_str();
  // Windows: how compare runs a library in a process of its own, this
  // program again; not for users.
  c->add_option("--worker", cmd.worker)->group("");
  c->add_flag("--hostile", cmd.hostile,
              "also NaN, infinities, signed zeros, subnormals, negative values and sizes; "
              "a library that crashes on them is named with the state");
  c->add_option("--csv", cmd.csv, "write every differing state of every output to FILE")
      ->type_name("FILE");
  c->footer(
      "--library PATH chooses our library (default: " + library +
      ").\n"
      "Random states: T " +
      shortest(T_low) + "-" + shortest(T_high) + " K, P " + shortest(P_low) + "-" +
      shortest(P_high) + " atm, any set of components present, c 0-" + shortest(c_high) +
      " kmol C/kg cat, n 4, m 0-" + std::to_string(random_m_high) +
      "; the edges: each component alone and absent at the corners of that range, n 0-" +
      std::to_string(n_high) + ", m 0-" + std::to_string(edge_m_high) +
      ".  Each library gets frames of its own, every quantity at shuffled 1-based "
      "positions between guard NaNs, the last of them just before an inaccessible page; an "
      "export that writes outside its outputs or changes its inputs is reported.  Each "
      "library runs in a process of its own: one that ends it, crashes it or does not "
      "return within --time-limit is named with the export and the state.\n"
      "A difference counts the doubles between two results (the two zeros are one ulp "
      "apart); any NaN equals any NaN, a NaN against a number is a difference beyond any "
      "tolerance.  The worst state is shown as options of `morvel-host call`.\n"
      "Exit codes: 0 every output of every export agrees within the tolerance; 1 one does "
      "not, an export is missing or misuses its frame, a library cannot be loaded, ends "
      "its process, crashes or hangs, or a write failed; 2 the command line or the --csv "
      "file was refused.");
}

namespace {

// A library's worker that stopped: in our words, on standard error.
void say_stopped(const std::string &path, const Stopped &s) {
  std::string text = "library '" + path + "' ";
  const std::string routine(routine_info[s.routine].name());
  switch (s.how) {
  case Stopped::ended: text += "ended its process with " + s.ending; break;
  case Stopped::crashed:
    text += "crashed with " + s.ending + (s.where.empty() ? "" : " at " + s.where + ",");
    break;
  case Stopped::hung:
    text += s.loading   ? "did not finish loading within " + s.ending
            : s.in_call ? "did not return from " + routine + " within " + s.ending
                        : "did not answer within " + s.ending;
    break;
  }
  if (s.loading) {
    if (s.how != Stopped::hung)
      text += " while loading";
  } else if (s.in_call) {
    if (s.how != Stopped::hung)
      text += " in " + routine;
    text += " on state " + std::to_string(s.index) + ": " +
            call_options(routine_info[s.routine], s.state);
  } else {
    text += " between calls of " + routine;
  }
  say(text);
}

// The names the command line gave, none of them empty; says which if not.
bool names_given(const std::string &library, const CompareCommand &cmd) {
  // An empty name would load the program itself on Linux.
  if (cmd.other.empty()) {
    say("compare: OTHER, the other library's file name, is empty");
    return false;
  }
  if (library.empty()) {
    say("--library: the file name is empty");
    return false;
  }
  if (cmd.csv && cmd.csv->empty()) {
    say("--csv: the file name is empty");
    return false;
  }
  return true;
}

// Both libraries, each loaded in a worker process of its own; says why
// not if not.  missing gets each library's exports the other has not.
bool load_both(const std::string (&path)[2], double limit, Libraries &libs,
               std::vector<std::string_view> (&missing)[2]) {
  libs.limit = limit;
  std::string error;
  int which = 0;
  Stopped stopped;
  const WorkerArgs args = [](const std::string &p, const std::string &pipes) {
    return std::vector<std::string>{"compare", "--worker", pipes, "--", p};
  };
  if (!open_libraries(path, libs, args, error, which, stopped)) {
    if (process::InterruptsCounted::interrupted())
      say("interrupted while loading the libraries");
    else if (error.empty())
      say_stopped(path[which], stopped);
    else
      say(error);
    return false;
  }
  for (int l = 0; l < 2; ++l)
    for (const RoutineInfo &r : routine_info)
      if (!libs.has[l][r.routine])
        missing[l].push_back(r.name());
  return true;
}

// What is compared, before the run.
void print_heading(const std::string (&path)[2], const Libraries &libs,
                   const StateSource &source, const CompareCommand &cmd) {
  std::printf("ours:  %s\nother: %s\n", path[0].c_str(), path[1].c_str());
  std::error_code ec;
  if (!libs.file[0].empty() && !libs.file[1].empty() &&
      std::filesystem::equivalent(native(libs.file[0]), native(libs.file[1]), ec))
    std::printf("note: the other is the library already loaded as ours, compared with "
                "itself\n");
  std::printf("states: %llu random (seed %llu), %llu at the edges",
              static_cast<unsigned long long>(cmd.states),
              static_cast<unsigned long long>(cmd.seed),
              static_cast<unsigned long long>(source.edges()));
  if (cmd.hostile)
    std::printf(", %llu hostile", static_cast<unsigned long long>(source.hostile()));
  std::printf("; tolerance %llu ulp\n", static_cast<unsigned long long>(cmd.tolerance));
  std::fflush(stdout);
}

// The run, its differences into csv if it is open, its progress on a
// terminal; the user's first interrupt ends it after the chunk in hand.
void compare_with_progress(Libraries &libs, StateSource &source, DifferenceFile &csv,
                           CompareResult &result) {
  ProgressLine line = ProgressLine::on_stderr(std::chrono::milliseconds(500),
                                              std::chrono::milliseconds(100));
  auto progress = [&line, &csv](std::uint64_t done, std::uint64_t total) {
    csv.end_chunk();
    if (line.due())
      line.show("  " + std::to_string(done) + " of " + std::to_string(total) + " states ");
    return !process::InterruptsCounted::interrupted();
  };
  auto difference = [&csv](const Difference &d) { return !csv.is_open() || csv.row(d); };
  compare_libraries(libs, source, result, difference, progress);
  line.clear();
}

// Whether the run compared every state the heading promised; says where
// it ended if not, and that csv (if written) holds the differences found
// up to there.
bool say_how_far(const std::string (&path)[2], const CompareResult &result,
                 const StateSource &source, const std::optional<std::string> &csv) {
  const std::string where = "after " + std::to_string(result.states) + " of " +
                            std::to_string(source.total()) + " states" +
                            (csv ? "; " + *csv + " holds the differences up to there"
                                 : std::string());
  if (process::InterruptsCounted::interrupted()) {
    say("interrupted: the comparison ends there, " + where);
    return false;
  }
  if (result.stopped_library >= 0) {
    say_stopped(path[result.stopped_library], result.stopped);
    say("the comparison ends there, " + where);
    return false;
  }
  if (result.states != source.total()) {
    say("compared " + std::to_string(result.states) + " states of the " +
        std::to_string(source.total()) + " promised");
    return false;
  }
  return true;
}

// The table of every compared output; returns those beyond the tolerance.
std::vector<const OutputStats *> print_table(const CompareResult &result,
                                             std::uint64_t tolerance) {
  std::size_t width[2] = {6, 6};
  for (const OutputStats &o : result.outputs) {
    width[0] = std::max(width[0], loader::export_names[o.routine].size());
    width[1] = std::max(width[1], o.label.size());
  }
  if (!result.outputs.empty())
    std::printf("\n%-*s  %-*s  %8s  %8s  %11s  %9s  %s\n", static_cast<int>(width[0]),
                "export", static_cast<int>(width[1]), "output", "states", "bitwise",
                "largest ulp", "relative", "worst state");
  std::vector<const OutputStats *> beyond;
  for (const OutputStats &o : result.outputs) {
    const RoutineInfo &r = routine_info[o.routine];
    std::printf("%-*s  %-*s  %8llu  %8s  %11s  %9s", static_cast<int>(width[0]),
                std::string(r.name()).c_str(), static_cast<int>(width[1]), o.label.c_str(),
                static_cast<unsigned long long>(o.states), share_text(o).c_str(),
                ulp_text(o.max_ulp).c_str(), relative_text(o).c_str());
    if (o.max_ulp)
      std::printf("  %s", call_options(r, o.worst).c_str());
    std::printf("\n");
    if (!within(o.max_ulp, tolerance))
      beyond.push_back(&o);
  }
  std::printf("\n");
  return beyond;
}

// Each library's misuse of its frames; whether there was none.
bool print_frame_faults(const CompareResult &result) {
  bool none = true;
  for (int l = 0; l < 2; ++l)
    for (const RoutineInfo &r : routine_info) {
      const LibraryFaults &f = result.faults[l];
      const std::string whose = l == 0 ? "ours:" : "the other:";
      print_fault("wrote outside its outputs", whose, r, f.writes_outside[r.routine],
                  result.states);
      print_fault("changed its inputs", whose, r, f.changes_inputs[r.routine], result.states);
      none = none && f.writes_outside[r.routine].states == 0 &&
             f.changes_inputs[r.routine].states == 0;
    }
  return none;
}

// The table, the faults, what is missing and what differs, and the
// verdict: whether the libraries agree.
bool print_verdict(const CompareResult &result, const std::vector<std::string_view> (&missing)[2],
                   std::uint64_t tolerance) {
  const std::vector<const OutputStats *> beyond = print_table(result, tolerance);
  const bool frames_ok = print_frame_faults(result);
  for (int l = 0; l < 2; ++l)
    for (std::string_view name : missing[l])
      std::printf("not in %s: %s (not compared)\n", l == 0 ? "ours" : "the other",
                  std::string(name).c_str());
  for (const OutputStats *o : beyond)
    std::printf("differs: %s %s by %s ulp (tolerance %llu)\n",
                std::string(loader::export_names[o->routine]).c_str(), o->label.c_str(),
                ulp_text(o->max_ulp).c_str(), static_cast<unsigned long long>(tolerance));
  const bool agree = beyond.empty() && missing[0].empty() && missing[1].empty() &&
                     frames_ok && !result.outputs.empty();
  if (result.outputs.empty())
    std::printf("no export is in both libraries: nothing compared\n");
  if (agree)
    std::printf("agrees: every output within %llu ulp on all %llu states\n",
                static_cast<unsigned long long>(tolerance),
                static_cast<unsigned long long>(result.states));
  std::printf("%llu states, %llu calls in %.3f s\n",
              static_cast<unsigned long long>(result.states),
              static_cast<unsigned long long>(result.calls), result.seconds);
  return agree;
}

// Windows: this process is a library's worker of its own.
int serve_as_worker(const CompareCommand &cmd) {
  process::WorkerEnd end;
  std::string error;
  if (!process::attach_worker(cmd.worker, end, error)) {
    say("--worker: " + error);
    return code(Exit::refused);
  }
  return serve_library(end, cmd.other);
}

} // namespace

int run_compare_command(const std::string &library, const CompareCommand &cmd) {
  if (!cmd.worker.empty())
    return serve_as_worker(cmd);
  if (!names_given(library, cmd))
    return code(Exit::refused);
  process::ignore_write_signals();
  // Counted from here, before the workers start and the file is begun: the
  // first interrupt ends the run after the chunk in hand and the file is
  // put in place (a second ends the program at once).
  const process::InterruptsCounted interrupts;
  if (cmd.csv && !DifferenceFile::check(*cmd.csv))
    return code(Exit::refused);
  const std::string path[2] = {library, cmd.other};
  Libraries libs;
  std::vector<std::string_view> missing[2];
  if (!load_both(path, cmd.time_limit, libs, missing))
    return code(Exit::failed);
  DifferenceFile csv;
  if (cmd.csv)
    csv.open(*cmd.csv);

  StateSource source(cmd.states, cmd.seed, cmd.hostile);
  print_heading(path, libs, source, cmd);
  CompareResult result;
  compare_with_progress(libs, source, csv, result);
  const bool written = csv.commit();
  if (!say_how_far(path, result, source, written ? cmd.csv : std::nullopt) || !written)
    return code(Exit::failed);
  const bool agree = print_verdict(result, missing, cmd.tolerance);
  if (!stdout_written("the comparison"))
    return code(Exit::failed);
  return code(agree ? Exit::done : Exit::failed);
}

} // namespace morvel::host
