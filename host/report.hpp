// What a reactor run shows: the table on a stream and the two CSV files.
#pragma once

#include <cstdio>
#include <string>

#include "reactor/reactor.hpp"

namespace morvel::host {

void print_table(std::FILE *out, const reactor::Case &c, const reactor::Result &r);

// outlet.csv and profiles.csv in dir (created if missing).
bool write_csv(const std::string &dir, const reactor::Result &r, std::string &error);

} // namespace morvel::host
