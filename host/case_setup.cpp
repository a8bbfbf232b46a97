/*
 * Turns the command line's case file, settings and report times into a case ready to solve. Later
 * sources override earlier ones: built-in defaults, then the file, then the settings, with the
 * check after all three. The report times are merged into the case afterwards, which calls for a
 * second check. A failure is told to the user where it is found, and the caller gets just false.
 */
#include "host/case_setup.hpp"

#include <algorithm>

#include "host/paths.hpp"
#include "host/say.hpp"
#include "reactor/case_file.hpp"
#include "reactor/optimize.hpp"
#include "reactor/settings.hpp"
#include "reactor/study.hpp"
#include "text/numbers.hpp"

namespace morvel::host {

// Fills c from the case file, unchecked; on error says so and returns false.
bool load_case_file(const std::string &file, reactor::Case &c) {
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

// Since the file is read unchecked, a setting can replace a value that would fail the check. On
// false, c may be partly filled and should not be used.
bool case_with_settings(const std::string &file, const std::vector<std::string> &set,
                        reactor::Case &c) {
  c = reactor::Case{};
  if (!file.empty() && !load_case_file(file, c))
    return false;
  std::vector<reactor::Setting> settings;
  std::string error;
  if (!reactor::parse_settings(set, "--set", settings, error)) {
    say(error);
    return false;
  }
  reactor::apply(settings, c);
  c.keep_profiles = false; // the rows hold figures, never profiles
  if (!reactor::check_settings(c, settings, "--set", error)) {
    // A message that already opens with --set names its source; others get the file's name in
    // front, if there is a file.
    say(file.empty() || error.starts_with("--set") ? error : file + ": " + error);
    return false;
  }
  return true;
}

// Without --at the answer is the case's last time, so c.times must not be empty. With it, c itself
// gains the times.
bool reported_times(const std::optional<std::string> &at, reactor::Case &c,
                    std::vector<double> &times) {
  times.clear();
  if (!at) {
    times.push_back(c.times.back());
    return true;
  }
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = at->find(',', from);
    // For "0.1,1" the first pass takes "0.1" and moves from to 4; the second finds no comma, takes
    // "1" and ends the loop.
    const std::string part = at->substr(from, comma == std::string::npos ? comma : comma - from);
    double t = 0;
    std::string why;
    if (!text::read_real(part, t, why) || t < 0) {
      say("--at " + *at + ": '" + part +
          "' is not a time on stream (a finite number of hours, zero or above)");
      return false;
    }
    // Compared as numbers, not as text, so "0.1,0.10" counts as a repeat.
    if (std::find(times.begin(), times.end(), t) != times.end()) {
      say("--at " + *at + ": " + part + " is given twice");
      return false;
    }
    times.push_back(t);
    if (comma == std::string::npos)
      break;
    from = comma + 1;
  }
  // Callers get the times ascending, whatever order they were typed in.
  std::sort(times.begin(), times.end());
  reactor::study::add_times(c, times);
  std::string error;
  if (!reactor::check_case(c, error)) {
    say("--at " + *at + ": with these times added, " + error);
    return false;
  }
  return true;
}

std::string figures_help() {
  std::string names;
  for (const std::string &n : reactor::optimize::figure_choices({1.0}))
    names += (names.empty() ? "" : ", ") + n;
  return "FIGURE is a figure of a case study's row (as sweep.csv names it): " + names +
         ".  The outlet figures are at the case's last output time, or at the --at time; with "
         "several --at times each carries its time, yield@0.1h.";
}

} // namespace morvel::host
