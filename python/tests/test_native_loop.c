/*
 * The Python package's C loop as the package uses it: both libraries loaded
 * by file name, the routine looked up by name.  Run by ctest in the Linux
 * build and, under Wine, in the Windows one, whose DLL the Windows wheel
 * carries.
 *   - a recording routine shows the frame each call gets: state i's values
 *     from each input's base and step (steps 1, 0, 4 and -1), YOUT at row
 *     i, the same size and position lists, RSRV NULL, exactly one call per
 *     state and none for zero states;
 *   - the kinetics and the viscosity over 1000 states equal, bit for bit,
 *     the routine called once per state, and nothing outside each row's
 *     outputs is written.
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "morvel.h"

#if defined(_WIN32)
#include <windows.h>
static void *open_library(const char *name) { return (void *)LoadLibraryA(name); }
static void *symbol(void *lib, const char *name) {
  return (void *)GetProcAddress((HMODULE)lib, name);
}
#else
#include <dlfcn.h>
static void *open_library(const char *name) {
  char path[4096];
  snprintf(path, sizeof path, "./%s", name); /* the build directory */
  return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}
static void *symbol(void *lib, const char *name) { return dlsym(lib, name); }
#endif

typedef void sweep_fn(morvel_routine *routine, int64_t states, double *xin,
                      int64_t n_xin, const double *const *x,
                      const int64_t *x_step, double *yout, int64_t yout_step,
                      const int64_t *nin, const int64_t *nout,
                      const int64_t *kin, const int64_t *kout);

static int failures = 0;
#define CHECK(cond, ...)                                                       \
  do {                                                                         \
    if (!(cond)) {                                                             \
      ++failures;                                                              \
      fprintf(stderr, "%s:%d: ", __FILE__, __LINE__);                          \
      fprintf(stderr, __VA_ARGS__);                                            \
      fputc('\n', stderr);                                                     \
    }                                                                          \
  } while (0)

static uint64_t bits(double v) {
  uint64_t b;
  memcpy(&b, &v, sizeof b);
  return b;
}

/* --- the recording routine: what each call received */
enum { max_calls = 8, n_values = 7 };
static struct {
  double xin[n_values];
  const void *nin, *nout, *kin, *kout, *yout, *rsrv;
} calls[max_calls];
static int n_calls = 0;

static void record(const double *XIN, const int64_t *NIN, double *YOUT,
                   const int64_t *NOUT, const int64_t *KIN, const int64_t *KOUT,
                   void *RSRV) {
  if (n_calls < max_calls) {
    memcpy(calls[n_calls].xin, XIN, sizeof calls[n_calls].xin);
    calls[n_calls].nin = NIN, calls[n_calls].nout = NOUT;
    calls[n_calls].kin = KIN, calls[n_calls].kout = KOUT;
    calls[n_calls].yout = YOUT, calls[n_calls].rsrv = RSRV;
  }
  ++n_calls;
}

static void frames_reach_the_routine(sweep_fn *sweep) {
  enum { states = 5 };
  /* T per state, one shared P, y interleaved four to a state, c backwards. */
  double T[states], P = 1.5, y[4 * states], c[states];
  for (int i = 0; i < states; ++i) {
    T[i] = 800 + i;
    c[i] = 0.001 * i;
    for (int k = 0; k < 4; ++k)
      y[4 * i + k] = 0.1 * k + 0.01 * i;
  }
  const double *x[n_values] = {T, &P, y, y + 1, y + 2, y + 3, c + states - 1};
  const int64_t step[n_values] = {1, 0, 4, 4, 4, 4, -1};
  const int64_t nin[1] = {4}, nout[1] = {0}, kin[4] = {1, 2, 3, 7}, kout[3] = {1, 5, 8};
  double xin[n_values], yout[states * 9];

  n_calls = 0;
  sweep(record, states, xin, n_values, x, step, yout, 9, nin, nout, kin, kout);
  CHECK(n_calls == states, "%d calls for %d states", n_calls, states);
  for (int i = 0; i < states && i < n_calls; ++i) {
    const double want[n_values] = {T[i], P, y[4 * i], y[4 * i + 1], y[4 * i + 2],
                                   y[4 * i + 3], c[states - 1 - i]};
    for (int j = 0; j < n_values; ++j)
      CHECK(calls[i].xin[j] == want[j], "call %d: XIN(%d) = %g, not %g", i, j + 1,
            calls[i].xin[j], want[j]);
    CHECK(calls[i].yout == yout + 9 * i, "call %d: YOUT is not row %d", i, i);
    CHECK(calls[i].nin == nin && calls[i].nout == nout && calls[i].kin == kin &&
              calls[i].kout == kout,
          "call %d: the size and position lists were not passed through", i);
    CHECK(calls[i].rsrv == NULL, "call %d: RSRV is not NULL", i);
  }
  n_calls = 0;
  sweep(record, 0, xin, n_values, x, step, yout, 9, nin, nout, kin, kout);
  CHECK(n_calls == 0, "%d calls for no states", n_calls);
}

