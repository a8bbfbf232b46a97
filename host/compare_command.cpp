/*
 * Adds the `compare` subcommand to the command line and runs it: loads two libraries, has
 * compare_libraries call the exports they share on the same states, and turns the CompareResult
 * into a table, a list of findings and an exit code. add_compare_command binds the options to a
 * CompareCommand, which run_compare_command reads after parsing. While the comparison runs,
 * control comes back through two callbacks, one writing CSV rows and one drawing progress. The
 * report goes to stdout and progress to stderr, so redirected output holds no progress text.
 */
#include "host/compare_command.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <CLI/CLI.hpp>

#include "host/call_routines.hpp"
#include "host/compare_run.hpp"
#include "host/say.hpp"
#include "host/ulp.hpp"

namespace morvel::host {

namespace {

// A whole number in decimal digits, nothing else: CLI11 would take "-1"
// as 2^64 - 1 and "010" as eight.
CLI::Validator whole_number(const std::string &what) {
  // The text is changed in place and CLI11 then converts the changed text; an empty return means
  // accepted. from_chars takes no sign for an unsigned type, so "-1" fails at once, "5x" leaves
  // r.ptr short of end, and a value above 2^64 - 1 sets r.ec.
  return CLI::Validator(
      [what](std::string &text) -> std::string {
        std::uint64_t v = 0;
        const char *end = text.data() + text.size();
        const auto r = std::from_chars(text.data(), end, v);
        if (text.empty() || r.ec != std::errc() || r.ptr != end)
          return "'" + text + "' is not " + what;
        // Writing the value back drops leading zeros: "010" becomes "10", which CLI11 then reads
        // as ten.
        text = std::to_string(v);
        return {};
      },
      "", "");
}

// Decides where --n appears in a printed state; for other routines the component count is left
// out, though the CSV has a column for it on every row.
bool reads_n(loader::Routine r) {
  return r == loader::avmolw || r == loader::genthm || r == loader::ghcapmcv ||
         r == loader::gvisc;
}

// The state as the options of `morvel-host call` for this routine: the
// inputs behind its KIN entries and the size it reads.
std::string call_options(const RoutineInfo &r, const State &s) {
  std::string out;
  // One flag per Input enumerator, indexed by its value: a new enumerator needs a larger array as
  // well as a case in the switch.
  bool shown[4] = {};
  for (int j = 0; j < r.n_inputs; ++j) {
    const Input q = r.inputs[j];
    // A routine may list the same input under several KIN entries, but the option must appear
    // once.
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
  // Each option was added with a space in front; this drops the first one. It relies on the
  // routine having at least one input or size to show.
  return out.substr(1);
}

std::string ulp_text(std::uint64_t u) {
  return u == nan_against_number ? "NaN" : std::to_string(u);
}

// max_relative covers differences between numbers alone, since a NaN never compares greater than
// the maximum so far. The NaN case is therefore recognised by max_ulp.
std::string relative_text(const OutputStats &o) {
  if (o.max_ulp == nan_against_number)
    return "NaN";
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", o.max_relative);
  return text;
}

// The share of states with the same bits, floored to six decimals so that
// a single difference never shows as 1.
std::string share_text(const OutputStats &o) {
  // Also takes the case of no states, 0 of 0, before the division below.
  if (o.equal == o.states)
    return "1";
  // The cast truncates: 4093 equal of 4096 is 999267.57 millionths, shown as 0.999267, and 9999999
  // of 10000000 shows as 0.999999.
  const auto millionths = static_cast<std::uint64_t>(
      static_cast<long double>(o.equal) * 1000000 / static_cast<long double>(o.states));
  char text[32];
  std::snprintf(text, sizeof text, "0.%06llu", static_cast<unsigned long long>(millionths));
  return text;
}

// Owns the CSV file and remembers whether a write to it ever failed. Without a successful open it
// stays inert, so close() can be called whether or not --csv was given.
class Csv {
public:
  bool open(const std::string &path) {
    path_ = path;
    file_ = std::fopen(path.c_str(), "w");
    if (!file_) {
      say("--csv " + path + ": cannot open the file: " + std::strerror(errno));
      return false;
    }
    // A failed write shows here or, buffered, when the file is closed.
    check(std::fputs("export,output,state,kind,T,P,y1,y2,y3,y4,c,n,m,ours,other,ulp,relative\n",
                     file_) >= 0);
    return true;
  }
  // Writes one line with its fields in the order of the header that open() wrote; the two must
  // change together. A false return travels through the difference callback and stops the
  // comparison.
  bool row(const Difference &d) {
    const State &s = d.state;
    const RoutineInfo &r = routine_info[d.output.routine];
    // The zero-filler's row names the element that differs most.
    const std::string output =
        r.outputs[0].count == 0 ? std::string(r.outputs[0].name) + "(" +
                                      std::to_string(d.element) + ")"
                                : d.output.label;
    const std::string line =
        std::string(r.name()) + "," + output + "," + std::to_string(d.index) + "," +
        kind_name(d.kind) + "," + shortest(s.T) + "," + shortest(s.P) + "," +
        shortest(s.y[0]) + "," + shortest(s.y[1]) + "," + shortest(s.y[2]) + "," +
        shortest(s.y[3]) + "," + shortest(s.c) + "," + std::to_string(s.n) + "," +
        std::to_string(s.m) + "," + shortest(d.ours) + "," + shortest(d.other) + "," +
        (d.ulp == nan_against_number ? std::string("nan") : std::to_string(d.ulp)) + "," +
        shortest(d.relative) + "\n";
    return check(std::fputs(line.c_str(), file_) >= 0);
  }
  bool close() {
    if (!file_)
      return true;
    // Flushing first brings out buffered write errors, and ferror catches one left from an earlier
    // write. fclose is checked too, as it can fail by itself.
    check(std::fflush(file_) == 0 && !std::ferror(file_));
    check(std::fclose(file_) == 0);
    file_ = nullptr;
    return !failed_;
  }
  // Reached with the file still open when the command returns early, for instance after a failed
  // row; errors at this point are not reported.
  ~Csv() {
    if (file_)
      std::fclose(file_);
  }

private:
  // Reports the first failure only, so a full disk gives one message, not one for each later
  // write. The return value is for this write alone; failed_ carries the history that close()
  // returns.
  bool check(bool ok) {
    if (!ok && !failed_) {
      failed_ = true;
      say("cannot write " + path_ + ": " + std::strerror(errno));
    }
    return ok;
  }
  std::string path_;
  std::FILE *file_ = nullptr;
  bool failed_ = false;
};

bool stderr_is_terminal() {
#if defined(_WIN32)
  return _isatty(_fileno(stderr));
#else
  return isatty(STDERR_FILENO);
#endif
}

// Prints nothing for a routine without this fault, which includes routines that were not compared,
// as their counts stay 0.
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

// CLI11 keeps references to cmd's fields and fills them during parsing, so cmd must outlive app's
// use of them. capture_default_str records the values cmd holds now; defaults have to be set
// before this call.
void add_compare_command(CLI::App &app, CompareCommand &cmd, const std::string &library) {
  CLI::App *c = app.add_subcommand(
      "compare", "call every export of ours and of another library on the same states and "
                 "compare the outputs");
  cmd.app = c;
  c->add_option("OTHER", cmd.other, "the other library's file, as --library takes it")
      ->required();
  c->add_option("--states", cmd.states, "random reactor states, besides the edge states")
      ->transform(whole_number("a whole number of states"))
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
  c->add_flag("--hostile", cmd.hostile,
              "also NaN, infinities, signed zeros, subnormals, negative values and sizes; "
              "a library that crashes on them ends the run");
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
      "positions between guard NaNs; an export that writes outside its outputs or changes "
      "its inputs is reported.\n"
      "A difference counts the doubles between two results (the two zeros are one ulp "
      "apart); any NaN equals any NaN, a NaN against a number is a difference beyond any "
      "tolerance.  The worst state is shown as options of `morvel-host call`.\n"
      "Exit codes: 0 every output of every export agrees within the tolerance; 1 one does "
      "not, an export is missing or misuses its frame, a library cannot be loaded or a "
      "write failed; 2 the command line or the --csv file was refused.");
}

// The order of the steps decides the exit code: a library that does not load is a failure, a CSV
// file that does not open is a refusal, and both are settled before a state is run.
int run_compare_command(const std::string &library, const CompareCommand &cmd) {
  loader::Library lib[2];
  loader::Exports exports[2];
  const std::string path[2] = {library, cmd.other};
  std::vector<std::string_view> missing[2];
  for (int l = 0; l < 2; ++l) {
    if (!open_or_say(lib[l], path[l]))
      return code(Exit::failed);
    // A missing export does not stop the run: the routine is skipped in the comparison, listed at
    // the end, and keeps the result from being agreement.
    missing[l] = loader::resolve(lib[l], exports[l]);
  }

  Csv csv;
  if (cmd.csv) {
    if (cmd.csv->empty()) {
      say("--csv: the file name is empty");
      return code(Exit::refused);
    }
    // Opening truncates an existing file, so it waits until both libraries have loaded; a mistyped
    // library path leaves earlier results alone.
    if (!csv.open(*cmd.csv))
      return code(Exit::refused);
  }

  std::printf("ours:  %s\nother: %s\n", path[0].c_str(), path[1].c_str());
  // One shared address is enough to show that both paths led to the same loaded library. The null
  // test comes first because an export absent from both would otherwise compare equal.
  for (std::size_t i = 0; i < loader::export_names.size(); ++i)
    if (exports[0].fn[i] && exports[0].fn[i] == exports[1].fn[i]) {
      std::printf("note: the other is the library already loaded as ours, compared with "
                  "itself\n");
      break;
    }

  // States are numbered from 1 in the order random, edge, hostile. With 1000 random states, the
  // 421 edge states are 1001 to 1421 and the hostile ones start at 1422.
  StateSource source(cmd.states, cmd.seed, cmd.hostile);
  std::printf("states: %llu random (seed %llu), %llu at the edges",
              static_cast<unsigned long long>(cmd.states),
              static_cast<unsigned long long>(cmd.seed),
              static_cast<unsigned long long>(source.edges()));
  if (cmd.hostile)
    std::printf(", %llu hostile", static_cast<unsigned long long>(source.hostile()));
  std::printf("; tolerance %llu ulp\n", static_cast<unsigned long long>(cmd.tolerance));
  std::fflush(stdout); // before a library that crashes on a state

  // A progress line on a terminal, for runs longer than a moment.
  const bool terminal = stderr_is_terminal();
  const auto start = std::chrono::steady_clock::now();
  auto last = start;
  bool progress_shown = false;
  // Called after each chunk of states. It stays quiet for the first 500 ms and then draws at most
  // once every 100 ms.
  auto progress = [&](std::uint64_t done, std::uint64_t total) {
    const auto now = std::chrono::steady_clock::now();
    if (!terminal || now - start < std::chrono::milliseconds(500) ||
        now - last < std::chrono::milliseconds(100))
      return;
    last = now;
    progress_shown = true;
    // The carriage return redraws the same line. The count only grows and the total is fixed, so a
    // new line covers the old one completely.
    std::fprintf(stderr, "\r  %llu of %llu states ", static_cast<unsigned long long>(done),
                 static_cast<unsigned long long>(total));
  };
  // Returning true keeps the comparison going; without --csv there is nothing to write and
  // differences are only counted.
  auto difference = [&](const Difference &d) { return !cmd.csv || csv.row(d); };

  CompareResult result;
  const bool completed =
      compare_libraries(exports[0], exports[1], source, result, difference, progress);
  // Erases the progress line, which has no newline of its own, before the table appears. The
  // escape sequence is sent only if progress was drawn, hence only to a terminal.
  if (progress_shown)
    std::fputs("\r\033[K", stderr);
  // The run ends early only when a row could not be written, which Csv has already reported. No
  // table is printed then, since the counts would cover part of the states.
  if (!completed || !csv.close())
    return code(Exit::failed);

  // The table, when anything was compared.
  std::size_t width[2] = {6, 6};
  // Widths start at 6, the length of the headings "export" and "output", and grow to the longest
  // entry.
  for (const OutputStats &o : result.outputs) {
    width[0] = std::max(width[0], loader::export_names[o.routine].size());
    width[1] = std::max(width[1], o.label.size());
  }
  if (!result.outputs.empty())
    std::printf("\n%-*s  %-*s  %8s  %8s  %11s  %9s  %s\n", static_cast<int>(width[0]),
                "export", static_cast<int>(width[1]), "output", "states", "bitwise",
                "largest ulp", "relative", "worst state");
  // Points into result.outputs, which must not be resized until the "differs" lines below have
  // been printed.
  std::vector<const OutputStats *> beyond;
  for (const OutputStats &o : result.outputs) {
    const RoutineInfo &r = routine_info[o.routine];
    std::printf("%-*s  %-*s  %8llu  %8s  %11s  %9s", static_cast<int>(width[0]),
                std::string(r.name()).c_str(), static_cast<int>(width[1]), o.label.c_str(),
                static_cast<unsigned long long>(o.states), share_text(o).c_str(),
                ulp_text(o.max_ulp).c_str(), relative_text(o).c_str());
    // The worst state is meaningful only after a difference; a row that is bitwise equal
    // throughout ends at the relative column.
    if (o.max_ulp)
      std::printf("  %s", call_options(r, o.worst).c_str());
    std::printf("\n");
    if (o.max_ulp > cmd.tolerance)
      beyond.push_back(&o);
  }
  std::printf("\n");

  bool frames_ok = true;
  for (int l = 0; l < 2; ++l)
    for (const RoutineInfo &r : routine_info) {
      const LibraryFaults &f = result.faults[l];
      const std::string whose = l == 0 ? "ours:" : "the other:";
      print_fault("wrote outside its outputs", whose, r, f.writes_outside[r.routine],
                  result.states);
      print_fault("changed its inputs", whose, r, f.changes_inputs[r.routine], result.states);
      // A fault in either library counts, even when its outputs agree within the tolerance.
      frames_ok = frames_ok && f.writes_outside[r.routine].states == 0 &&
                  f.changes_inputs[r.routine].states == 0;
    }

  for (int l = 0; l < 2; ++l)
    for (std::string_view name : missing[l])
      std::printf("not in %s: %s (not compared)\n", l == 0 ? "ours" : "the other",
                  std::string(name).c_str());
  for (const OutputStats *o : beyond)
    std::printf("differs: %s %s by %s ulp (tolerance %llu)\n",
                std::string(loader::export_names[o->routine]).c_str(), o->label.c_str(),
                ulp_text(o->max_ulp).c_str(), static_cast<unsigned long long>(cmd.tolerance));
  // Libraries with no export in common cannot pass through an empty table, because the names
  // missing from each side already rule out agreement.
  const bool agree = beyond.empty() && missing[0].empty() && missing[1].empty() && frames_ok;
  if (agree)
    std::printf("agrees: every output within %llu ulp on every state\n",
                static_cast<unsigned long long>(cmd.tolerance));
  std::printf("%llu calls in %.3f s\n", static_cast<unsigned long long>(result.calls),
              result.seconds);
  // A report that could not be written must not end in success, so this check comes after the last
  // print and before the verdict's exit code.
  if (!stdout_written("the comparison"))
    return code(Exit::failed);
  return code(agree ? Exit::done : Exit::failed);
}

} // namespace morvel::host
