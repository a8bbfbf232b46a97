// The rows of a case study in DIR/sweep.csv: their columns and text, the
// file owned by the one run that writes it (a lock held from before the
// first write to the end), each row added by one write and cut back to the
// last whole row when a write fails, and the rows already there read back
// for --resume, every row checked against the sweep it claims to be of.
// Beside them DIR/sweep.digest names the sweep and the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "study/study.hpp"

namespace morvel::host {

inline constexpr const char *rows_name = "sweep.csv";
// A line of its own file rather than a comment in the CSV, which not every
// reader skips.
inline constexpr const char *digest_name = "sweep.digest";

// A CSV field: quoted where it holds a comma, a quote or a line break (a
// line break becomes a space: one row is one line).
std::string csv_text(std::string s);
// The fields of one CSV line as csv_text writes them.
std::vector<std::string> csv_fields(std::string_view line);

// The header and a row of a case study's rows, study::column_names: the
// case number (from 1), the varied values, the status (ok, stopped:
// <reason>, failed: <reason>), the figures with the best time's outcome
// before the best time.  study_row is the one writer of such a row, for
// sweep.csv and optimize.csv alike.
std::string header_line(const reactor::study::Design &d, const std::vector<double> &at);
std::string study_row(std::size_t number, std::span<const double> x,
                      const reactor::study::Outcome &o, const std::vector<double> &at);
std::string row_line(const reactor::study::Design &d, const std::vector<double> &at,
                     const reactor::study::Outcome &o);

// What sweep.digest says: the sweep (a SHA-256 of the header, the base
// case as TOML and every case's values, then the slice) and the library
// its rows were computed with (a SHA-256 of its file, then the path given).
struct SweepName {
  std::string sweep, library;
  std::string text() const { return sweep + "\n" + library + "\n"; }
  // The same library's file, whatever its path.
  bool same_library(const SweepName &o) const {
    const auto digest = [](const std::string &line) { // "library HEX", the path after it
      return line.substr(0, line.find(' ', line.find(' ') + 1));
    };
    return digest(library) == digest(o.library);
  }
};
std::string sweep_line(const std::string &header, const reactor::Case &base,
                       const reactor::study::Design &d, std::size_t shard_k, std::size_t shard_n);
// The library's line, from its file's bytes; false with error if the file
// cannot be read.
bool library_line(const std::filesystem::path &file, const std::string &given,
                  std::string &line, std::string &error);

// Which of a sweep's cases have their rows: one bit a case.
class CaseSet {
public:
  explicit CaseSet(std::size_t count = 0) : bits_(count, false) {}
  bool has(std::size_t i) const { return i < bits_.size() && bits_[i]; }
  void add(std::size_t i) {
    if (!bits_[i]) {
      bits_[i] = true;
      ++size_;
    }
  }
  std::size_t size() const { return size_; }

private:
  std::vector<bool> bits_;
  std::size_t size_ = 0;
};

// DIR/sweep.csv while one run owns it.  Taking it creates the file or opens
// the one there and locks it (an advisory lock every sweep takes, held
// until the object goes: flock on Linux, LockFileEx on Windows); another
// run that holds it is reported, and nothing is written.
class RowsFile {
public:
  RowsFile();
  ~RowsFile(); // release()
  // Closes, and removes a file it created that holds nothing; a file it
  // found empty counts as created.  Again: nothing.
  void release();
  RowsFile(const RowsFile &) = delete;
  RowsFile &operator=(const RowsFile &) = delete;

  enum class Taken {
    created, // there was none, or an empty one: a new, empty file is ours
    opened,  // the file there is ours
    busy,    // another run holds it
    failed,  // error says why
  };
  Taken take(const std::filesystem::path &path, std::string &error);

  // The rows already in the file, for --resume: a file without a whole
  // header holds none and starts over.  Each row must be one of the cases
  // todo (indices into d) with their values, once; a last line without
  // its line break (a run killed while writing it) is cut off.  false with
  // error naming the line at fault.
  struct Held {
    bool header = false; // a whole header line: the rows go on after it
    CaseSet done;
  };
  bool read(const reactor::study::Design &d, const std::vector<double> &at,
            const reactor::study::Slice &todo, Held &out, std::string &error);

  // Whether the file holds a whole line (a header at least).
  bool holds_line();
  // Empties the file, for a sweep that starts over.
  bool empty(std::string &error);
  // Adds line and its line break (those of the header read, or \n) in one
  // write.  A failed write is cut back to the last whole line and kept in
  // error(); once one failed nothing more is written.
  bool add(std::string_view line);
  const std::string &error() const { return error_; }
  // The rows on the disk (fsync), error() saying why not; the file stays
  // open and locked until the object goes.
  bool finish();

private:
  bool write_all(const char *p, std::size_t n, std::string &why);
  bool cut(std::uint64_t size, std::string &why);

  std::filesystem::path path_;
  std::intptr_t handle_ = -1; // a descriptor, or a HANDLE on Windows
  bool created_ = false, wrote_ = false;
  std::uint64_t end_ = 0; // the end of the last whole line
  std::string line_end_ = "\n", error_;
};

// Writes sweep.digest whole through a file beside it, renamed over it.
bool write_name(const std::filesystem::path &file, const SweepName &name, std::string &error);
// Reads sweep.digest; false if it is missing or unreadable.
bool read_name(const std::filesystem::path &file, SweepName &name);

} // namespace morvel::host
