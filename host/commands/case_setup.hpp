// The case a subcommand starts from: the
// case file or the embedded default, changed by --set FIELD=VALUE, checked,
// and the times on stream whose figures the rows carry (--at).  Each says
// what it refuses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reactor/case.hpp"
#include "study/study.hpp"

namespace CLI {
class App;
}

namespace morvel::host {

// Declares --case FILE and --set FIELD=VALUE (repeatable) on a subcommand
// that takes its case as optimize and sensitivity do.
void add_case_options(CLI::App &app, std::string &case_file, std::vector<std::string> &set);

// Fills c from the case file, unchecked; on error says so and returns false.
bool load_case_file(const std::string &file, reactor::Case &c);

// The case of --case (empty: the default) with each --set in it, checked.
// given holds the texts FIELD=... of the command's own option (--vary,
// --free: given_option), whose fields no --set may set as well.
bool case_with_settings(const std::string &file, const std::vector<std::string> &set,
                        reactor::Case &c, const std::vector<std::string> &given = {},
                        std::string_view given_option = {});

// The host's words for a case study's refusal: the option and its text as
// the command line gave them.
std::string refusal_text(const reactor::study::Refusal &r);

// The times of --at T1,T2,... (sorted, each added to the case's output
// times), or the case's last output time where at is absent.
bool reported_times(const std::optional<std::string> &at, reactor::Case &c,
                    std::vector<double> &times);

// The --help text of the figures there are for the case's last output time.
std::string figures_help();

} // namespace morvel::host
