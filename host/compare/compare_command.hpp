// `morvel-host compare OTHER`: whether another library of this frame gives
// our numbers, export by export, on the states a simulator sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace morvel::host {

struct CompareCommand {
  std::string other;              // the library compared with ours
  std::uint64_t states = 100000;  // random states, besides the edges
  std::uint64_t seed = 1;
  std::uint64_t tolerance = 0;    // ulp; 0 is bitwise
  double time_limit = 10;         // s a call or a load may take before it counts as hung
  std::string worker;             // Windows: this process serves OTHER to its parent
  bool hostile = false;
  std::optional<std::string> csv; // every differing state
  CLI::App *app = nullptr;
};

// The line the top --help shows for the subcommand.
inline constexpr const char *compare_summary =
    "call every export of ours and of another library on the same states and compare the "
    "outputs";

// Adds the subcommand and its options to app.
void add_compare_command(CLI::App &app, CompareCommand &cmd, const std::string &library);

// Loads both libraries, compares them and prints the table.  Returns the
// process exit code.
int run_compare_command(const std::string &library, const CompareCommand &cmd);

} // namespace morvel::host
