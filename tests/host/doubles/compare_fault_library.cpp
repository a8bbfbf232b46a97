// Our library with one fault, for `morvel-host compare` to find.  Every
// export forwards to the real library; the build chooses the fault:
//   MORVEL_FAULT_RATE    the butene coking rate r(2) of the kinetics is
//                        r(2) (1 + 2^-40) above 1000 K, as a build with
//                        another evaluation order might give;
//   MORVEL_FAULT_MISSING MORVEL_PUGHCAPMCV is not exported;
//   MORVEL_FAULT_FRAME   the viscosity also writes the element after V,
//                        the zero-filler -0 first and a zero past its m, the
//                        enthalpy writes over its T and the molar mass of
//                        no components is NaN.
#include <cmath>
#include <cstdint>

#include "morvel.h"

#if defined(_WIN32)
#include <windows.h>
#define FAULT_EXPORT extern "C" __declspec(dllexport)
#else
#include <dlfcn.h>
#define FAULT_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

// The real library: on Windows by its file name, which finds the one
// already loaded (or the one beside the program); on Linux by its path.
morvel_routine *real(const char *name) {
#if defined(_WIN32)
  static HMODULE lib = LoadLibraryA(MORVEL_REAL_LIBRARY);
  return lib ? reinterpret_cast<morvel_routine *>(
                   reinterpret_cast<void *>(GetProcAddress(lib, name)))
             : nullptr;
#else
  static void *lib = dlopen(MORVEL_REAL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  return lib ? reinterpret_cast<morvel_routine *>(dlsym(lib, name)) : nullptr;
#endif
}

void after_(const double *, const int64_t *, double *, const int64_t *, const int64_t *,
            const int64_t *) {}

#if defined(MORVEL_FAULT_RATE)
void after_MORVEL_PUGCTSL(const double *XIN, const int64_t *, double *YOUT, const int64_t *,
                          const int64_t *KIN, const int64_t *KOUT) {
  if (XIN[KIN[0] - 1] > 1000)
    YOUT[KOUT[1] - 1 + 1] *= 1 + 0x1p-40; // r(2)
}
#else
constexpr auto after_MORVEL_PUGCTSL = after_;
#endif

#if defined(MORVEL_FAULT_FRAME)
void after_MORVEL_PUGVISC(const double *, const int64_t *, double *YOUT, const int64_t *,
                          const int64_t *, const int64_t *KOUT) {
  YOUT[KOUT[0]] = 0; // the element after V
}
void after_MORVEL_PUGISOPP(const double *, const int64_t *, double *YOUT,
                           const int64_t *NOUT, const int64_t *, const int64_t *KOUT) {
  if (NOUT[0] > 0) {
    YOUT[KOUT[0] - 1] = -0.0;        // zero(1) of the other sign
    YOUT[KOUT[0] - 1 + NOUT[0]] = 0; // zero(m + 1)
  }
}
void after_MORVEL_PUGENTHM(const double *XIN, const int64_t *, double *, const int64_t *,
                           const int64_t *KIN, const int64_t *) {
  const_cast<double *>(XIN)[KIN[0] - 1] += 1; // T
}
void after_MORVEL_PUAVMOLW(const double *, const int64_t *NIN, double *YOUT, const int64_t *,
                           const int64_t *, const int64_t *KOUT) {
  if (NIN[0] == 0)
    YOUT[KOUT[0] - 1] = NAN; // instead of the empty sum
}
#else
constexpr auto after_MORVEL_PUGVISC = after_;
constexpr auto after_MORVEL_PUGISOPP = after_;
constexpr auto after_MORVEL_PUGENTHM = after_;
constexpr auto after_MORVEL_PUAVMOLW = after_;
#endif

constexpr auto after_MORVEL_PUGCTHT = after_;
constexpr auto after_MORVEL_PUGHCAPMCV = after_;

} // namespace

#define FORWARD(name)                                                          \
  FAULT_EXPORT void name(const double *XIN, const int64_t *NIN, double *YOUT,  \
                         const int64_t *NOUT, const int64_t *KIN,              \
                         const int64_t *KOUT, void *RSRV) {                    \
    static morvel_routine *const f = real(#name);                              \
    f(XIN, NIN, YOUT, NOUT, KIN, KOUT, RSRV);                                  \
    after_##name(XIN, NIN, YOUT, NOUT, KIN, KOUT);                                        \
  }

FORWARD(MORVEL_PUAVMOLW)
FORWARD(MORVEL_PUGCTHT)
FORWARD(MORVEL_PUGCTSL)
FORWARD(MORVEL_PUGENTHM)
#if !defined(MORVEL_FAULT_MISSING)
FORWARD(MORVEL_PUGHCAPMCV)
#endif
FORWARD(MORVEL_PUGISOPP)
FORWARD(MORVEL_PUGVISC)
