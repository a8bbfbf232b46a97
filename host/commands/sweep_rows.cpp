#include "host/commands/sweep_rows.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "host/system/atomic_file.hpp"
#include "host/format.hpp"
#include "host/system/paths.hpp"
#include "host/system/sha256.hpp"
#include "text/decimal.hpp"
#include "text/split.hpp"

namespace morvel::host {

namespace fs = std::filesystem;
namespace study = reactor::study;
using reactor::BestTime;

std::string csv_text(std::string s) {
  std::replace(s.begin(), s.end(), '\n', ' ');
  std::replace(s.begin(), s.end(), '\r', ' ');
  if (s.find_first_of(",\"") == std::string::npos)
    return s;
  std::string q = "\"";
  for (char ch : s) {
    q.push_back(ch);
    if (ch == '"')
      q.push_back('"');
  }
  return q + "\"";
}

namespace {

// csv_fields into out, reusing its strings; an unquoted field (all but a
// status with a comma) is taken whole.
void split_fields(std::string_view line, std::vector<std::string> &out) {
  std::size_t n = 0;
  const auto next = [&]() -> std::string & {
    if (out.size() == n)
      out.emplace_back();
    std::string &f = out[n++];
    f.clear();
    return f;
  };
  std::size_t i = 0;
  for (;;) {
    std::string &f = next();
    if (i < line.size() && line[i] == '"') {
      for (++i; i < line.size(); ++i) {
        if (line[i] != '"')
          f.push_back(line[i]);
        else if (i + 1 < line.size() && line[i + 1] == '"')
          f.push_back(line[++i]);
        else
          break;
      }
      ++i; // the closing quote; what follows it up to a comma is kept as it is
    }
    const std::size_t end = std::min(line.find(',', std::min(i, line.size())), line.size());
    if (i < end)
      f.append(line.substr(i, end - i));
    if (end == line.size())
      break;
    i = end + 1;
  }
  out.resize(n);
}

} // namespace

std::vector<std::string> csv_fields(std::string_view line) {
  std::vector<std::string> out;
  split_fields(line, out);
  return out;
}

namespace {

constexpr BestTime::Outcome outcomes[] = {BestTime::Outcome::not_sought, BestTime::Outcome::found,
                                          BestTime::Outcome::still_rising,
                                          BestTime::Outcome::never_positive};

// Longer than any row: a thousand reported times of some twenty figures
// are half a megabyte.
constexpr std::size_t longest_line = std::size_t(64) << 20;

// Whether a figure's field is empty or made of a number's characters with
// a digit among them (or is an infinity): a cheap look, for millions of
// rows, that catches a field edited into words.
bool number_like(std::string_view s) {
  if (s.empty() || s == "inf" || s == "-inf")
    return true;
  bool digit = false;
  for (char c : s) {
    if (c >= '0' && c <= '9')
      digit = true;
    else if (c != '.' && c != 'e' && c != '-' && c != '+')
      return false;
  }
  return digit;
}

} // namespace

std::string header_line(const study::Design &d, const std::vector<double> &at) {
  return text::joined(study::column_names(d, at), ",");
}

std::string study_row(std::size_t number, std::span<const double> x, const study::Outcome &o,
                      const std::vector<double> &at) {
  std::string row = std::to_string(number);
  for (double v : x)
    row.append(1, ',').append(format::csv(v));
  switch (o.status) {
  case study::Status::ok:
    row += ",ok";
    break;
  case study::Status::stopped:
    row.append(1, ',').append(csv_text("stopped: " + o.reason));
    break;
  case study::Status::failed:
    row.append(1, ',').append(csv_text("failed: " + o.reason));
    break;
  }
  const std::size_t best = study::best_time_position(at);
  const std::vector<double> figures = study::figures_of(o.result, at);
  for (std::size_t j = 0; j < figures.size(); ++j) {
    // A case that did not run to its end has no best time: its run ended
    // before the average could peak.
    if (j == best)
      row.append(1, ',').append(o.status == study::Status::ok
                                    ? study::best_time_text(o.result.best.outcome)
                                    : std::string_view());
    row.append(1, ',').append(format::csv(figures[j]));
  }
  return row;
}

std::string row_line(const study::Design &d, const std::vector<double> &at,
                     const study::Outcome &o) {
  const std::vector<double> x = d.point(o.index);
  return study_row(o.index + 1, x, o, at);
}

std::string sweep_line(const std::string &header, const reactor::Case &base,
                       const study::Design &d, std::size_t shard_k, std::size_t shard_n) {
  Sha256 h;
  h.add(header + "\n" + reactor::case_toml(base) + "\n");
  study::design_text(d, [&h](std::string_view text) { h.add(text); });
  return "morvel-host sweep " + h.hex() + " shard " + std::to_string(shard_k) + "/" +
         std::to_string(shard_n) + " of " + std::to_string(d.count) + " cases";
}

bool library_line(const fs::path &file, const std::string &given, std::string &line,
                  std::string &error) {
  std::ifstream in(file, std::ios::binary);
  Sha256 h;
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    h.add(buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (!in.eof()) {
    error = "cannot read the library " + given + " to name it beside the rows: " +
            std::strerror(errno);
    return false;
  }
  line = "library " + h.hex() + " " + given;
  return true;
}

bool write_name(const fs::path &file, const SweepName &name, std::string &error) {
  AtomicFile f(file);
  f.write(name.text());
  return f.finish(error) && f.commit(error);
}

bool read_name(const fs::path &file, SweepName &name) {
  std::ifstream in(file, std::ios::binary);
  const auto line = [&](std::string &s) {
    if (!std::getline(in, s))
      return false;
    if (!s.empty() && s.back() == '\r')
      s.pop_back();
    return true;
  };
  if (!line(name.sweep))
    return false;
  if (!line(name.library))
    name.library.clear();
  return true;
}

// --- the file itself

namespace {

#if defined(_WIN32)
HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::string system_text(DWORD code) {
  wchar_t text[512] = L"";
  const DWORD len = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, text, sizeof text / sizeof text[0], nullptr);
  std::string s = path_text(fs::path(std::wstring(text, len)));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.'))
    s.pop_back();
  return s.empty() ? "error " + std::to_string(code) : s;
}

OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset & 0xffffffffu);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

// The byte locked: far past any file's end, so that the lock, which
// Windows enforces on the bytes it covers, keeps no reader from the rows.
constexpr std::uint64_t lock_offset = std::uint64_t(1) << 62;
#endif

// Reads up to n bytes at offset; the count, 0 at the end, -1 on an error.
long long read_at(std::intptr_t handle, char *to, std::size_t n, std::uint64_t offset,
                  std::string &why) {
#if defined(_WIN32)
  OVERLAPPED o = at_offset(offset);
  DWORD got = 0;
  if (!ReadFile(as_handle(handle), to, static_cast<DWORD>(n), &got, &o)) {
    const DWORD e = GetLastError();
    if (e == ERROR_HANDLE_EOF)
      return 0;
    why = system_text(e);
    return -1;
  }
  return got;
#else
  for (;;) {
    const ssize_t got = pread(static_cast<int>(handle), to, n, static_cast<off_t>(offset));
    if (got >= 0)
      return got;
    if (errno != EINTR) {
      why = std::strerror(errno);
      return -1;
    }
  }
#endif
}

} // namespace

