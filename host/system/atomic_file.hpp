// An output file that a reader sees whole or not at all: written under a
// temporary name in its directory and renamed over the target once every
// byte is on disk.  A reader of the target, or a second run writing it at
// the same time, sees the old file or a whole new one, never a mix; a
// failed write leaves the old file (or none) and no temporary behind.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "host/system/paths.hpp"

namespace morvel::host {

class AtomicFile {
public:
  // Text (a CSV, a script: line ends as the system writes them) or binary
  // (a picture: every byte as given).
  enum class Kind { text, binary };
  explicit AtomicFile(std::filesystem::path target, Kind kind = Kind::text)
      : target_(std::move(target)) {
    const std::filesystem::path dir =
        target_.has_parent_path() ? target_.parent_path() : std::filesystem::path(".");
    std::string name(1, '.'); // hidden, and beside the target: the same file system
    name.append(path_text(target_.filename())).append(".morvel-").append(random_suffix());
    temp_ = dir / native(name);
    // Created new, never through a file or link already there.
#if defined(_WIN32)
    const bool text = kind == Kind::text;
    const int fd = _wopen(temp_.c_str(),
                          _O_CREAT | _O_EXCL | _O_WRONLY | (text ? _O_TEXT : _O_BINARY),
                          _S_IREAD | _S_IWRITE);
    f_ = fd < 0 ? nullptr : _wfdopen(fd, text ? L"w" : L"wb");
#else
    (void)kind; // one kind of file here
    const int fd = ::open(temp_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    f_ = fd < 0 ? nullptr : fdopen(fd, "w");
#endif
    if (!f_) {
      fail();
      if (fd >= 0) {
#if defined(_WIN32)
        _close(fd);
#else
        ::close(fd);
#endif
      }
      temp_.clear(); // nothing of ours to remove
    }
  }
  ~AtomicFile() {
    if (f_)
      std::fclose(f_);
    discard();
  }
  AtomicFile(const AtomicFile &) = delete;
  AtomicFile &operator=(const AtomicFile &) = delete;

  // Appends text; the first failure is kept with its reason.
  void write(std::string_view text) {
    if (f_ && why_.empty() && std::fwrite(text.data(), 1, text.size(), f_) != text.size())
      fail();
  }

  // Flushes and closes the temporary file: whether every byte reached the
  // disk, and if not error says why (naming the target, as the user does).
  bool finish(std::string &error) {
    if (f_) {
      if ((std::fflush(f_) != 0 || std::ferror(f_)) && why_.empty())
        fail();
      if (why_.empty() && !on_disk(f_))
        fail();
      if (std::fclose(f_) != 0 && why_.empty())
        fail();
      f_ = nullptr;
    }
    if (why_.empty())
      return true;
    error = "cannot write " + path_text(target_) + ": " + why_;
    discard();
    return false;
  }

  // Renames the finished file over the target.  A target that turned into
  // something we may not replace while we wrote (read-only, a directory) is
  // left as it is.
  bool commit(std::string &error) {
    if (!why_.empty() || f_ || temp_.empty()) {
      error = "cannot write " + path_text(target_) + ": the file was not finished";
      return false;
    }
    const std::string refusal = replace_refusal(target_);
    if (!refusal.empty()) {
      error = "cannot replace " + path_text(target_) + ": " + refusal;
      discard();
      return false;
    }
    std::error_code ec;
    std::filesystem::rename(temp_, target_, ec);
    if (ec) {
      error = "cannot write " + path_text(target_) + ": " + ec.message();
      discard();
      return false;
    }
    temp_.clear();
    return true;
  }

private:
  // The bytes flushed to the file on the disk itself, before the rename
  // makes them the target: a crash after it finds the new file whole.
  static bool on_disk(std::FILE *f) {
#if defined(_WIN32)
    return _commit(_fileno(f)) == 0;
#else
    return fsync(fileno(f)) == 0;
#endif
  }
  void fail() { why_ = std::strerror(errno); }
  void discard() {
    if (temp_.empty())
      return;
    std::error_code ec;
    std::filesystem::remove(temp_, ec);
    temp_.clear();
  }
  std::filesystem::path target_, temp_;
  std::FILE *f_ = nullptr;
  std::string why_;
};

} // namespace morvel::host
