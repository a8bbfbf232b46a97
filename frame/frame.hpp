// The host's frame: flat value vectors addressed through 1-based position
// lists.  Every export binds its quantities through this one helper.
#pragma once

#include <cstdint>

namespace morvel {

struct Frame {
  const double *XIN;
  double *YOUT;
  const std::int64_t *KIN;
  const std::int64_t *KOUT;

  // First element of input j / output k (j, k counted from 1, as the
  // position lists are).
  const double *in(int j) const noexcept { return XIN + (KIN[j - 1] - 1); }
  double *out(int k) const noexcept { return YOUT + (KOUT[k - 1] - 1); }
};

} // namespace morvel