RowsFile::RowsFile() = default;

RowsFile::~RowsFile() { release(); }

void RowsFile::release() {
  if (handle_ == -1)
    return;
  // A file this run created and never wrote a line to goes again; on Linux
  // while the lock holds, so that no other run takes it meanwhile.
  const bool remove = created_ && !wrote_;
#if defined(_WIN32)
  CloseHandle(as_handle(handle_));
  if (remove)
    DeleteFileW(path_.c_str()); // fails, rightly, if another run has opened it since
#else
  if (remove)
    ::unlink(path_.c_str());
  ::close(static_cast<int>(handle_));
#endif
  handle_ = -1;
}

namespace {

// Whether the file open at handle holds nothing; an unreadable size is
// taken for something.
bool holds_nothing(std::intptr_t handle) {
#if defined(_WIN32)
  LARGE_INTEGER size;
  return GetFileSizeEx(as_handle(handle), &size) && size.QuadPart == 0;
#else
  struct stat st;
  return fstat(static_cast<int>(handle), &st) == 0 && st.st_size == 0;
#endif
}

// Stands in for the moment between another run's creating the file and
// its locking it, for the tests of two runs that start together.
void let_a_racer_in() {
  if (const char *ms = std::getenv("MORVEL_ROWS_RACE_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
}

} // namespace

RowsFile::Taken RowsFile::take(const fs::path &path, std::string &error) {
  path_ = path;
  // A file removed or replaced between the open and the lock (by a run
  // that created it and gave up) is opened again.
  for (int attempt = 0; attempt < 100; ++attempt) {
#if defined(_WIN32)
    // No one may delete or rename it while it is open: what the lock holds
    // stays the file at the path.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    bool created = true;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
      created = false;
      h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD e = GetLastError();
      if (e == ERROR_FILE_NOT_FOUND)
        continue;
      error = "cannot open " + path_text(path) + ": " + system_text(e);
      return Taken::failed;
    }
    if (created)
      let_a_racer_in();
    OVERLAPPED o = at_offset(lock_offset);
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &o)) {
      const DWORD e = GetLastError();
      CloseHandle(h);
      if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING)
        return Taken::busy;
      error = "cannot lock " + path_text(path) + ": " + system_text(e);
      return Taken::failed;
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
    // The file is ours to start if it holds nothing: made by us, or by a
    // run that has not locked it yet (or was killed before it wrote).  One
    // we made that holds rows was taken by another run before our lock.
    created_ = holds_nothing(handle_);
    return created_ ? Taken::created : Taken::opened;
#else
    bool created = true;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) {
      created = false;
      fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    }
    if (fd < 0) {
      if (errno == ENOENT)
        continue;
      error = "cannot open " + path_text(path) + ": " + std::strerror(errno);
      return Taken::failed;
    }
    if (created)
      let_a_racer_in();
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      ::close(fd);
      if (e == EWOULDBLOCK)
        return Taken::busy;
      error = "cannot lock " + path_text(path) + ": " + std::strerror(e);
      return Taken::failed;
    }
    struct stat mine, there;
    if (fstat(fd, &mine) != 0 || stat(path.c_str(), &there) != 0 ||
        mine.st_dev != there.st_dev || mine.st_ino != there.st_ino) {
      ::close(fd);
      continue;
    }
    handle_ = fd;
    created_ = holds_nothing(handle_); // as on Windows, above
    return created_ ? Taken::created : Taken::opened;
