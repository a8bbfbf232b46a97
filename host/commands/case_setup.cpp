/*
 * Builds the checked case a subcommand starts from and puts refusals into the command line's
 * words. The case is made in layers: the defaults, then the case file, then the --set settings,
 * with the check last because it must see the final values. The times of --at are worked out on
 * the finished case and may add to its output times, so that step comes after the case is built.
 * Errors are said here, and callers get just false.
 */
#include "host/commands/case_setup.hpp"

#include "host/system/paths.hpp"
#include "host/say.hpp"
#include "reactor/case_file.hpp"
#include "study/optimize.hpp"
#include "study/settings.hpp"
#include "study/study.hpp"
#include "text/split.hpp"

#include <CLI/CLI.hpp>

namespace morvel::host {

void add_case_options(CLI::App &app, std::string &case_file, std::vector<std::string> &set) {
  app.add_option("--case", case_file, "TOML case file (default: the embedded case)")
      ->type_name("FILE");
  app.add_option("--set", set, "FIELD=VALUE: a case field changed (repeatable)")->take_all();
}

// Fills c from the case file, unchecked; on error says so and returns false.
bool load_case_file(const std::string &file, reactor::Case &c) {
  // A file that cannot be read is blamed on the option, with "--case" in front; one whose contents
  // are refused is named by itself.
  std::string text, error;
  if (!reactor::read_case_file(native(file), text, error)) {
    say("--case " + file + ": " + error);
    return false;
  }
  if (!reactor::read_case(text, file, c, error)) {
    say(file + ": " + error);
    return false;
  }
  return true;
}

// On false c is not restored: if the file loads and a setting is then refused, c already holds the
// file's values.
bool case_with_settings(const std::string &file, const std::vector<std::string> &set,
                        reactor::Case &c, const std::vector<std::string> &given,
                        std::string_view given_option) {
  // Whatever the caller left in c is dropped, so fields the file does not mention have their
  // defaults.
  c = reactor::Case{};
  if (!file.empty() && !load_case_file(file, c))
    return false;
  std::vector<reactor::Setting> settings;
  std::string error;
  // Parsing comes first because the clash check reads the parsed settings. Both come before apply,
  // so a refusal here leaves no setting half applied.
  if (!reactor::parse_settings(set, "--set", settings, error) ||
      !reactor::check_not_set(settings, "--set", given, given_option, error)) {
    say(error);
    return false;
  }
  reactor::apply(settings, c);
  // Done after the file and the settings, so neither can turn it back on.
  c.keep_profiles = false; // the rows hold figures, never profiles
  if (!reactor::check_settings(c, settings, "--set", error)) {
    // A message that starts with "--set" already names its source; others get the file's name in
    // front where there is a file.
    say(file.empty() || error.starts_with("--set") ? error : file + ": " + error);
    return false;
  }
  return true;
}

namespace {

// Items that are not an option of their own fall through to the command's name. refusal_text uses
// this for the refused item and for a second option named in the reason.
const char *option_of(reactor::study::Refusal::Item item) {
  using Item = reactor::study::Refusal::Item;
  switch (item) {
  case Item::vary: return "--vary";
  case Item::sample: return "--sample";
  case Item::seed: return "--seed";
  case Item::at: return "--at";
  case Item::shard: return "--shard";
  case Item::request:
  case Item::design_case:
  case Item::figure:
  case Item::field:
  case Item::step: break;
  }
  return "sweep";
}

} // namespace

// The host's words for a study's refusal: the option and its text as the
// command line gave them.
std::string refusal_text(const reactor::study::Refusal &r) {
  using Item = reactor::study::Refusal::Item;
  // Where a second option is involved, its name is put between why and after: a why of "cannot go
  // with " and Item::sample would read "cannot go with --sample".
  const std::string why = r.why + (r.with ? option_of(*r.with) + r.after : std::string());
  switch (r.item) {
  case Item::request:
    return "sweep: " + why;
  case Item::design_case:
    return "case " + std::to_string(r.index + 1) + " (" + r.text + "): " + why;
  default:
    break;
  }
  // With text "5", an --at refusal begins "--at 5: "; with no text it begins "--at: ".
  return option_of(r.item) + (r.text.empty() ? std::string() : " " + r.text) + ": " + why;
}

bool reported_times(const std::optional<std::string> &at, reactor::Case &c,
                    std::vector<double> &times) {
  // The flag beside the text tells an --at given as an empty string from no --at at all, since
  // both arrive as "".
  reactor::study::Refusal refusal;
  if (reactor::study::reported_times(at.value_or(""), at.has_value(), c, times, refusal))
    return true;
  say(refusal_text(refusal));
  return false;
}

std::string figures_help() {
  // One time is passed because figure names carry a time only when there are several; its value
  // does not show in the list.
  return "FIGURE is a figure of a case study's row (as sweep.csv names it): " +
         text::joined(reactor::optimize::figure_choices({1.0}), ", ") +
         ".  The outlet figures are at the case's last output time, or at the --at time; with "
         "several --at times each carries its time, yield@0.1h.";
}

} // namespace morvel::host
