// The shipped library with one fault injected, for the reactor's error path
// at a later time on stream: every export forwards to the real library,
// but the kinetics turn NaN once the coke content passes a limit, which the
// bed reaches only after some time on stream.
#include <cmath>
#include <dlfcn.h>

#include "morvel.h"

namespace {

constexpr double coke_limit = 0.005; // kmol C/kg cat

morvel_routine *real(const char *name) {
  static void *lib = dlopen(MORVEL_REAL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  return lib ? reinterpret_cast<morvel_routine *>(dlsym(lib, name)) : nullptr;
}

} // namespace

#define FORWARD(name)                                                          \
  extern "C" MORVEL_API void name(const double *XIN, const int64_t *NIN,       \
                                  double *YOUT, const int64_t *NOUT,           \
                                  const int64_t *KIN, const int64_t *KOUT,     \
                                  void *RSRV) {                                \
    static morvel_routine *const f = real(#name);                              \
    f(XIN, NIN, YOUT, NOUT, KIN, KOUT, RSRV);                                  \
    after_##name(XIN, YOUT, KIN, KOUT);                                        \
  }

namespace {
void after_(const double *, double *, const int64_t *, const int64_t *) {}
void after_MORVEL_PUGCTSL(const double *XIN, double *YOUT, const int64_t *KIN,
                          const int64_t *KOUT) {
  if (XIN[KIN[3] - 1] > coke_limit)
    YOUT[KOUT[0] - 1] = NAN; // S(1)
}
#define AFTER_NOTHING(name) constexpr auto after_##name = after_;
AFTER_NOTHING(MORVEL_PUAVMOLW)
AFTER_NOTHING(MORVEL_PUGCTHT)
AFTER_NOTHING(MORVEL_PUGENTHM)
AFTER_NOTHING(MORVEL_PUGHCAPMCV)
AFTER_NOTHING(MORVEL_PUGISOPP)
AFTER_NOTHING(MORVEL_PUGVISC)
} // namespace

FORWARD(MORVEL_PUAVMOLW)
FORWARD(MORVEL_PUGCTHT)
FORWARD(MORVEL_PUGCTSL)
FORWARD(MORVEL_PUGENTHM)
FORWARD(MORVEL_PUGHCAPMCV)
FORWARD(MORVEL_PUGISOPP)
FORWARD(MORVEL_PUGVISC)
