// `morvel-host call NAME`: one export on one state, every output printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace morvel::host {

struct CallCommand {
  std::string name; // the export
  // The state; the defaults are the kinetics example.
  double T = 900.0;
  double P = 1.0;
  std::vector<double> y{0.01, 0.3, 0.01, 0.68};
  double c = 0.01;
  std::optional<std::int64_t> n; // NIN(1); the count of y values if unset
  std::int64_t m = 4;            // NOUT(1) of the zero-filler
  CLI::App *app = nullptr;
};

// The line the top --help shows for the subcommand.
inline constexpr const char *call_summary =
    "call one export on one state and print its outputs";

// Adds the subcommand and its options to app.
void add_call_command(CLI::App &app, CallCommand &cmd, const std::string &library);

// Loads the library, calls the export once on a frame built from the
// state and prints every output.  Returns the process exit code.
int run_call_command(const std::string &library, const CallCommand &cmd);

} // namespace morvel::host