#endif
  }
  error = "cannot open " + path_text(path) + ": it is replaced again and again";
  return Taken::failed;
}

namespace {

// A resume's look at each line of sweep.csv: the header, then rows of the
// run's cases, each once, with its case's values, a status and figures.
class RowCheck {
public:
  RowCheck(const study::Design &d, const std::vector<double> &at, const study::Slice &todo,
           RowsFile::Held &out)
      : d_(d), todo_(todo), out_(out), header_(header_line(d, at)),
        columns_(study::column_names(d, at)), k_(d.fields.size()), status_(1 + k_),
        best_(static_cast<std::size_t>(
            std::find(columns_.begin(), columns_.end(), study::best_time_column) -
            columns_.begin())) {
    out_.header = false;
    out_.done = CaseSet(d.count);
  }

  // The next line, without its line break; false with why.
  bool take(std::string_view line, std::string &why) {
    ++line_no_;
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr)
      line.remove_suffix(1);
    if (line_no_ == 1)
      return header(line, cr, why);
    std::size_t i = 0;
    if (!fields(line, why) || !case_of(i, why) || !values(i, why) || !words(why))
      return false;
    out_.done.add(i);
    return true;
  }

  std::uint64_t lines() const { return line_no_; }
  // The header's line break, which the rows added after them keep.
  const char *line_end() const { return crlf_ ? "\r\n" : "\n"; }

private:
  std::string at_line() const { return "line " + std::to_string(line_no_) + ": "; }

  bool header(std::string_view line, bool cr, std::string &why) {
    if (line != header_) {
      why = "line 1 is another header than this sweep's rows have";
      return false;
    }
    out_.header = true;
    crlf_ = cr;
    return true;
  }

