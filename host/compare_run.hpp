// The work of `morvel-host compare`: both libraries' exports called on the
// same states, each through frames of its own with guard values around
// every quantity, the outputs compared and the frames checked.  Prints
// nothing; the command reports.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/compare_states.hpp"
#include "loader/exports.hpp"

namespace morvel::host {

// One compared output: an element of a fixed-size output (S(2), M), or
// the zero-filler's whole output (every element of a state in one).
struct OutputStats {
  loader::Routine routine;
  std::string label;
  std::uint64_t states = 0, equal = 0;
  std::uint64_t max_ulp = 0; // nan_against_number: a NaN against a number
  double max_relative = 0;   // over the differences between numbers
  // The state of the largest ulp difference (the first of them); valid when
  // max_ulp > 0.
  State worst{};
};

// Where a library's frame was written outside its outputs, or its inputs
// changed: how often, and the first time.
struct FrameFault {
  std::uint64_t states = 0;
  State first{};
  std::uint64_t first_index = 0;
  std::string where; // e.g. "YOUT(9), just after V"
};

struct LibraryFaults {
  std::array<FrameFault, 7> writes_outside, changes_inputs; // by routine
};

// A state on which an output differs, for the CSV file.
struct Difference {
  const OutputStats &output;
  std::uint64_t index; // 1-based
  StateKind kind;
  const State &state;
  std::int64_t element; // 1-based within the output
  double ours, other;
  std::uint64_t ulp;
  double relative;
};

struct CompareResult {
  std::vector<OutputStats> outputs; // compared routines, in export order
  std::array<LibraryFaults, 2> faults; // [0] ours, [1] the other
  std::uint64_t states = 0, calls = 0;
  double seconds = 0; // the calls, the checks and the comparison
};

// Calls every routine that both libraries have (null entries are skipped)
// on every state of source.  on_difference sees each differing state of
// each output and returns false to stop the run (a failed write);
// on_progress sees the states done after each chunk.
bool compare_libraries(const loader::Exports &ours, const loader::Exports &other,
                       StateSource &source, CompareResult &result,
                       const std::function<bool(const Difference &)> &on_difference,
                       const std::function<void(std::uint64_t done, std::uint64_t total)>
                           &on_progress);

} // namespace morvel::host
