/*
 * The sweep of the reactor's C interface as a caller uses it: the interface
 * loaded by file name, its functions looked up by name, the model library
 * passed by path.  Run by ctest in the Linux build, under the sanitizers
 * (ThreadSanitizer sees the cases' threads and the cancel) and, under Wine,
 * in the Windows one.
 *   - the rows of a grid on three threads equal, bit for bit, those of one
 *     thread, in case order, the varied values and the header as the
 *     host's sweep.csv, a stop at the pressure floor among them;
 *   - a refusal names the option as the host does;
 *   - a cancel from another thread ends a sweep of long cases after the
 *     passes under way: CANCELLED, no row for a case cut short.
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "morvel_reactor.h"

#if defined(_WIN32)
#include <windows.h>
static void *open_library(const char *name) { return (void *)LoadLibraryA(name); }
static void *symbol(void *lib, const char *name) {
  return (void *)GetProcAddress((HMODULE)lib, name);
}
#else
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>
static void *open_library(const char *name) {
  char path[4096];
  snprintf(path, sizeof path, "./%s", name); /* the build directory */
  return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}
static void *symbol(void *lib, const char *name) { return dlsym(lib, name); }
#endif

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

static int starts_with(const char *s, const char *prefix) {
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

static uint64_t bits(double v) {
  uint64_t b;
  memcpy(&b, &v, sizeof b);
  return b;
}

/* The interface's functions, by name. */
static struct {
  const char *(*default_case)(void);
  morvel_reactor_sweep *(*prepare)(const char *, const char *, const char *, int64_t,
                                   const char *const *, const char *, const char *,
                                   const char *);
  int64_t (*cases)(const morvel_reactor_sweep *);
  const char *(*columns)(const morvel_reactor_sweep *);
  int (*solve)(morvel_reactor_sweep *, int);
  void (*cancel)(morvel_reactor_sweep *);
  int (*status)(const morvel_reactor_sweep *);
  const char *(*message)(const morvel_reactor_sweep *);
  int64_t (*rows)(const morvel_reactor_sweep *);
  const double *(*table)(const morvel_reactor_sweep *);
  const char *(*row_status)(const morvel_reactor_sweep *, int64_t);
  void (*free)(morvel_reactor_sweep *);
} api;

static int resolve(void *lib) {
  struct {
    const char *name;
    void **to;
  } names[] = {
      {"morvel_reactor_default_case", (void **)&api.default_case},
      {"morvel_reactor_sweep_prepare", (void **)&api.prepare},
      {"morvel_reactor_sweep_cases", (void **)&api.cases},
      {"morvel_reactor_sweep_columns", (void **)&api.columns},
      {"morvel_reactor_sweep_solve", (void **)&api.solve},
      {"morvel_reactor_sweep_cancel", (void **)&api.cancel},
      {"morvel_reactor_sweep_status", (void **)&api.status},
      {"morvel_reactor_sweep_message", (void **)&api.message},
      {"morvel_reactor_sweep_rows", (void **)&api.rows},
      {"morvel_reactor_sweep_table", (void **)&api.table},
      {"morvel_reactor_sweep_row_status", (void **)&api.row_status},
      {"morvel_reactor_sweep_free", (void **)&api.free},
  };
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    void *f = symbol(lib, names[i].name);
    if (!f) {
      fprintf(stderr, "%s lacks %s\n", MORVEL_REACTOR_FILE, names[i].name);
      return 0;
    }
    memcpy(names[i].to, &f, sizeof f);
  }
  return 1;
}

