#include "reactor/case_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace morvel::reactor {

namespace fs = std::filesystem;

bool read_case_file(const fs::path &path, std::string &text, std::string &error) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (!fs::exists(st)) {
    error = ec && ec != std::errc::no_such_file_or_directory ? ec.message()
                                                              : std::string("no such file");
    return false;
  }
  if (fs::is_directory(st)) {
    error = "is a directory, not a case file";
    return false;
  }
  if (!fs::is_regular_file(st)) {
    error = "is not a regular file; a case is a TOML file";
    return false;
  }
  const std::string too_large = "is larger than 1 MiB, the most a case file may hold";
  const std::uintmax_t size = fs::file_size(path, ec);
  if (!ec && size > case_file_limit) {
    error = too_large;
    return false;
  }
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  // Read as far as one byte past the size just seen, then on in pieces if
  // the file grew, never past the limit's one byte more: a buffer of the
  // whole limit, zeroed first, cost a megabyte of page faults a run.
  text.clear();
  std::size_t piece = ec ? std::size_t{4096} : static_cast<std::size_t>(size) + 1;
  while (in && text.size() <= case_file_limit) {
    const std::size_t have = text.size();
    const std::size_t n = std::min<std::size_t>(piece, case_file_limit + 1 - have);
    text.resize(have + n);
    in.read(text.data() + have, static_cast<std::streamsize>(n));
    text.resize(have + static_cast<std::size_t>(in.gcount()));
    piece = std::size_t{1} << 16;
  }
  if (!in && !in.eof()) {
    error = "cannot read the file" + (errno ? std::string(": ") + std::strerror(errno) : "");
    return false;
  }
  if (text.size() > case_file_limit) { // it grew since
    error = too_large;
    return false;
  }
  return true;
}

} // namespace morvel::reactor
