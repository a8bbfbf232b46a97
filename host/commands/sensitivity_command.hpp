// `morvel-host sensitivity`: d figure / d field and d ln figure / d ln
// field of a case by central differences at two steps, each with an error
// estimate, the cases on every core.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "study/sensitivity.hpp"

namespace CLI {
class App;
}

namespace morvel::host {

struct SensitivityCommand {
  std::string case_file; // empty: the embedded default case
  std::vector<std::string> set; // FIELD=VALUE
  std::string of;               // FIGURE,...
  std::string fields;           // FIELD,...
  std::optional<std::string> at;
  std::optional<std::string> step;
  std::optional<unsigned> jobs;
  CLI::App *app = nullptr;
};

inline constexpr const char *sensitivity_summary =
    "sensitivities: d figure / d field and d ln figure / d ln field by central differences, "
    "each with an error estimate";

void add_sensitivity_command(CLI::App &app, SensitivityCommand &cmd, const std::string &library);

int run_sensitivity_command(const std::string &library, const SensitivityCommand &cmd);

} // namespace morvel::host
