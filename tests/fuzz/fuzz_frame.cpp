// Decodes the fuzzer's bytes into a valid frame for one export (positions
// in range, quantities disjoint, n in -2..6) holding arbitrary doubles, and
// traps when the export writes outside its outputs, changes XIN, or
// disagrees with its model routine bit for bit.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fuzzer/FuzzedDataProvider.h>

#include "frame_gen.hpp"
#include "morvel.h"

namespace {

using namespace morvel::test;

morvel_routine *const exports[] = {
    MORVEL_PUAVMOLW, MORVEL_PUGCTHT,   MORVEL_PUGCTSL, MORVEL_PUGENTHM,
    MORVEL_PUGHCAPMCV, MORVEL_PUGISOPP, MORVEL_PUGVISC,
};
static_assert(std::size(exports) == std::size(rows));

struct Bytes {
  FuzzedDataProvider &fdp;
  std::int64_t pick(std::int64_t lo, std::int64_t hi) {
    return fdp.ConsumeIntegralInRange<std::int64_t>(lo, hi);
  }
  // Mostly the values that break arithmetic, otherwise any bit pattern.
  double value(int, int) {
    using L = std::numeric_limits<double>;
    static constexpr double special[] = {
        L::quiet_NaN(), L::infinity(), -L::infinity(), 0.0, -0.0,
        L::denorm_min(), -L::denorm_min(), L::min(), L::max(), -1.0,
        1e-20, 900.0, 0.3, 1.0};
    const unsigned k = fdp.ConsumeIntegralInRange<unsigned>(0, 2 * std::size(special));
    if (k < std::size(special))
      return special[k];
    return std::bit_cast<double>(fdp.ConsumeIntegral<std::uint64_t>());
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  const std::size_t r = fdp.ConsumeIntegralInRange<std::size_t>(0, std::size(rows) - 1);
  Bytes src{fdp};
  RandomFrame f = make_frame(rows[r], src);
  const std::string broken = check_frame(rows[r], f, exports[r]);
  if (!broken.empty()) {
    std::fprintf(stderr, "guard property broken: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
