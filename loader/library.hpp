// Opens the library as a simulator does: by file name, then each routine
// by its exported name.  Header-only so that the host, the tests and the
// benchmarks share it.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "morvel.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace morvel::loader {

// The library's file name as built (libmorvel.so, morvel.dll).
#ifndef MORVEL_LIBRARY_FILE
#error "MORVEL_LIBRARY_FILE must name the library's file"
#endif
inline constexpr const char *library_file = MORVEL_LIBRARY_FILE;

// Directory of the running executable, with a trailing separator.
inline std::string executable_dir() {
#if defined(_WIN32)
  char buf[32768];
  DWORD len = GetModuleFileNameA(nullptr, buf, sizeof buf);
  std::string p(buf, len);
  return p.substr(0, p.find_last_of("\\/") + 1);
#else
  char buf[4096];
  ssize_t len = readlink("/proc/self/exe", buf, sizeof buf);
  if (len <= 0)
    return "./";
  std::string p(buf, static_cast<std::size_t>(len));
  return p.substr(0, p.rfind('/') + 1);
#endif
}

// The library beside the executable, where the build puts it; an installed
// host in bin/ finds it in the sibling lib/.
inline std::string default_library_path() {
  const std::string beside = executable_dir() + library_file;
  const std::string installed = executable_dir() + "../lib/" + library_file;
  std::error_code ec;
  if (!std::filesystem::exists(beside, ec) && std::filesystem::exists(installed, ec))
    return installed;
  return beside;
}

class Library {
public:
  Library() = default;
  Library(const Library &) = delete;
  Library &operator=(const Library &) = delete;
  ~Library() { close(); }

  // Loads the library at path; on failure returns false and error() says
  // why.  A bare file name that exists in the current directory means that
  // file: the system's loader would otherwise search its own paths for it.
  bool open(const std::string &given) {
    close();
    std::string path = given;
    std::error_code ec;
    if (!given.empty() && given.find_first_of("/\\") == std::string::npos &&
        std::filesystem::is_regular_file(given, ec))
      path = "./" + given;
#if defined(_WIN32)
    handle_ = LoadLibraryA(path.c_str());
    if (!handle_) {
      const DWORD code = GetLastError();
      char text[512] = "";
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, text, sizeof text, nullptr);
      std::string msg(text);
      while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r'))
        msg.pop_back();
      error_ = "error " + std::to_string(static_cast<unsigned long>(code)) +
               (msg.empty() ? "" : ", " + msg);
    }
#else
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      const char *e = dlerror();
      error_ = e ? e : "dlopen failed";
    }
#endif
    return handle_ != nullptr;
  }

  // The export of that name, or null.
  morvel_routine *routine(const char *name) const {
    if (!handle_)
      return nullptr;
#if defined(_WIN32)
    return reinterpret_cast<morvel_routine *>(
        reinterpret_cast<void *>(GetProcAddress(handle_, name)));
#else
    return reinterpret_cast<morvel_routine *>(dlsym(handle_, name));
#endif
  }

  const std::string &error() const { return error_; }

private:
  void close() {
    if (!handle_)
      return;
#if defined(_WIN32)
    FreeLibrary(handle_);
#else
    dlclose(handle_);
#endif
    handle_ = nullptr;
  }

#if defined(_WIN32)
  HMODULE handle_ = nullptr;
#else
  void *handle_ = nullptr;
#endif
  std::string error_;
};

} // namespace morvel::loader