/* --- the real routines, swept against called one state at a time */
enum { states = 1000, guard = 2 };

/* A reproducible spread of reactor-like states. */
static double uniform(uint64_t *s) {
  *s = *s * 6364136223846793005u + 1442695040888963407u;
  return (double)(*s >> 11) / 9007199254740992.0;
}

static void sweep_equals_single_calls(sweep_fn *sweep, morvel_routine *routine,
                                      const char *name, int n_in, int m,
                                      const int64_t *nin, const int64_t *kin,
                                      const int64_t *kout) {
  static double values[n_values][states], want[states][16], got[states * 16];
  uint64_t seed = 42;
  for (int i = 0; i < states; ++i) {
    double f[4], sum = 0;
    for (int k = 0; k < 4; ++k)
      sum += f[k] = uniform(&seed);
    values[0][i] = 700 + 300 * uniform(&seed); /* T, K */
    values[1][i] = 0.5 + 4.5 * uniform(&seed); /* P, atm (unread by the mixture) */
    for (int k = 0; k < 4; ++k)
      values[2 + k][i] = f[k] / sum;
    values[6][i] = 0.02 * uniform(&seed); /* c, kmol C/kg */
  }
  const double *x[n_values];
  int64_t step[n_values];
  for (int j = 0; j < n_in; ++j)
    x[j] = values[j], step[j] = 1;
  const int64_t nout[1] = {0};
  const double nan_guard = -nan("");
  for (int i = 0; i < states * (m + guard); ++i)
    got[i] = nan_guard;

  for (int i = 0; i < states; ++i) {
    double xin[n_values];
    for (int j = 0; j < n_in; ++j)
      xin[j] = values[j][i];
    routine(xin, nin, want[i], nout, kin, kout, NULL);
  }
  double xin[n_values];
  sweep(routine, states, xin, n_in, x, step, got, m + guard, nin, nout, kin, kout);

  int differ = 0, touched = 0;
  for (int i = 0; i < states; ++i) {
    for (int k = 0; k < m; ++k)
      differ += bits(got[i * (m + guard) + k]) != bits(want[i][k]);
    for (int k = m; k < m + guard; ++k)
      touched += bits(got[i * (m + guard) + k]) != bits(nan_guard);
  }
  CHECK(differ == 0, "%s: %d outputs differ from the single calls", name, differ);
  CHECK(touched == 0, "%s: %d values outside the outputs written", name, touched);
}

int main(void) {
  void *lib = open_library(MORVEL_LIBRARY_FILE);
  void *loop = open_library(MORVEL_SWEEP_FILE);
  if (!lib || !loop) {
    fprintf(stderr, "cannot load %s or %s\n", MORVEL_LIBRARY_FILE, MORVEL_SWEEP_FILE);
    return 1;
  }
  sweep_fn *sweep = (sweep_fn *)symbol(loop, "morvel_sweep");
  morvel_routine *gctsl = (morvel_routine *)symbol(lib, "MORVEL_PUGCTSL");
  morvel_routine *gvisc = (morvel_routine *)symbol(lib, "MORVEL_PUGVISC");
  if (!sweep || !gctsl || !gvisc) {
    fprintf(stderr, "a routine is missing\n");
    return 1;
  }
  frames_reach_the_routine(sweep);
  /* The kinetics: T, P, y(1..4), c; S(1..4), r(1..3), rc. */
  const int64_t four[1] = {4}, three[1] = {3};
  const int64_t kin_kinetics[4] = {1, 2, 3, 7}, kout_kinetics[3] = {1, 5, 8};
  sweep_equals_single_calls(sweep, gctsl, "MORVEL_PUGCTSL", 7, 8, four, kin_kinetics,
                            kout_kinetics);
  /* The viscosity of the first three components: T, (P unread), y(1..3). */
  const int64_t kin_mixture[3] = {1, 2, 3}, kout_mixture[1] = {1};
  sweep_equals_single_calls(sweep, gvisc, "MORVEL_PUGVISC", 5, 1, three, kin_mixture,
                            kout_mixture);
  if (failures)
    return 1;
  printf("morvel_sweep: frames, kinetics and viscosity as single calls give them\n");
  return 0;
}