  bool fields(std::string_view line, std::string &why) {
    split_fields(line, f_);
    if (f_.size() == columns_.size())
      return true;
    why = at_line() + std::to_string(f_.size()) + " fields where the header has " +
          std::to_string(columns_.size());
    return false;
  }

  // The row's case, i (from 0): one of the sweep's, in the slice, once.
  bool case_of(std::size_t &i, std::string &why) {
    std::size_t n = 0;
    const std::string &number = f_[0];
    const auto r = std::from_chars(number.data(), number.data() + number.size(), n);
    if (r.ec != std::errc() || r.ptr != number.data() + number.size() || n == 0 ||
        n > d_.count) {
      why = at_line() + "'" + number + "' is not a case of this sweep (1 to " +
            std::to_string(d_.count) + ")";
      return false;
    }
    i = n - 1;
    if (!todo_.contains(i)) {
      why = at_line() + "case " + number + " is not in this slice of the sweep";
      return false;
    }
    if (out_.done.has(i)) {
      why = at_line() + "case " + number + " is there twice";
      return false;
    }
    return true;
  }

  // The value written reads back to the case's, bit for bit.
  bool values(std::size_t i, std::string &why) {
    const std::vector<double> values = d_.point(i);
    for (std::size_t j = 0; j < k_; ++j) {
      const std::string &v = f_[1 + j];
      double x;
      const auto res = std::from_chars(v.data(), v.data() + v.size(), x);
      if (res.ec != std::errc() || res.ptr != v.data() + v.size() || x != values[j]) {
        why = at_line() + "case " + f_[0] + " has " + d_.fields[j]->name() + " = " + v +
              ", and this sweep's case " + f_[0] + " has " + format::csv(values[j]);
        return false;
      }
    }
    return true;
  }

  // The status, the best time's words and the figures, as a run writes them.
  bool words(std::string &why) {
    const std::string &s = f_[status_];
    if (s != "ok" && !s.starts_with("stopped: ") && !s.starts_with("failed: ")) {
      why = at_line() + "the status '" + s + "' is none of ok, stopped: <reason>, failed: <reason>";
      return false;
    }
    if (std::none_of(std::begin(outcomes), std::end(outcomes),
                     [&](BestTime::Outcome o) { return f_[best_] == study::best_time_text(o); })) {
      why = at_line() + "'" + f_[best_] + "' is not how a search for the best time ended (found, "
            "still rising, never positive, or empty)";
      return false;
    }
    // The figures are numbers as format::csv writes them, or empty.
    for (std::size_t j = status_ + 1; j < f_.size(); ++j) {
      if (j != best_ && !number_like(f_[j])) {
        why = at_line() + columns_[j] + " = '" + f_[j] + "' is not a number";
        return false;
      }
    }
    return true;
  }

  const study::Design &d_;
  const study::Slice &todo_;
  RowsFile::Held &out_;
  const std::string header_;
  const std::vector<std::string> columns_;
  const std::size_t k_, status_, best_;
  std::vector<std::string> f_;
  std::uint64_t line_no_ = 0;
  bool crlf_ = false;
};

// Each whole line of the file to check, streamed a chunk at a time,
// whatever the file's size.  offset: the bytes read; whole: those up to
// the last line break.
bool take_lines(std::intptr_t handle, const fs::path &path, RowCheck &check,
                std::uint64_t &offset, std::uint64_t &whole, std::string &error) {
  static constexpr std::size_t chunk = 1 << 20;
  std::vector<char> buf(chunk);
  std::string line, why;
  for (;;) {
    const long long got = read_at(handle, buf.data(), chunk, offset, why);
    if (got < 0) {
      error = "cannot read " + path_text(path) + ": " + why;
      return false;
    }
    if (got == 0)
      return true;
    std::string_view rest(buf.data(), static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
    for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos;) {
      const std::string_view piece = rest.substr(0, nl);
      rest.remove_prefix(nl + 1);
      whole += line.size() + piece.size() + 1;
      bool good;
      if (line.empty()) {
        good = check.take(piece, why);
      } else {
        line.append(piece);
        good = check.take(line, why);
        line.clear();
      }
      if (!good) {
        error = path_text(path) + " " + why;
        return false;
      }
    }
    line.append(rest);
    if (line.size() > longest_line) {
      error = path_text(path) + " line " + std::to_string(check.lines() + 1) + " runs on for "
              "more than " + std::to_string(longest_line >> 20) + " MiB without a line break: "
              "not a row of a sweep";
      return false;
    }
  }
}

} // namespace

