// What each part of the C interface (a run, a case study, a search and
// its derivatives) does at its entry: the texts a C caller hands over made safe to hand back, the
// model library opened by a path that names one, a case file read through
// the reactor's guard, a handle prepared from them or refused.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "morvel_reactor.h"
#include "loader/exports.hpp"
#include "loader/solve_guard.hpp"
#include "reactor/case.hpp"
#include "reactor/case_file.hpp"
#include "study/cores.hpp"

namespace morvel::capi {

// The most threads a caller may ask for, as the host's -j.
inline constexpr int threads_max = static_cast<int>(reactor::max_threads);

// A message as a C string may carry it: a NUL in a value it quotes (a TOML
// string may hold "\u0000") would end it there, so it is written as TOML
// writes it.
inline std::string c_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    if (ch == '\0')
      out += "\\u0000";
    else
      out += ch;
  }
  return out;
}

// The case as a JSON object of the TOML file's sections and keys, a field
// the case leaves out left out (morvel_reactor.cpp): what a run and a
// search's optimum hand back as their case.
std::string case_json(const reactor::Case &c);

// Entry row of what a handle keeps a row each of, or null for a row the
// caller has no right to (before the first, past the last).
template <class T> const T *row_of(const std::vector<T> &rows, std::int64_t row) {
  return row < 0 || static_cast<std::uint64_t>(row) >= rows.size()
             ? nullptr
             : &rows[static_cast<std::size_t>(row)];
}

// A path as the caller gives it, UTF-8 on every system.
inline std::filesystem::path utf8_path(const char *p) {
  const std::string_view s(p);
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

// While one lives, a solve through the library at path is under way: a
// library that ends the process meanwhile (exit() or quick_exit() from one
// of its calls) ends the program that loaded this interface, a C program
// or a Python interpreter, with status 1 (as an uncaught Python exception
// does) and a line on standard error naming the library, never with the
// status the library chose.  The guard of every front end
// (loader/solve_guard.hpp), under the package's name.
struct Solving : loader::SolveUnderWay {
  explicit Solving(const std::string &library, const char *doing = "during a solve")
      : loader::SolveUnderWay(end_run, library, doing) {}

private:
  // What the caller printed goes out, then the line, then status 1 at once.
  [[noreturn]] static void end_run(const std::string &library, const std::string &doing) {
    std::fflush(stdout);
    std::fprintf(stderr, "morvel: %s\n", loader::ended_the_process(library, doing).c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
};

// Opens the library at path and resolves its exports; false with error.
// No path, or an empty one, names no file: refused as a load failure (an
// empty name would open the calling program itself, which lacks the
// exports).
inline bool open_library(loader::Library &lib, const char *path, loader::Exports &e,
                         std::string &error) {
  if (!path || !*path) {
    error = loader::load_failure(path ? path : "", "no library path given");
    return false;
  }
  const Solving loading(path, "while loading");
  return loader::load_exports(lib, path, e, error);
}

// The case file at path through the reactor's guard (a regular file of at
// most 1 MiB); false with error naming the path as given.
inline bool read_case_file(const char *path, std::string &text, std::string &error) {
  if (!path || !*path) {
    error = "no case file given";
    return false;
  }
  if (reactor::read_case_file(utf8_path(path), text, error))
    return true;
  error = std::string(path) + ": " + error;
  return false;
}

// A handle's refusal of what its caller asked, the message as a C string
// may carry it.
template <class H> void refuse(H &h, std::string_view message) {
  h.status = MORVEL_REACTOR_REFUSED;
  h.message = c_text(message);
}

// A handle of type H (a run, a case study, a search) from its case, the
// file at case_path where one is given, else the text case_toml read as
// from source: read(handle, text, source) reads and checks the case and
// what is asked of it, refusing where it must, and then the library is
// opened.  Null only when out of memory; any other exception is a refusal
// that begins with doing ("the case could not be read: ").
template <class H, class Read>
H *prepare(const char *library_path, const char *case_path, const char *case_toml,
           const char *source, std::string_view doing, Read read) {
  H *h = nullptr;
  try {
    h = new H;
    std::string text;
    if (case_path) {
      if (!read_case_file(case_path, text, h->message)) {
        h->message = c_text(h->message);
        h->status = MORVEL_REACTOR_NO_CASE_FILE;
        return h;
      }
      case_toml = text.c_str();
      source = case_path;
    }
    h->library_path = library_path ? library_path : ""; // the guard names it
    if (read(*h, case_toml, source) &&
        !open_library(h->lib, library_path, h->exports, h->message)) {
      h->message = c_text(h->message);
      h->status = MORVEL_REACTOR_NO_LIBRARY;
    }
    return h;
  } catch (const std::bad_alloc &) {
    delete h;
    return nullptr;
  } catch (const std::exception &e) {
    if (!h)
      return nullptr;
    refuse(*h, std::string(doing) + e.what());
    return h;
  }
}

} // namespace morvel::capi
