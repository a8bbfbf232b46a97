// `morvel-host optimize`: the best operating point of a case, one figure of
// its row maximised or minimised over free fields within a box, subject to
// limits on other figures; every case it ran is a row of DIR/optimize.csv.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace morvel::host {

struct OptimizeCommand {
  std::string case_file; // empty: the embedded default case
  std::vector<std::string> set;     // FIELD=VALUE
  std::vector<std::string> free;    // FIELD=LOW:HIGH
  std::optional<std::string> maximize, minimize;
  std::vector<std::string> limits;  // FIGURE<=VALUE, FIGURE>=VALUE
  std::optional<std::string> at;    // T1,T2,...
  std::string algorithm = "LD_SLSQP";
  std::vector<std::string> xtol;    // FIELD=DX
  std::optional<std::string> ftol;
  std::optional<unsigned> starts;
  std::optional<std::string> seed;
  std::optional<unsigned> jobs;
  std::string parallel = "starts";
  std::optional<std::string> csv_dir;
  std::optional<std::string> plot_file;
  bool force = false;
  CLI::App *app = nullptr;
};

// The line the top --help shows for the subcommand.
inline constexpr const char *optimize_summary =
    "the best operating point: maximise or minimise a figure over free case fields within "
    "bounds, subject to limits on other figures (NLopt, from several starts)";

void add_optimize_command(CLI::App &app, OptimizeCommand &cmd, const std::string &library);

int run_optimize_command(const std::string &library, const OptimizeCommand &cmd);

} // namespace morvel::host
