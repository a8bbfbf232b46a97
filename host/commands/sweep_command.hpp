// `morvel-host sweep`: a case study, one base case with numeric fields
// varied over a grid or a Latin hypercube, the cases run on every core and
// each written as one row of DIR/sweep.csv as it finishes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace morvel::host {

struct SweepCommand {
  std::string case_file; // empty: the embedded default case
  std::vector<std::string> set; // FIELD=VALUE, each a change of the base case
  std::vector<std::string> vary; // FIELD=VALUES
  std::optional<std::string> sample; // lhs:N
  std::optional<std::string> seed;   // a whole number, read as such
  std::optional<std::string> csv_dir;
  std::optional<std::string> at; // T1,T2,...
  std::optional<unsigned> jobs;
  std::optional<std::string> shard; // K/N
  bool resume = false;
  bool force = false;
  std::optional<std::string> plot_file;
  std::optional<std::string> plot_figures;
  CLI::App *app = nullptr;
};

// The line the top --help shows for the subcommand.
inline constexpr const char *sweep_summary =
    "a case study: vary case fields over a grid or a Latin hypercube, every case on its own "
    "thread, one row each in DIR/sweep.csv";

// Adds the subcommand and its options to app.
void add_sweep_command(CLI::App &app, SweepCommand &cmd, const std::string &library);

// Builds the case list, runs it and writes the rows.  Returns the exit code.
int run_sweep_command(const std::string &library, const SweepCommand &cmd);

} // namespace morvel::host
