// What a reactor run shows: the table on a stream and the two CSV files.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "reactor/reactor.hpp"

namespace morvel::host {

// The outlet table, the table over the run and the best time on stream.
void print_table(std::FILE *out, const reactor::Case &c, const reactor::Result &r);

// The inlet temperature as a heading states it: "900 K", or a course's
// first and last temperatures and its points ("402 K at t = 0 to 980 K
// at 0.355 h, a course of 5 points"), or a held conversion's start and
// highest.
std::string inlet_T_text(const reactor::Case &c);

// The line on the best time on stream of a run with a cycle, or why there
// is none; nothing without a cycle.
void print_best_time(std::FILE *out, const reactor::Case &c, const reactor::Result &r);

// The two files --csv DIR writes, as paths a user reads: DIR/outlet.csv.
struct CsvFiles {
  std::string outlet, profiles;
};
CsvFiles csv_files(const std::string &dir);

// Whether --csv dir can take the files, checked before the solve: the
// directory (created if missing) takes a new file and neither file there is
// anything but a regular file we may replace.  created gets the directories
// made for it, deepest first.  On failure error says why, in a user's words.
bool csv_dir_ok(const std::string &dir, std::vector<std::filesystem::path> &created,
                std::string &error);

// outlet.csv and profiles.csv in dir (created if missing), every number the
// shortest decimal that reads back to the same double.  Each file is
// written under a temporary name and renamed into place once both are
// whole: a reader, or another run writing the same directory, sees an
// earlier file or a whole new one.  On failure error names the file and
// the reason, and the earlier files stay.
bool write_csv(const std::string &dir, const reactor::Result &r, std::string &error);

} // namespace morvel::host
