#pragma once

#include <string>

#include "host/case.hpp"

namespace morvel::host {

struct ReactorOptions {
  std::string case_file; // empty: the embedded default case
  bool print_case = false;
  std::string csv_dir;
  std::string plot_file;
};

// `morvel-host reactor`: reads the case, applies the overrides already set
// in it, runs it through the library and reports.  Returns the exit code.
int run_reactor_command(const std::string &library, const ReactorOptions &o,
                        Case c);

// Fills c from the case file; on error prints it and returns false.
bool load_case_file(const std::string &file, Case &c);

} // namespace morvel::host
