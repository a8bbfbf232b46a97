/*
 * Turns the sensitivity options into a request, has the study library compute the derivatives, and
 * prints them with the field values, the steps and the run count. add_sensitivity_command binds
 * the options to the command struct; run_sensitivity_command reads that struct after parsing.
 * Everything the user can get wrong is checked before the library is loaded and ends with the
 * refused code, while a failure to load or compute ends with the failed code. Cases that fail
 * inside a computed answer still leave a table, but make the exit code a failure.
 */
#include "host/commands/sensitivity_command.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>

#include <CLI/CLI.hpp>

#include "host/commands/case_setup.hpp"
#include "host/commands/derivatives_table.hpp"
#include "host/format.hpp"
#include "host/system/process.hpp"
#include "host/say.hpp"
#include "loader/exports.hpp"
#include "study/cores.hpp"
#include "study/settings.hpp"

namespace morvel::host {

namespace sens = reactor::sensitivity;

namespace {

// The host's words for a refused request: the option and its text.
std::string refusal_words(const reactor::study::Refusal &r) {
  using Item = reactor::study::Refusal::Item;
  // Only the three items with an option of this command's own are worded here; any other item gets
  // the wording shared through refusal_text.
  switch (r.item) {
  case Item::figure: return "--of " + r.text + ": " + r.why;
  case Item::field: return "--fields " + r.text + ": " + r.why;
  case Item::step: return "--step " + r.text + ": " + r.why;
  default: return refusal_text(r);
  }
}

} // namespace

// The parser keeps references to the fields of cmd, so cmd has to stay at the same address until
// the command line is parsed.
void add_sensitivity_command(CLI::App &app, SensitivityCommand &cmd, const std::string &library) {
  CLI::App *s = app.add_subcommand("sensitivity", sensitivity_summary);
  cmd.app = s;
  s->footer("Each field's derivative is a central difference at two steps, h (--step, a share of "
            "the field's value) and h/2, the cases all run at once on every core, and run again "
            "with every tolerance a tenth; the value shown is the smaller step's with Richardson's "
            "correction, and the error estimate the largest of the size of that correction, the "
            "noise the five runs' fourth difference shows, the figure's rounding over the step, "
            "and twice how far the tighter tolerances move the derivative.  Each number is shown "
            "to the digits its estimate leaves standing.  Where the figure's slope jumps within "
            "the steps at both tolerances alike, the table says kink and gives its two one-sided "
            "slopes.  A field at zero, unset, whole-numbered, or at an end of its range that h "
            "would step over is refused, as is a step whose half moves a field by fewer than 4 "
            "units in its last place, and a cycle's figure for a case without a cycle.\n"
            "FIELD is a numeric case field: " +
            reactor::field_list() + ".\n" + figures_help() +
            "\n--library PATH chooses the library (default: " + library +
            ").\n"
            "Exit codes: 0 done; 1 a case failed (the derivatives it serves are n/a), loading the "
            "library failed; 2 the command line or the case was "
            "refused.");
  add_case_options(*s, cmd.case_file, cmd.set);
  s->add_option("--of", cmd.of, "FIGURE,...: the figures differentiated")->required();
  s->add_option("--fields", cmd.fields, "FIELD,...: the fields they are differentiated by")
      ->required();
  s->add_option("--at", cmd.at,
                "T1,T2,...: the times on stream (h) of the outlet figures (default: the case's "
                "last output time)");
  s->add_option("--step", cmd.step,
                "the larger step, a share of each field's value (default "
                "0.001)");
  s->add_option("-j,--jobs", cmd.jobs,
                "cases run at once (default: the cores this process may use)")
      ->check(CLI::Range(1u, reactor::max_threads));
}

int run_sensitivity_command(const std::string &library, const SensitivityCommand &o) {
  process::ignore_write_signals();
  reactor::Case base;
  if (!case_with_settings(o.case_file, o.set, base))
    return code(Exit::refused);
  sens::Request r;
  reactor::study::Refusal refusal;
  if (!sens::read_request({o.of, o.fields, o.at, o.step}, base, r, refusal)) {
    say(refusal_words(refusal));
    return code(Exit::refused);
  }
  // Without --jobs the thread count is that of the usable cores; the option's range check already
  // keeps out 0.
  r.threads = o.jobs ? *o.jobs : reactor::usable_cores();

  // A library that ends the process ends the run as a failure.
  loader::Library lib;
  loader::Exports e;
  {
    // The inner block ends the loading marker before the solving one below begins, so the two
    // never overlap.
    const process::SolveUnderWay loading(library, "while loading");
    if (!exports_or_say(lib, library, e))
      return code(Exit::failed);
  }
  const process::SolveUnderWay solving(library);
  // Nothing in this function sets it, so the computation is not stopped from here.
  std::atomic<bool> stop{false};
  sens::Answer a;
  std::string error;
  if (!sens::compute(r, e, stop, a, error)) {
    say(error);
    return code(Exit::failed);
  }
  std::string at;
  // a.x and a.h run parallel to r.fields. With a step of 0.001, a field worth 500 shows as 500
  // with (h 0.5); a field without a unit leaves out the space as well.
  for (std::size_t j = 0; j < r.fields.size(); ++j) {
    const std::string u(r.fields[j]->bare_unit());
    at += (j ? ", " : "") + r.fields[j]->name() + " = " + format::general(a.x[j], 10) +
          (u.empty() ? "" : " " + u) + " (h " + format::general(a.h[j], 3) + ")";
  }
  std::printf("sensitivities at %s\n", at.c_str());
  std::string values;
  for (std::size_t i = 0; i < r.figure_names.size(); ++i)
    values += (i ? ", " : "") + r.figure_names[i] + " = " + format::general(a.figures[i], 10);
  std::printf("%s\n\n", values.c_str());
  print_sensitivities(r.figure_names, r.fields, a);
  // More threads than runs would have nothing to do, so the smaller number is shown: 64 threads
  // for 10 runs print as 10, and never less than 1.
  std::printf("\n%zu runs on %u threads, wall time %.3g s\n", a.runs,
              std::max(1u, std::min<unsigned>(r.threads, static_cast<unsigned>(a.runs))),
              a.seconds);
  // Failed cases come after the table, because the derivatives that do not depend on them are
  // still shown there.
  for (const std::string &f : a.failures)
    say("a case failed: " + f);
  bool ok = a.failed == 0;
  // stdout_written stands first so that it is called even when a case failed; swapped, the &&
  // would skip it.
  return code(stdout_written("the table") && ok ? Exit::done : Exit::failed);
}

} // namespace morvel::host
