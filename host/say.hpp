// What morvel-host says and how it ends: the message prefix, the checked
// write to standard output, and the exit codes every subcommand shares.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "loader/exports.hpp"
#include "loader/library.hpp"

namespace morvel::host {

enum class Exit : int {
  done = 0,
  failed = 1,  // a call, a run, loading the library or a write failed
  refused = 2, // the command line, the case or an output path was refused
  interrupted = 130, // the user's interrupt stopped the run early (as a shell shows one)
};
inline int code(Exit e) { return static_cast<int>(e); }

// Said once, in the help of the program and of each subcommand.
inline constexpr const char *exit_codes_text =
    "Exit codes: 0 done; 1 a call, a run, loading the library or a write failed; 2 the "
    "command line, its input (a case file) or an output path was refused.";

// The name every message starts with.
inline constexpr const char *program_name = "morvel-host";

// A message to the user, on standard error.
inline void say(const std::string &msg) {
  std::fprintf(stderr, "%s: %s\n", program_name, msg.c_str());
}

// Each line of a text as a message of its own.
inline void say_lines(const std::string &text) {
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string::npos)
      end = text.size();
    if (end > from)
      say(text.substr(from, end - from));
    from = end + 1;
  }
}

// Whether standard output took everything written to it (a full disk, a
// closed pipe); says what could not be written if not.
inline bool stdout_written(const char *what) {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout))
    return true;
  say(std::string("cannot write ") + what + " to standard output: " + std::strerror(errno));
  return false;
}

// Loading a library, saying what failed.
inline bool open_or_say(loader::Library &lib, const std::string &path) {
  if (lib.open(path))
    return true;
  say(loader::load_failure(path, lib.error()));
  return false;
}
inline void say_missing(const std::string &path, std::string_view name) {
  say(loader::missing_export(path, name));
}

// Opens the library and resolves all seven exports into e, saying what
// failed if anything did.
inline bool exports_or_say(loader::Library &lib, const std::string &path, loader::Exports &e) {
  std::string error;
  if (loader::load_exports(lib, path, e, error))
    return true;
  say(error);
  return false;
}

} // namespace morvel::host
