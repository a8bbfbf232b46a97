// The error estimate of a run: the same case with twice the cells and
// every tolerance a tenth, and how far each outlet figure moves.
#pragma once

#include "reactor/reactor.hpp"

namespace morvel::reactor {

// The case with every tolerance a tenth, none past the allowed range, and
// its cells as they are: the same figures, computed more closely.
Case tightened_case(const Case &c);

// The case refined: twice the cells, every tolerance a tenth, none past
// the allowed range (a setting at its finest stays there).
Case refined_case(const Case &c);

// Whether refined_case changes any setting of c: false for a case already
// at the finest settings allowed, whose comparison would show nothing.
bool can_refine(const Case &c);

// A figure of a snapshot (a column of the outlet table).
using Figure = double (*)(const Result &, const Snapshot &);

struct Change {
  bool defined;  // false where no output time defines the figure in both runs
  double largest; // |base - fine| / the figure's largest magnitude in fine
  double at;      // t/h of the largest change
};

// The largest change of a figure over the output times both runs share,
// relative to the figure's largest magnitude in the refined run.
Change largest_change(const Result &base, const Result &fine, Figure of);

} // namespace morvel::reactor
