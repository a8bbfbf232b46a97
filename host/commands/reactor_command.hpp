// `morvel-host reactor`: a fixed bed solved through the library, shown as
// a table, CSV files and a figure.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "reactor/case.hpp"

namespace CLI {
class App;
class Option;
}

namespace morvel::host {

struct ReactorCommand {
  std::string case_file; // empty: the embedded default case
  bool print_case = false;
  std::optional<std::string> csv_dir; // given, though perhaps empty
  std::optional<std::string> plot_file;
  bool error_estimate = false;
  reactor::Solver solver = reactor::Solver::automatic;
  // A command-line value for a case field (the solver's settings): the
  // text as given, read strictly once the command line is parsed.
  struct Override {
    const reactor::Field *field;
    std::string text;
    CLI::Option *option = nullptr;
    std::optional<double> value;
  };
  std::deque<Override> overrides; // stable addresses for the parser
  std::vector<std::string> set;   // FIELD=VALUE, any numeric field
  CLI::App *app = nullptr;
};


// The line the top --help shows for the subcommand.
inline constexpr const char *reactor_summary =
    "solve a catalytic fixed bed through the seven exports";

// Adds the subcommand and its options to app.
void add_reactor_command(CLI::App &app, ReactorCommand &cmd, const std::string &library);

// Reads the case, applies the overrides, runs it through the library and
// reports.  Returns the exit code.
int run_reactor_command(const std::string &library, const ReactorCommand &cmd);

} // namespace morvel::host
