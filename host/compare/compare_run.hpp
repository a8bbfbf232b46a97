// The work of `morvel-host compare`: both libraries' exports called on the
// same states, each library in a worker process of its own and through
// frames of its own with guard values around every quantity and an
// inaccessible page past them, the outputs compared and the frames
// checked.  Prints nothing; the command reports.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/compare/compare_states.hpp"
#include "host/system/process.hpp"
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

// A library's worker that stopped answering: the library ended the
// process, crashed it or hung.
struct Stopped {
  enum How { ended, crashed, hung } how = ended;
  bool loading = false;  // while the library was being loaded
  bool in_call = false;  // in a call of routine on the state below
  loader::Routine routine{};
  State state{};
  std::uint64_t index = 0; // 1-based
  std::string ending;      // "exit status 0", "signal 11 (SIGSEGV)"
  std::string where;       // "YOUT(513), past the end of its frame", when known
};

// The two libraries, each loaded in a worker process of its own.
struct Libraries {
  process::Worker worker[2];  // [0] ours, [1] the other
  std::array<bool, 7> has[2]{}; // the exports each resolved, by routine
  std::string file[2];        // the file each was loaded from, as the system says
  double limit = 10;          // seconds a call or a load may take
};

// How a Windows worker is started: this program's arguments that lead it
// to serve_library(pipes, path).
using WorkerArgs =
    std::function<std::vector<std::string>(const std::string &path, const std::string &pipes)>;

// Starts both workers and loads each library in its own.  False with error
// set when a worker cannot start or a library cannot be loaded, or with
// stopped[l] set when library l ended its worker, crashed or hung while
// loading.
bool open_libraries(const std::string path[2], Libraries &libs, const WorkerArgs &args,
                    std::string &error, int &which, Stopped &stopped);

// The worker's side: loads path and serves the parent's requests until it
// is done.  Returns the worker's exit status.
int serve_library(process::WorkerEnd &end, const std::string &path);

struct CompareResult {
  std::vector<OutputStats> outputs; // compared routines, in export order
  std::array<LibraryFaults, 2> faults; // [0] ours, [1] the other
  std::uint64_t states = 0, calls = 0;
  double seconds = 0; // the calls, the checks and the comparison
  int stopped_library = -1; // 0 or 1 when a library's worker stopped
  Stopped stopped;
};

// Calls every routine that both libraries have on every state of source,
// a chunk of states at a time, and compares the outputs.  on_difference
// sees each differing state of each output and on_progress the states
// done after each chunk; either returns false to stop the run.  False when
// the run stopped early: asked to, or a library that stopped answering
// (stopped_library).
bool compare_libraries(Libraries &libs, StateSource &source, CompareResult &result,
                       const std::function<bool(const Difference &)> &on_difference,
                       const std::function<bool(std::uint64_t done, std::uint64_t total)>
                           &on_progress);

} // namespace morvel::host
