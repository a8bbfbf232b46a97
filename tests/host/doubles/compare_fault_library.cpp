// Our library with one fault, for `morvel-host compare` to find.  Every
// export forwards to the real library; the build chooses the fault:
//   MORVEL_FAULT_RATE    the butene coking rate r(2) of the kinetics is
//                        r(2) (1 + 2^-40) above 1000 K, as a build with
//                        another evaluation order might give;
//   MORVEL_FAULT_MISSING MORVEL_PUGHCAPMCV is not exported;
//   MORVEL_FAULT_FRAME   the viscosity also writes the element after V,
//                        the zero-filler -0 first and a zero past its m, the
//                        enthalpy writes over its T and the molar mass of
//                        no components is NaN;
//   MORVEL_FAULT_OUTSIDE the viscosity also writes the element after V, and
//                        nothing else is wrong: every output agrees;
//   MORVEL_FAULT_SUBTLE  the viscosity is 3 V, the enthalpy writes KIN(4)
//                        (a spare entry: it has three inputs), the heat
//                        capacity adds 0 times what KIN(4) points at and
//                        the heats write YOUT(0), before the frame, above
//                        1000 K;
//   MORVEL_FAULT_STOP    on its fifth call the viscosity does what the
//                        environment's MORVEL_FAULT_STOP says: exit (exit(0)),
//                        quick_exit (quick_exit(0), Linux), _exit (_exit(0)),
//                        hang (never returns), past (writes 1000 doubles past
//                        V), before (reads XIN(-999), far before its
//                        frame), abort, pause (stops the process with SIGSTOP,
//                        Linux: a test acts while a run is stopped in its
//                        solve, then lets it go on), hold (writes the file
//                        MORVEL_FAULT_HOLD names with ".held" added, then
//                        returns only once the file it names is gone: a
//                        test holds a run in its solve as long as it needs,
//                        on Windows too), hold-other (as hold, on the first
//                        call from a thread other than the first caller's:
//                        a test holds a search once its starts run on two
//                        threads, whatever the machine's speed); nothing
//                        otherwise.
//                        load-exit and load-hang do that as it is loaded.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#if !defined(_WIN32)
#include <csignal>
#include <unistd.h>
#endif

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

#if defined(MORVEL_FAULT_FRAME) || defined(MORVEL_FAULT_OUTSIDE)
void after_MORVEL_PUGVISC(const double *, const int64_t *, double *YOUT, const int64_t *,
                          const int64_t *, const int64_t *KOUT) {
  YOUT[KOUT[0]] = 0; // the element after V
}
#endif
#if defined(MORVEL_FAULT_FRAME)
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
constexpr auto after_MORVEL_PUGISOPP = after_;
constexpr auto after_MORVEL_PUAVMOLW = after_;
#endif

#if defined(MORVEL_FAULT_SUBTLE)
void after_MORVEL_PUGVISC(const double *, const int64_t *, double *YOUT, const int64_t *,
                          const int64_t *, const int64_t *KOUT) {
  YOUT[KOUT[0] - 1] *= 3;
}
void after_MORVEL_PUGENTHM(const double *, const int64_t *, double *, const int64_t *,
                           const int64_t *KIN, const int64_t *) {
  const_cast<int64_t *>(KIN)[3] += 1;
}
void after_MORVEL_PUGHCAPMCV(const double *XIN, const int64_t *, double *YOUT, const int64_t *,
                             const int64_t *KIN, const int64_t *KOUT) {
  YOUT[KOUT[0] - 1] += 0 * XIN[KIN[3] - 1]; // NaN where KIN(4) points at a guard
}
#elif defined(MORVEL_FAULT_STOP)
const bool loaded = [] {
  const char *what = std::getenv("MORVEL_FAULT_STOP");
  if (what && std::strcmp(what, "load-exit") == 0)
    std::exit(0);
  if (what && std::strcmp(what, "load-hang") == 0)
    for (;;)
      std::this_thread::sleep_for(std::chrono::seconds(1));
  return true;
}();
void after_MORVEL_PUGVISC(const double *XIN, const int64_t *, double *YOUT, const int64_t *,
                          const int64_t *, const int64_t *KOUT) {
  static std::atomic<int> calls{0}; // the threads of a sweep call it at once
  const char *what = std::getenv("MORVEL_FAULT_STOP");
  if (!what)
    return;
  if (std::strcmp(what, "hold-other") == 0) {
    static const std::thread::id first = std::this_thread::get_id();
    static std::atomic<bool> held{false};
    if (std::this_thread::get_id() == first || held.exchange(true))
      return;
  } else if (++calls != 5) {
    return;
  }
  if (const char *hold = std::getenv("MORVEL_FAULT_HOLD");
      hold && (std::strcmp(what, "hold") == 0 || std::strcmp(what, "hold-other") == 0)) {
    if (std::FILE *held = std::fopen((std::string(hold) + ".held").c_str(), "w"))
      std::fclose(held);
    for (std::FILE *f; (f = std::fopen(hold, "r")); std::fclose(f))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return;
  }
  if (std::strcmp(what, "exit") == 0)
    std::exit(0);
  if (std::strcmp(what, "_exit") == 0)
    _exit(0);
#if !defined(_WIN32)
  if (std::strcmp(what, "quick_exit") == 0)
    std::quick_exit(0);
  if (std::strcmp(what, "pause") == 0)
    raise(SIGSTOP);
#endif
  if (std::strcmp(what, "abort") == 0)
    std::abort();
  if (std::strcmp(what, "hang") == 0)
    for (;;)
      std::this_thread::sleep_for(std::chrono::seconds(1));
  if (std::strcmp(what, "before") == 0) {
    volatile double x = XIN[-1000]; // XIN(-999)
    (void)x;
  }
  if (std::strcmp(what, "past") == 0)
    for (int i = 1; i <= 1000; ++i)
      YOUT[KOUT[0] - 1 + i] = 0;
}
#endif
#if !defined(MORVEL_FAULT_FRAME) && !defined(MORVEL_FAULT_OUTSIDE) &&                          \
    !defined(MORVEL_FAULT_SUBTLE) && !defined(MORVEL_FAULT_STOP)
constexpr auto after_MORVEL_PUGVISC = after_;
#endif
#if !defined(MORVEL_FAULT_FRAME) && !defined(MORVEL_FAULT_SUBTLE)
constexpr auto after_MORVEL_PUGENTHM = after_;
#endif
#if !defined(MORVEL_FAULT_SUBTLE)
constexpr auto after_MORVEL_PUGHCAPMCV = after_;
#endif
#if defined(MORVEL_FAULT_SUBTLE)
void after_MORVEL_PUGCTHT(const double *XIN, const int64_t *, double *YOUT, const int64_t *,
                          const int64_t *KIN, const int64_t *) {
  if (XIN[KIN[0] - 1] > 1000)
    YOUT[-1] = 0; // YOUT(0)
}
#else
constexpr auto after_MORVEL_PUGCTHT = after_;
#endif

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
