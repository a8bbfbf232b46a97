// Loads the library as a simulator does: by file name, then each routine
// by its exported name.  Header-only so that the host, the tests and the
// benchmarks share it.
#pragma once

#include <string>

#include "morvel.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace morvel::host {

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

// The library beside the executable: where the build and the install put it.
inline std::string default_library_path() {
  return executable_dir() + library_file;
}

class Library {
public:
  Library() = default;
  Library(const Library &) = delete;
  Library &operator=(const Library &) = delete;
  ~Library() { close(); }

  // Loads the library at path; on failure returns false and error() says why.
  bool open(const std::string &path) {
    close();
#if defined(_WIN32)
    handle_ = LoadLibraryA(path.c_str());
    if (!handle_)
      error_ = "LoadLibrary failed with error " +
               std::to_string(static_cast<unsigned long>(GetLastError()));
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

} // namespace morvel::host
