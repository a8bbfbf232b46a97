// A case file's text, read with the guard every front end needs: only a
// regular file of at most case_file_limit bytes, so that a FIFO cannot
// block the read and a device (/dev/zero) cannot fill the memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace morvel::reactor {

// The most a case file may hold: a case is a few hundred bytes, and a
// list of a thousand times some kilobytes; anything larger (a device, a
// file given by mistake) is refused before it is read.
inline constexpr std::uintmax_t case_file_limit = 1 << 20; // 1 MiB

// Fills text with the file's content; false with error saying why ("no
// such file", "is a directory, not a case file", ...), without the path,
// which the caller names as its user gave it.
bool read_case_file(const std::filesystem::path &path, std::string &text, std::string &error);

} // namespace morvel::reactor
