// The table of sensitivities, as `sensitivity` prints it and `optimize`
// at its optimum.
#pragma once

#include <string>
#include <vector>

#include "study/sensitivity.hpp"

namespace morvel::host {

// Per figure and field the value, its error estimate and the normalised
// value with its own, each shown to the digits its estimate allows; a kink
// with its two one-sided slopes.
void print_sensitivities(const std::vector<std::string> &figures,
                         const std::vector<const reactor::Field *> &fields,
                         const reactor::sensitivity::Answer &a);

} // namespace morvel::host