bool RowsFile::read(const study::Design &d, const std::vector<double> &at,
                    const study::Slice &todo, Held &out, std::string &error) {
  RowCheck check(d, at, todo, out);
  std::uint64_t offset = 0, whole = 0;
  const bool taken = take_lines(handle_, path_, check, offset, whole, error);
  if (out.header)
    line_end_ = check.line_end();
  if (!taken)
    return false;
  end_ = whole;
  if (!out.header) { // not even a whole header: nothing to keep
    end_ = 0;
    return true;
  }
  // A last line cut short by a run that was killed while writing it.
  std::string why;
  if (offset > whole && !cut(whole, why)) {
    error = "cannot cut the unfinished last row of " + path_text(path_) + ": " + why;
    return false;
  }
  return true;
}

bool RowsFile::holds_line() {
  std::vector<char> buf(1 << 16);
  std::string why;
  for (std::uint64_t offset = 0;;) {
    const long long got = read_at(handle_, buf.data(), buf.size(), offset, why);
    if (got < 0)
      return true; // unreadable: not taken for empty
    if (got == 0)
      return false;
    if (std::memchr(buf.data(), '\n', static_cast<std::size_t>(got)))
      return true;
    offset += static_cast<std::uint64_t>(got);
  }
}

bool RowsFile::empty(std::string &error) {
  std::string why;
  if (!cut(0, why)) {
    error = "cannot empty " + path_text(path_) + ": " + why;
    return false;
  }
  end_ = 0;
  line_end_ = "\n";
  return true;
}

bool RowsFile::cut(std::uint64_t size, std::string &why) {
#if defined(_WIN32)
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(as_handle(handle_), to, nullptr, FILE_BEGIN) ||
      !SetEndOfFile(as_handle(handle_))) {
    why = system_text(GetLastError());
    return false;
  }
#else
  while (ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) {
      why = std::strerror(errno);
      return false;
    }
  }
#endif
  return true;
}

bool RowsFile::write_all(const char *p, std::size_t n, std::string &why) {
  std::uint64_t at = end_;
  while (n > 0) {
#if defined(_WIN32)
    OVERLAPPED o = at_offset(at);
    DWORD put = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    if (!WriteFile(as_handle(handle_), p, ask, &put, &o)) {
      why = system_text(GetLastError());
      return false;
    }
#else
    const ssize_t put = pwrite(static_cast<int>(handle_), p, n, static_cast<off_t>(at));
    if (put < 0 && errno == EINTR)
      continue;
    if (put < 0) {
      why = std::strerror(errno);
      return false;
    }
#endif
    if (put == 0) {
      why = "the system took none of it";
      return false;
    }
    p += put;
    n -= static_cast<std::size_t>(put);
    at += static_cast<std::uint64_t>(put);
  }
  return true;
}

bool RowsFile::add(std::string_view line) {
  if (!error_.empty() || handle_ == -1)
    return false;
  std::string text;
  text.reserve(line.size() + 2);
  text.append(line).append(line_end_);
  std::string why;
  if (write_all(text.data(), text.size(), why)) {
    end_ += text.size();
    wrote_ = true;
    return true;
  }
  error_ = "cannot write " + path_text(path_) + ": " + why;
  std::string cut_why;
  if (cut(end_, cut_why))
    error_ += "; the file is cut back to its last whole row";
  else
    error_ += "; its last row is cut short (cutting it off failed: " + cut_why +
              "), and --resume drops it";
  return false;
}

bool RowsFile::finish() {
  if (handle_ == -1)
    return error_.empty();
  bool synced;
  std::string why;
#if defined(_WIN32)
  synced = FlushFileBuffers(as_handle(handle_)) != 0;
  if (!synced)
    why = system_text(GetLastError());
#else
  synced = fsync(static_cast<int>(handle_)) == 0;
  if (!synced)
    why = std::strerror(errno);
#endif
  if (!synced && error_.empty())
    error_ = "cannot write " + path_text(path_) + ": " + why;
  return error_.empty();
}

} // namespace morvel::host
