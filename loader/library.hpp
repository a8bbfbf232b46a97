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

#if defined(_WIN32)
// Paths are UTF-8 text in the host; Windows takes them wide.
inline std::wstring wide(const std::string &utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                    nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0)
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}
inline std::string utf8(const wchar_t *w, int len) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
  return s;
}
#endif

// Directory of the running executable, with a trailing separator.
inline std::string executable_dir() {
#if defined(_WIN32)
  wchar_t buf[32768];
  const DWORD len = GetModuleFileNameW(nullptr, buf, sizeof buf / sizeof buf[0]);
  const std::string p = utf8(buf, static_cast<int>(len));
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
  const auto path = [](const std::string &s) {
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t *>(s.data()), s.size()));
  };
  if (!std::filesystem::exists(path(beside), ec) && std::filesystem::exists(path(installed), ec))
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
        std::filesystem::is_regular_file(
            std::filesystem::path(std::u8string(
                reinterpret_cast<const char8_t *>(given.data()), given.size())),
            ec))
      path = "./" + given;
#if defined(_WIN32)
    handle_ = LoadLibraryW(wide(path).c_str());
    if (!handle_) {
      const DWORD code = GetLastError();
      wchar_t text[512] = L"";
      const DWORD len =
          FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                         code, 0, text, sizeof text / sizeof text[0], nullptr);
      std::string msg = utf8(text, static_cast<int>(len));
      while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r'))
        msg.pop_back();
      // Left as inserts, the system's text names the file "%1".
      for (std::size_t at; (at = msg.find("%1")) != std::string::npos;)
        msg.replace(at, 2, "'" + path + "'");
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
