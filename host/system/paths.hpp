// Paths as the host handles them.  A path arrives as UTF-8 text (on
// Windows main converts the wide command line once) and becomes a
// std::filesystem::path through native(), never through the narrow code
// page; a message shows it back as UTF-8 through path_text().  And the checks
// an output path gets before the solve, so that a long run does not end in
// a refusal: the directory takes a new file, and a file already there may
// be replaced.
#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace morvel::host {

// The path named by UTF-8 text.
inline std::filesystem::path native(const std::string &utf8) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t *>(utf8.data()), utf8.size()));
}

// A path as UTF-8 text, for a message.
inline std::string path_text(const std::filesystem::path &p) {
  const std::u8string u = p.u8string();
  return std::string(reinterpret_cast<const char *>(u.data()), u.size());
}

// A random suffix for a file of our own beside a user's.
inline std::string random_suffix() { return std::to_string(std::random_device{}()); }

// Whether a file can be created in dir, found by creating one and removing
// it; why says the system's reason if not.
inline bool writable_dir(const std::filesystem::path &dir, std::string &why) {
  const std::filesystem::path probe = dir / (".morvel-probe-" + random_suffix());
  std::ofstream f(probe);
  if (!f) {
    why = std::strerror(errno);
    return false;
  }
  f.close();
  std::error_code ec;
  std::filesystem::remove(probe, ec);
  return true;
}

// The directories that creating dir would make, deepest first: those not
// there yet.
inline std::vector<std::filesystem::path> missing_dirs(const std::filesystem::path &dir) {
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (std::filesystem::path p = dir.has_filename() ? dir : dir.parent_path();
       !p.empty() && !std::filesystem::exists(std::filesystem::symlink_status(p, ec));
       p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path())
      break;
  }
  return missing;
}

// The directory an output option names (--csv DIR), made where missing
// and able to take files; made gains the directories it made, deepest
// first, so that a run that writes nothing can take them away again.
// False with error saying why not.
inline bool output_dir_ok(const std::string &option, const std::string &dir,
                          std::vector<std::filesystem::path> &made, std::string &error) {
  if (dir.empty()) {
    error = option + ": the directory name is empty";
    return false;
  }
  const std::filesystem::path path = native(dir);
  for (const std::filesystem::path &p : missing_dirs(path))
    made.push_back(p);
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec || !std::filesystem::is_directory(path)) {
    error = option + " " + dir + ": cannot create the directory" +
            (ec ? ": " + ec.message() : std::string());
    return false;
  }
  std::string why;
  if (!writable_dir(path, why)) {
    error = option + " " + dir + ": cannot write files there: " + why;
    return false;
  }
  return true;
}

// The directories a run made for its output, taken away again (each only
// while empty) unless the run wrote something there and keeps them.
struct MadeDirs {
  std::vector<std::filesystem::path> dirs; // deepest first
  bool keep = false;
  MadeDirs() = default;
  MadeDirs(const MadeDirs &) = delete;
  MadeDirs &operator=(const MadeDirs &) = delete;
  ~MadeDirs() { take_away(); }
  // Also for a run that ends before its destructors run.
  void take_away() const {
    if (keep)
      return;
    std::error_code ec;
    for (const std::filesystem::path &d : dirs)
      std::filesystem::remove(d, ec); // only an empty directory goes
  }
};

// Why an existing file at path may not be replaced, or empty: a directory,
// anything but a regular file (a FIFO would block the write, a device would
// take it), a file without any write permission (refused whoever runs us,
// root too, as a file marked read-only), a file we may not write.  Nothing
// there is fine.
inline std::string replace_refusal(const std::filesystem::path &path) {
#if defined(_WIN32)
  // Windows has one write permission, the read-only attribute.
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st))
    return "";
  if (std::filesystem::is_directory(st))
    return "is a directory";
  if (!std::filesystem::is_regular_file(st))
    return "is not a regular file";
  if ((st.permissions() & std::filesystem::perms::owner_write) == std::filesystem::perms::none)
    return "the file is read-only";
  return "";
#else
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return errno == ENOENT ? std::string() : std::string(std::strerror(errno));
  if (S_ISDIR(st.st_mode))
    return "is a directory";
  if (!S_ISREG(st.st_mode))
    return "is not a regular file";
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
    return "the file is read-only";
  if (access(path.c_str(), W_OK) != 0)
    return std::string("cannot write the file: ") + std::strerror(errno);
  return "";
#endif
}

} // namespace morvel::host
