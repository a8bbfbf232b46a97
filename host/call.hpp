#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvel::host {

// One state for `morvel-host call`; the defaults are the kinetics example.
struct CallState {
  double T = 900.0;
  double P = 1.0;
  std::vector<double> y{0.01, 0.3, 0.01, 0.68};
  double c = 0.01;
  std::optional<std::int64_t> n; // NIN(1); the count of y values if unset
  std::int64_t m = 4;            // NOUT(1) of the zero-filler
};

// Loads the library, calls the named export once on a frame built from the
// state and prints every output.  Returns the process exit code.
int run_call(const std::string &library, const std::string &name,
             const CallState &state);

} // namespace morvel::host
