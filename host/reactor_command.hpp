#pragma once

#include <optional>
#include <string>

#include "host/case.hpp"

namespace morvel::host {

struct ReactorOptions {
  std::string case_file; // empty: the embedded default case
  bool print_case = false;
  std::optional<std::string> csv_dir;   // given, though perhaps empty
  std::optional<std::string> plot_file;
  bool error_estimate = false;
};

// `morvel-host reactor`: reads the case, applies the overrides already set
// in it, runs it through the library and reports.  Returns the exit code:
// 0 done, 1 the run or a write failed, 2 the case or an output path was
// refused.
int run_reactor_command(const std::string &library, const ReactorOptions &o,
                        Case c);

// Fills c from the case file; on error prints it and returns false.
bool load_case_file(const std::string &file, Case &c);

} // namespace morvel::host