/* The default case with its [solver] cells and its times replaced. */
static void edited_case(char *out, size_t size, const char *cells, const char *times) {
  const char *text = api.default_case();
  out[0] = '\0';
  for (const char *line = text; *line;) {
    const char *end = strchr(line, '\n');
    size_t n = end ? (size_t)(end - line) + 1 : strlen(line);
    if (strncmp(line, "cells = ", 8) == 0)
      snprintf(out + strlen(out), size - strlen(out), "cells = %s\n", cells);
    else if (strncmp(line, "times = ", 8) == 0)
      snprintf(out + strlen(out), size - strlen(out), "times = %s\n", times);
    else
      snprintf(out + strlen(out), size - strlen(out), "%.*s", (int)n, line);
    line += n;
  }
}

static char library[4096];
static char short_case[1 << 14], long_case[1 << 14];

static morvel_reactor_sweep *grid(int threads) {
  const char *vary[] = {"inlet.T=850,925", "inlet.P=1.2,0.01"};
  morvel_reactor_sweep *s =
      api.prepare(library, short_case, NULL, 2, vary, NULL, NULL, "0.001,0.01");
  CHECK(s && api.status(s) == MORVEL_REACTOR_READY, "grid: %s", s ? api.message(s) : "NULL");
  CHECK(api.solve(s, threads) == MORVEL_REACTOR_DONE, "grid on %d threads: %s", threads,
        api.message(s));
  return s;
}

static void rows_of_any_threads_are_one_threads(void) {
  morvel_reactor_sweep *one = grid(1), *three = grid(3);
  const char *header = api.columns(one);
  CHECK(starts_with(header, "case,inlet.T,inlet.P,status,conversion@0.001h,yield@0.001h,"),
        "header %s", header);
  const size_t len = strlen(header);
  CHECK(len >= 12 && strcmp(header + len - 12, "calls,wall_s") == 0, "header ends %s",
        header + (len > 12 ? len - 12 : 0));
  size_t columns = 1;
  for (const char *p = header; *p; ++p)
    columns += *p == ',';
  /* case, two fields, status; 23 outlet figures at two times; the best
   * time on stream and the production there; the cycle's end's six
   * figures; calls, wall_s */
  CHECK(columns == 4 + 2 * 23 + 2 + 6 + 2, "%zu columns", columns);
  CHECK(api.cases(one) == 4 && api.rows(one) == 4 && api.rows(three) == 4, "rows %lld, %lld",
        (long long)api.rows(one), (long long)api.rows(three));
  CHECK(strcmp(api.message(one), "2 cases stopped short and 0 failed: their rows say why") == 0,
        "message %s", api.message(one));
  const double want[4][2] = {{850, 1.2}, {850, 0.01}, {925, 1.2}, {925, 0.01}};
  const double *a = api.table(one), *b = api.table(three);
  for (int64_t i = 0; i < 4; ++i) {
    const double *ra = a + i * (int64_t)columns, *rb = b + i * (int64_t)columns;
    CHECK(ra[0] == (double)(i + 1) && ra[1] == want[i][0] && ra[2] == want[i][1],
          "row %lld: case %g, T %g, P %g", (long long)i, ra[0], ra[1], ra[2]);
    const int stopped = want[i][1] == 0.01;
    CHECK(ra[3] == (stopped ? 1 : 0), "row %lld status %g", (long long)i, ra[3]);
    CHECK(stopped ? starts_with(api.row_status(one, i), "stopped: the pressure drop")
                  : strcmp(api.row_status(one, i), "ok") == 0,
          "row %lld: %s", (long long)i, api.row_status(one, i));
    CHECK(strcmp(api.row_status(one, i), api.row_status(three, i)) == 0, "row %lld", (long long)i);
    CHECK(stopped ? isnan(ra[5]) : ra[5] > 0, "row %lld yield %g", (long long)i, ra[5]);
    for (size_t j = 0; j + 1 < columns; ++j) /* all but wall_s */
      CHECK(bits(ra[j]) == bits(rb[j]), "row %lld column %zu: %.17g on one thread, %.17g on three",
            (long long)i, j, ra[j], rb[j]);
  }
  CHECK(api.row_status(one, 4) == NULL && api.row_status(one, -1) == NULL, "no such row");
  api.free(one);
  api.free(three);
}

