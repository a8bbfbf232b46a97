// A case study's row as sweep.csv holds it, for the front ends that write
// such rows of their own (optimize.csv): the case's number, the varied
// fields' values, its status and the figures of study::figures_of, each
// number in the CSV format.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "host/format.hpp"
#include "reactor/study.hpp"

namespace morvel::host {

// A CSV field: quoted where it holds a comma or a quote, a line break as a
// space (one row is one line).
inline std::string csv_field(std::string s) {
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

inline std::string status_text(const reactor::study::Outcome &o) {
  switch (o.status) {
  case reactor::study::Status::ok:
    return "ok";
  case reactor::study::Status::stopped:
    return "stopped: " + o.reason;
  case reactor::study::Status::failed:
    break;
  }
  return "failed: " + o.reason;
}

// The row of case number (from 1) with the varied values x.
inline std::string study_row(std::size_t number, std::span<const double> x,
                             const reactor::study::Outcome &o, const std::vector<double> &at) {
  std::string row = std::to_string(number);
  for (double v : x)
    row.append(1, ',').append(format::csv(v));
  row.append(1, ',').append(csv_field(status_text(o)));
  for (double v : reactor::study::figures_of(o.result, at))
    row.append(1, ',').append(format::csv(v));
  return row;
}

} // namespace morvel::host