static void a_refusal_names_the_option(void) {
  const char *vary[] = {"inlet.T=200:900:3"};
  morvel_reactor_sweep *s = api.prepare(library, short_case, NULL, 1, vary, NULL, NULL, NULL);
  CHECK(api.status(s) == MORVEL_REACTOR_REFUSED, "status %d", api.status(s));
  CHECK(starts_with(api.message(s), "--vary inlet.T=200:900:3: inlet.T = 200.0: must lie between"),
        "message %s", api.message(s));
  CHECK(api.solve(s, 2) == MORVEL_REACTOR_REFUSED && api.rows(s) == 0, "a refused sweep solved");
  api.free(s);
  s = api.prepare(library, short_case, NULL, 0, NULL, NULL, NULL, NULL);
  CHECK(strcmp(api.message(s), "sweep: give at least one --vary FIELD=VALUES") == 0, "%s",
        api.message(s));
  api.free(s);
}

/* --- a cancel from another thread */

static morvel_reactor_sweep *long_sweep;
static int long_status = -1;

#if defined(_WIN32)
static DWORD WINAPI solve_long(LPVOID arg) {
  (void)arg;
  long_status = api.solve(long_sweep, 4);
  return 0;
}
static void sleep_ms(int ms) { Sleep((DWORD)ms); }
#else
static void *solve_long(void *arg) {
  (void)arg;
  long_status = api.solve(long_sweep, 4);
  return NULL;
}
static void sleep_ms(int ms) {
  struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}
#endif

static void a_cancel_ends_the_cases_under_way(void) {
  /* Six cases of many minutes each at 100000 cells: only a cancel within
   * the cases ends this before ctest's timeout. */
  const char *vary[] = {"inlet.T=860:960:6"};
  long_sweep = api.prepare(library, long_case, NULL, 1, vary, NULL, NULL, NULL);
  CHECK(api.status(long_sweep) == MORVEL_REACTOR_READY, "%s", api.message(long_sweep));
#if defined(_WIN32)
  HANDLE t = CreateThread(NULL, 0, solve_long, NULL, 0, NULL);
  sleep_ms(1000);
  api.cancel(long_sweep);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
#else
  pthread_t t;
  pthread_create(&t, NULL, solve_long, NULL);
  sleep_ms(1000);
  api.cancel(long_sweep);
  pthread_join(t, NULL);
#endif
  CHECK(long_status == MORVEL_REACTOR_CANCELLED, "status %d: %s", long_status,
        api.message(long_sweep));
  CHECK(api.rows(long_sweep) == 0, "%lld rows", (long long)api.rows(long_sweep));
  CHECK(strcmp(api.message(long_sweep), "interrupted: 6 cases were not run") == 0, "%s",
        api.message(long_sweep));
  api.free(long_sweep);
}

int main(void) {
  void *lib = open_library(MORVEL_REACTOR_FILE);
  if (!lib || !resolve(lib)) {
    fprintf(stderr, "cannot load %s\n", MORVEL_REACTOR_FILE);
    return 1;
  }
#if defined(_WIN32)
  snprintf(library, sizeof library, "%s", MORVEL_LIBRARY_FILE);
#else
  snprintf(library, sizeof library, "./%s", MORVEL_LIBRARY_FILE);
#endif
  edited_case(short_case, sizeof short_case, "10", "[0.0, 0.001, 0.01]");
  edited_case(long_case, sizeof long_case, "100000", "[0.0, 1.0, 10.0]");
  rows_of_any_threads_are_one_threads();
  a_refusal_names_the_option();
  a_cancel_ends_the_cases_under_way();
  if (failures)
    fprintf(stderr, "%d failures\n", failures);
  else
    printf("the sweep's C interface: rows, refusals and a cancel hold\n");
  return failures ? 1 : 0;
}
