/*
 * The reactor's C interface as a caller uses it: the interface loaded by
 * file name, its functions looked up by name, the model library passed by
 * path.  Run by ctest in the Linux build, under the sanitizers
 * (ThreadSanitizer sees the cases' threads and the cancel) and, under Wine,
 * in the Windows one.
 *   - a table of options and case texts: each refusal's status and
 *     message, the value named as the caller gave it (a whole number, a
 *     double, the last of a key given twice, a NUL inside a TOML string),
 *     and the values taken (40.0 cells);
 *   - the library named by no path, or an empty one: a load failure;
 *   - a case file read through the host's guard: a device, a missing file,
 *     one over 1 MiB refused, a good one named in its refusals;
 *   - the best time on stream's outcome with and without a cycle, and the
 *     cycle's end: why, in the host's words, and its figures, one per name;
 *   - the rows of a grid on three threads equal, bit for bit, those of one
 *     thread and those written into the caller's memory, in case order,
 *     the varied values and the header as the host's sweep.csv, a stop at
 *     the pressure floor among them;
 *   - a sweep's refusals: an argument named by its name here, a thread
 *     count outside 1 to 4096;
 *   - a cancel from another thread: the cases under way end without their
 *     rows, no further one starts (CANCELLED), one case alone as well;
 *   - the optimiser where the build has it (a search's answer, its every
 *     case a row, a refusal naming its key), and where it has not (the
 *     status and message that say where one is); the sensitivities and
 *     their refusals on either build.
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "morvel_reactor.h"

#if defined(_WIN32)
#include <windows.h>
/* Gives NULL on failure, as the version for other systems does, so main tests both the same way. */
static void *open_library(const char *name) { return (void *)LoadLibraryA(name); }
static void *symbol(void *lib, const char *name) {
  return (void *)GetProcAddress((HMODULE)lib, name);
}
#else
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>
/* A name with a slash is taken by dlopen as a path and not searched for among the system's
   libraries. RTLD_NOW makes an unresolved symbol fail here and not at a later call; RTLD_LOCAL
   keeps the library's names to lookups through its handle. */
static void *open_library(const char *name) {
  char path[4096];
  snprintf(path, sizeof path, "./%s", name); /* the build directory */
  return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}
static void *symbol(void *lib, const char *name) { return dlsym(lib, name); }
#endif

/* Counted by CHECK and turned into the exit status by main. It is a plain int, so CHECK must stay
   on the main thread; the thread that solves the long sweep only stores its status. */
static int failures = 0;
/* A failed check is printed and counted, and the test goes on. Whatever follows must therefore
   cope with the failure, which is why some checks test a pointer for NULL before they use it. The
   message's arguments are evaluated only on failure. */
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

/* The double's bit pattern, copied because reading it through a cast pointer would break the
   aliasing rules. Comparing patterns lets a NaN equal the same NaN and tells 0.0 from -0.0,
   neither of which == does. */
static uint64_t bits(double v) {
  uint64_t b;
  memcpy(&b, &v, sizeof b);
  return b;
}

/* The interface's functions, by name. */
/* The interface's functions, by name. */
static struct {
  /* The text edited_case starts from; every case in these tests is this one or an edit of it. */
  const char *(*default_case)(void);
  /* Takes the library's path, the case's text, a name to put before messages about the case (NULL
     for none), and a count n. The keys, values and whole-number flags are parallel arrays of n
     entries. */
  morvel_reactor_run *(*prepare)(const char *, const char *, const char *, int64_t,
                                 const char *const *, const double *, const int *,
                                 const char *);
  morvel_reactor_run *(*prepare_file)(const char *, const char *, int64_t, const char *const *,
                                      const double *, const int *, const char *);
  int (*run_solve)(morvel_reactor_run *);
  int (*run_status)(const morvel_reactor_run *);
  const char *(*run_message)(const morvel_reactor_run *);
  int64_t (*run_rows)(const morvel_reactor_run *, int);
  /* Returns the outcome as a code and writes the figures into the caller's array, the best time
     first. */
  int (*best)(const morvel_reactor_run *, double *);
  const char *(*end_figures)(void);
  int (*end)(const morvel_reactor_run *, double *);
  const char *(*end_why)(const morvel_reactor_run *);
  void (*run_free)(morvel_reactor_run *);
  int (*usable_cores)(void);
  /* Takes the library's path, the case's text and its name, then the number of varied fields and
     their FIELD=VALUES texts. The last argument is the list of reported times, separated by
     commas. */
  morvel_reactor_sweep *(*sweep_prepare)(const char *, const char *, const char *, int64_t,
                                         const char *const *, const char *, const char *,
                                         const char *);
  morvel_reactor_sweep *(*sweep_prepare_file)(const char *, const char *, int64_t,
                                              const char *const *, const char *, const char *,
                                              const char *);
  int64_t (*cases)(const morvel_reactor_sweep *);
  const char *(*columns)(const morvel_reactor_sweep *);
  int (*solve)(morvel_reactor_sweep *, int);
  /* Takes the thread count, the caller's memory, the distance between rows in bytes, and for each
     column its byte offset in the row and its kind. */
  int (*solve_into)(morvel_reactor_sweep *, int, void *, int64_t, const int64_t *, const int *);
  void (*cancel)(morvel_reactor_sweep *);
  int (*status)(const morvel_reactor_sweep *);
  const char *(*message)(const morvel_reactor_sweep *);
  int64_t (*rows)(const morvel_reactor_sweep *);
  const double *(*table)(const morvel_reactor_sweep *);
  const char *(*row_status)(const morvel_reactor_sweep *, int64_t);
  void (*free)(morvel_reactor_sweep *);
  int (*optimizer_available)(void);
  /* Options come as two parallel arrays of texts, keys and values, after their count; the
     sensitivities take theirs the same way. */
  morvel_reactor_optimize *(*opt_prepare)(const char *, const char *, const char *, int64_t,
                                          const char *const *, const char *const *);
  int (*opt_solve)(morvel_reactor_optimize *, int);
  int (*opt_status)(const morvel_reactor_optimize *);
  const char *(*opt_message)(const morvel_reactor_optimize *);
  const char *(*opt_answer)(const morvel_reactor_optimize *);
  const char *(*opt_columns)(const morvel_reactor_optimize *);
  int64_t (*opt_rows)(const morvel_reactor_optimize *);
  const double *(*opt_table)(const morvel_reactor_optimize *);
  const char *(*opt_row_point)(const morvel_reactor_optimize *, int64_t);
  void (*opt_free)(morvel_reactor_optimize *);
  morvel_reactor_sensitivity *(*sens_prepare)(const char *, const char *, const char *, int64_t,
                                              const char *const *, const char *const *);
  morvel_reactor_sensitivity *(*sens_prepare_file)(const char *, const char *, int64_t,
                                                   const char *const *, const char *const *);
  int (*sens_solve)(morvel_reactor_sensitivity *, int);
  int (*sens_status)(const morvel_reactor_sensitivity *);
  const char *(*sens_message)(const morvel_reactor_sensitivity *);
  const char *(*sens_answer)(const morvel_reactor_sensitivity *);
  void (*sens_free)(morvel_reactor_sensitivity *);
} api;

/* Fills api from a table that pairs each exported name with its slot. The first name not found
   ends the search and leaves the rest of api null, so nothing may be called through it after a 0. */
static int resolve(void *lib) {
  struct {
    const char *name;
    void **to;
  } names[] = {
      {"morvel_reactor_default_case", (void **)&api.default_case},
      {"morvel_reactor_prepare", (void **)&api.prepare},
      {"morvel_reactor_prepare_file", (void **)&api.prepare_file},
      {"morvel_reactor_solve", (void **)&api.run_solve},
      {"morvel_reactor_status", (void **)&api.run_status},
      {"morvel_reactor_message", (void **)&api.run_message},
      {"morvel_reactor_rows", (void **)&api.run_rows},
      {"morvel_reactor_best", (void **)&api.best},
      {"morvel_reactor_end_figures", (void **)&api.end_figures},
      {"morvel_reactor_end", (void **)&api.end},
      {"morvel_reactor_end_why", (void **)&api.end_why},
      {"morvel_reactor_free", (void **)&api.run_free},
      {"morvel_reactor_usable_cores", (void **)&api.usable_cores},
      {"morvel_reactor_sweep_prepare", (void **)&api.sweep_prepare},
      {"morvel_reactor_sweep_prepare_file", (void **)&api.sweep_prepare_file},
      {"morvel_reactor_sweep_cases", (void **)&api.cases},
      {"morvel_reactor_sweep_columns", (void **)&api.columns},
      {"morvel_reactor_sweep_solve", (void **)&api.solve},
      {"morvel_reactor_sweep_solve_into", (void **)&api.solve_into},
      {"morvel_reactor_sweep_cancel", (void **)&api.cancel},
      {"morvel_reactor_sweep_status", (void **)&api.status},
      {"morvel_reactor_sweep_message", (void **)&api.message},
      {"morvel_reactor_sweep_rows", (void **)&api.rows},
      {"morvel_reactor_sweep_table", (void **)&api.table},
      {"morvel_reactor_sweep_row_status", (void **)&api.row_status},
      {"morvel_reactor_sweep_free", (void **)&api.free},
      {"morvel_reactor_optimizer_available", (void **)&api.optimizer_available},
      {"morvel_reactor_optimize_prepare", (void **)&api.opt_prepare},
      {"morvel_reactor_optimize_solve", (void **)&api.opt_solve},
      {"morvel_reactor_optimize_status", (void **)&api.opt_status},
      {"morvel_reactor_optimize_message", (void **)&api.opt_message},
      {"morvel_reactor_optimize_answer", (void **)&api.opt_answer},
      {"morvel_reactor_optimize_columns", (void **)&api.opt_columns},
      {"morvel_reactor_optimize_rows", (void **)&api.opt_rows},
      {"morvel_reactor_optimize_table", (void **)&api.opt_table},
      {"morvel_reactor_optimize_row_point", (void **)&api.opt_row_point},
      {"morvel_reactor_optimize_free", (void **)&api.opt_free},
      {"morvel_reactor_sensitivity_prepare", (void **)&api.sens_prepare},
      {"morvel_reactor_sensitivity_prepare_file", (void **)&api.sens_prepare_file},
      {"morvel_reactor_sensitivity_solve", (void **)&api.sens_solve},
      {"morvel_reactor_sensitivity_status", (void **)&api.sens_status},
      {"morvel_reactor_sensitivity_message", (void **)&api.sens_message},
      {"morvel_reactor_sensitivity_answer", (void **)&api.sens_answer},
      {"morvel_reactor_sensitivity_free", (void **)&api.sens_free},
  };
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    void *f = symbol(lib, names[i].name);
    if (!f) {
      fprintf(stderr, "%s lacks %s\n", MORVEL_REACTOR_FILE, names[i].name);
      return 0;
    }
    /* ISO C defines no conversion from an object pointer to a function pointer, so the address is
       copied as bytes. This relies on both kinds having one size, as they do on Windows and POSIX
       systems. */
    memcpy(names[i].to, &f, sizeof f);
  }
  return 1;
}

/* The default case with each line that starts with edits[2k] replaced by
 * the line edits[2k + 1] (a NULL ends the list). */
static void edited_case(char *out, size_t size, const char *const *edits) {
  /* Walks the default case line by line and appends either the line or its replacement. An edit
     applies to every line that starts with its key, and an edit whose key starts no line changes
     nothing. Output that would pass size is cut off without a sign, so the buffer must be large
     enough. */
  const char *text = api.default_case();
  out[0] = '\0';
  for (const char *line = text; *line;) {
    const char *end = strchr(line, '\n');
    /* The count includes the newline, so the copy keeps it and the step below lands on the next
       line's first character. A last line without a newline is measured to the end of the text. */
    size_t n = end ? (size_t)(end - line) + 1 : strlen(line);
    const char *with = NULL;
    /* The list is read in pairs, so its ending NULL must stand where a prefix would. Should two
       prefixes match one line, the later pair wins. */
    for (const char *const *e = edits; *e; e += 2)
      if (strncmp(line, e[0], strlen(e[0])) == 0)
        with = e[1];
    if (with)
      snprintf(out + strlen(out), size - strlen(out), "%s\n", with);
    else
      snprintf(out + strlen(out), size - strlen(out), "%.*s", (int)n, line);
    line += n;
  }
}

/* The model library's path, set by main before the first test and passed to nearly every prepare
   call. */
static char library[4096];
/* Both are written once by main and only read by the tests: one is coarse and quick to solve, the
   other fine enough to be still running when it is cancelled. */
static char short_case[1 << 14], long_case[1 << 14];

/* --- a run's options and case: what is refused, and how it is named */

static void refusals_name_the_value_as_given(void) {
  static char nul_case[1 << 14], cycle_case[1 << 14];
  /* The doubled backslash puts the six characters of a TOML escape into the case, not a NUL byte,
     which would end the C string there. The NUL appears only once the TOML is read, and the
     refusal must show it escaped again and not cut the value at a. */
  const char *nul_edits[] = {"energy = ", "energy = \"a\\u0000b\"", NULL};
  edited_case(nul_case, sizeof nul_case, nul_edits);
  /* Puts a setting in place of the default case's comment line that starts this way, which gives
     the case a cycle. */
  const char *cycle_edits[] = {"# regeneration", "regeneration = 0.25", NULL};
  edited_case(cycle_case, sizeof cycle_case, cycle_edits);
  const double nan = NAN;
  static const struct {
    const char *what;
    const char *text; /* the case; NULL: the default */
    int n;
    const char *keys[2];
    double values[2];
    /* 1 where the caller gave a whole number, 0 where it gave a double. The flag decides how a
       value is written in a refusal: zero cells reads cells=0 with the flag and cells=0.0 without.
       It does not excuse the value itself, as 40.5 is refused either way. */
    int whole[2];
    int status;
    const char *message; /* NULL: none */
  } cases[] = {
      {"40.0 cells: whole", NULL, 1, {"cells"}, {40.0}, {0}, MORVEL_REACTOR_READY, NULL},
      {"40.5 cells given as whole", NULL, 1, {"cells"}, {40.5}, {1}, MORVEL_REACTOR_REFUSED,
       "cells=40.5: must be a whole number"},
      {"40.5 cells", NULL, 1, {"cells"}, {40.5}, {0}, MORVEL_REACTOR_REFUSED,
       "cells=40.5: must be a whole number"},
      {"1e300 cells given as whole", NULL, 1, {"cells"}, {1e300}, {1}, MORVEL_REACTOR_REFUSED,
       "cells=1e+300: must lie between 1 and 100000"},
      {"0 cells", NULL, 1, {"cells"}, {0}, {1}, MORVEL_REACTOR_REFUSED,
       "cells=0: must lie between 1 and 100000"},
      {"0.0 cells", NULL, 1, {"cells"}, {0}, {0}, MORVEL_REACTOR_REFUSED,
       "cells=0.0: must lie between 1 and 100000"},
      {"the last of a key given twice", NULL, 2, {"cells", "cells"}, {0, 200000}, {1, 1},
       MORVEL_REACTOR_REFUSED, "cells=200000: must lie between 1 and 100000"},
      {"a NaN cell count", NULL, 1, {"cells"}, {nan}, {0}, MORVEL_REACTOR_REFUSED,
       "cells=nan: must be a whole number"},
      {"a NaN tolerance", NULL, 1, {"bed_rtol"}, {nan}, {0}, MORVEL_REACTOR_REFUSED,
       "bed_rtol=nan: must lie between 1e-13 and 0.001"},
      {"a NUL in a string", nul_case, 0, {NULL}, {0}, {0}, MORVEL_REACTOR_REFUSED,
       "bed.energy = \"a\\u0000b\": must be \"adiabatic\" or \"isothermal\""},
      {"a cycle", cycle_case, 0, {NULL}, {0}, {0}, MORVEL_REACTOR_READY, NULL},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const char *text = cases[i].text ? cases[i].text : api.default_case();
    morvel_reactor_run *r = api.prepare(library, text, NULL, cases[i].n, cases[i].keys,
                                        cases[i].values, cases[i].whole, NULL);
    CHECK(r && api.run_status(r) == cases[i].status, "%s: status %d: %s", cases[i].what,
          r ? api.run_status(r) : -1, r ? api.run_message(r) : "NULL");
    /* A run that is ready has an empty message, not a NULL one, so strcmp can be used on both
       outcomes. */
    const char *want = cases[i].message ? cases[i].message : "";
    CHECK(r && strcmp(api.run_message(r), want) == 0, "%s: '%s', not '%s'", cases[i].what,
          r ? api.run_message(r) : "NULL", want);
    /* A handle is returned for a refused case as well, since it carries the status and message,
       and must be freed like the others. */
    api.run_free(r);
  }
}

/* The profiles of 2000 cells at 20001 times would take 2.56 GB: a caller
 * of the interface is told what it can do, not about a CSV or a plot. */
static void profiles_too_large_say_what_a_caller_can_do(void) {
  /* Twelve bytes a time are enough: the values run from 0.0001 to 2 and %g writes at most six
     characters, such as 1.2345, after a comma and a space. The second buffer adds room for the
     rest of the case. */
  static char times[20001 * 12 + 16], text[sizeof times + (1 << 14)];
  strcpy(times, "times = [0.0");
  for (int i = 1; i <= 20000; ++i)
    snprintf(times + strlen(times), sizeof times - strlen(times), ", %g", i * 1e-4);
  strcat(times, "]");
  /* 2000 cells at 20001 times are 40,002,000 profile points; the 2.56 GB of the message comes to
     64 bytes for each, with a GB of 10^9 bytes. */
  const char *edits[] = {"times = ", times, "cells = ", "cells = 2000", NULL};
  edited_case(text, sizeof text, edits);
  morvel_reactor_run *r = api.prepare(library, text, "big.toml", 0, NULL, NULL, NULL, NULL);
  CHECK(api.run_status(r) == MORVEL_REACTOR_REFUSED, "status %d", api.run_status(r));
  CHECK(strcmp(api.run_message(r),
               "big.toml: the profiles along the bed of 2000 cells at 20001 output times would "
               "take 2.56 GB of memory, more than the 2.0 GB a run keeps: fewer cells or output "
               "times, or a case study of the case (a sweep), whose rows keep no profile") == 0,
        "%s", api.run_message(r));
  api.run_free(r);
  /* as a sweep's base case it is planned: a study keeps no profile */
  const char *vary[] = {"solver.cells=2000"};
  /* The one varied value equals the case's own cell count, so the sweep plans a single case of the
     very size refused above. It is only prepared, never solved. */
  morvel_reactor_sweep *s = api.sweep_prepare(library, text, "big.toml", 1, vary, NULL, NULL, NULL);
  CHECK(api.status(s) == MORVEL_REACTOR_READY, "as a sweep: %s", api.message(s));
  api.free(s);
}

static void no_library_path_is_a_load_failure(void) {
  /* An empty path and a NULL one must be told apart by nobody: both give the same status, and the
     message quotes '' for either. */
  const char *paths[] = {"", NULL};
  for (int i = 0; i < 2; ++i) {
    morvel_reactor_run *r =
        api.prepare(paths[i], api.default_case(), NULL, 0, NULL, NULL, NULL, NULL);
    CHECK(api.run_status(r) == MORVEL_REACTOR_NO_LIBRARY, "status %d", api.run_status(r));
    CHECK(strcmp(api.run_message(r), "cannot load library '': no library path given") == 0,
          "%s", api.run_message(r));
    api.run_free(r);
    const char *vary[] = {"inlet.T=850"};
    morvel_reactor_sweep *s =
        api.sweep_prepare(paths[i], api.default_case(), NULL, 1, vary, NULL, NULL, NULL);
    CHECK(api.status(s) == MORVEL_REACTOR_NO_LIBRARY &&
              starts_with(api.message(s), "cannot load library '': "),
          "sweep: %d %s", api.status(s), api.message(s));
    api.free(s);
  }
}

/* Writes text repeat times over. Binary mode keeps each newline a single byte on Windows too,
   which the size of the large file depends on. */
static void write_file(const char *path, const char *text, size_t repeat) {
  FILE *f = fopen(path, "wb");
  CHECK(f != NULL, "cannot write %s", path);
  if (!f)
    return;
  for (size_t i = 0; i < repeat; ++i)
    fputs(text, f);
  fclose(f);
}

static void a_case_file_is_read_through_the_guard(void) {
  static char bad[1 << 14];
  const char *edits[] = {"mass = ", "mass = -1.0", NULL};
  edited_case(bad, sizeof bad, edits);
  write_file("c_interface_bad.toml", bad, 1);
  /* a comment line of 64 bytes, 16385 times: 1 MiB and 64 bytes */
  write_file("c_interface_large.toml",
             "# .............................................................\n", 16385);
  /* The short case solves quickly and reports three times, which the row count below relies on. */
  write_file("c_interface_good.toml", short_case, 1);
  /* Each file goes through three entry points, for a run, a sweep and the sensitivities, and all
     must give this same status and message. The texts therefore begin with the path as it was
     passed and name no option. */
  static const struct {
    const char *path;
    int status;
    const char *message;
  } files[] = {
      {"c_interface_good.toml", MORVEL_REACTOR_READY, ""},
      {"c_interface_bad.toml", MORVEL_REACTOR_REFUSED,
       "c_interface_bad.toml: bed.mass = -1.0: the catalyst mass must be zero or above"},
      {"c_interface_none.toml", MORVEL_REACTOR_NO_CASE_FILE,
       "c_interface_none.toml: no such file"},
      {"c_interface_large.toml", MORVEL_REACTOR_NO_CASE_FILE,
       "c_interface_large.toml: is larger than 1 MiB, the most a case file may hold"},
      {".", MORVEL_REACTOR_NO_CASE_FILE, ".: is a directory, not a case file"},
#if !defined(_WIN32)
      {"/dev/zero", MORVEL_REACTOR_NO_CASE_FILE,
       "/dev/zero: is not a regular file; a case is a TOML file"},
#endif
  };
  for (size_t i = 0; i < sizeof files / sizeof files[0]; ++i) {
    morvel_reactor_run *r = api.prepare_file(library, files[i].path, 0, NULL, NULL, NULL, NULL);
    CHECK(api.run_status(r) == files[i].status && strcmp(api.run_message(r), files[i].message) == 0,
          "%s: status %d: '%s'", files[i].path, api.run_status(r), api.run_message(r));
    /* Only the good file is solved, to show that a case read from a file runs like one given as
       text. It has one outlet row for each of its times 0, 0.001 and 0.01. */
    if (files[i].status == MORVEL_REACTOR_READY)
      CHECK(api.run_solve(r) == MORVEL_REACTOR_DONE && api.run_rows(r, MORVEL_REACTOR_OUTLET) == 3,
            "%s: %s", files[i].path, api.run_message(r));
    api.run_free(r);
    /* a case study's and the sensitivities' file through the same guard */
    const char *vary[] = {"inlet.T=850"};
    morvel_reactor_sweep *s =
        api.sweep_prepare_file(library, files[i].path, 1, vary, NULL, NULL, NULL);
    CHECK(api.status(s) == files[i].status && strcmp(api.message(s), files[i].message) == 0,
          "sweep %s: status %d: '%s'", files[i].path, api.status(s), api.message(s));
    api.free(s);
    /* Valid options, so that a refusal can come only from the file. */
    const char *keys[] = {"of", "fields"}, *values[] = {"yield", "inlet.T"};
    morvel_reactor_sensitivity *d =
        api.sens_prepare_file(library, files[i].path, 2, keys, values);
    CHECK(api.sens_status(d) == files[i].status && strcmp(api.sens_message(d), files[i].message) == 0,
          "sensitivity %s: status %d: '%s'", files[i].path, api.sens_status(d),
          api.sens_message(d));
    api.sens_free(d);
  }
  /* The files lie in the working directory and go once every handle made from them has been freed. */
  remove("c_interface_bad.toml");
  remove("c_interface_large.toml");
  remove("c_interface_good.toml");
}

/* A cycle with no time on stream says so; no cycle, that none was sought.
 * The cycle's end likewise: none without a cycle, nowhere without a time
 * on stream, else at the best time with its figures. */
static void the_best_time_says_why_there_is_none(void) {
  static char text[1 << 14];
  /* The three ways a run can turn out: no cycle, a cycle with no time after the start, and a cycle
     with times to choose from. The first row puts the comment line back as a comment, so its case
     keeps no cycle. */
  static const struct {
    const char *regeneration, *times;
    int outcome, end;
    const char *why;
  } cases[] = {
      {"# regeneration", "times = [0.0]", MORVEL_REACTOR_BEST_NOT_SOUGHT, MORVEL_REACTOR_END_NONE,
       ""},
      {"regeneration = 0.25", "times = [0.0]", MORVEL_REACTOR_BEST_NO_TIME_ON_STREAM,
       MORVEL_REACTOR_END_NOWHERE, "nowhere within the run"},
      {"regeneration = 0.25", "times = [0.0, 0.01, 0.1, 1.0]", MORVEL_REACTOR_BEST_FOUND,
       MORVEL_REACTOR_END_BEST_TIME, "its best time on stream"},
  };
  const char *names = api.end_figures();
  /* The ending compared is 18 characters long. The start is tested first and is longer than that,
     so the pointer cannot fall before the string. */
  CHECK(starts_with(names, "t_end_h,cycle_production_kmol_per_h,") &&
            strcmp(names + strlen(names) - 18, ",T_bed_max_cycle_K") == 0,
        "end figures %s", names);
  /* One name more than there are commas. The count comes from the interface, so the loops below
     follow it if a figure is added. */
  size_t n_end = 1;
  for (const char *p = names; *p; ++p)
    n_end += *p == ',';
  /* At most 15, so that the array of 16 keeps at least one element past the last figure for the
     check on overrun. With more, the call to end could write outside the array, hence the return
     and not just a failed check. */
  CHECK(n_end < 16, "%zu end figures", n_end);
  if (n_end >= 16)
    return;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const char *edits[] = {"# regeneration", cases[i].regeneration, "times = ", cases[i].times,
                           "cells = ", "cells = 10", NULL};
    edited_case(text, sizeof text, edits);
    morvel_reactor_run *r = api.prepare(library, text, NULL, 0, NULL, NULL, NULL, NULL);
    /* The zeros matter: the element after the last named figure must still be 0 at the end of the
       loop. */
    double figures[5], end[16] = {0};
    /* Asked before the solve, both calls must answer that there is nothing yet, even for the case
       that finds a best time later. */
    CHECK(api.best(r, figures) == MORVEL_REACTOR_BEST_NOT_SOUGHT, "%zu: before the solve", i);
    CHECK(api.end(r, end) == MORVEL_REACTOR_END_NONE && *api.end_why(r) == '\0',
          "%zu: an end before the solve", i);
    CHECK(api.run_solve(r) == MORVEL_REACTOR_DONE, "%zu: %s", i, api.run_message(r));
    const int outcome = api.best(r, figures);
    CHECK(outcome == cases[i].outcome, "%zu: outcome %d", i, outcome);
    /* The first figure is the best time itself: above zero when found, and NaN otherwise, so that
       a caller who overlooks the outcome cannot take it for a time. */
    CHECK(outcome == MORVEL_REACTOR_BEST_FOUND ? figures[0] > 0 : isnan(figures[0]), "%zu: %g", i,
          figures[0]);
    const int by = api.end(r, end);
    CHECK(by == cases[i].end && strcmp(api.end_why(r), cases[i].why) == 0, "%zu: end %d, '%s'",
          i, by, api.end_why(r));
    /* All or nothing: an end at the best time has a number in every figure, and the two other ends
       have NaN in every one. */
    for (size_t j = 0; j < n_end; ++j)
      CHECK(by == MORVEL_REACTOR_END_BEST_TIME ? !isnan(end[j]) : isnan(end[j]),
            "%zu: end figure %zu = %g", i, j, end[j]);
    /* When the cycle ends at its best time, the two sets of figures start with the same time and
       production, compared without a tolerance because they must be the same values. */
    if (by == MORVEL_REACTOR_END_BEST_TIME)
      CHECK(end[0] == figures[0] && end[1] == figures[1], "%zu: the end %g, the best time %g", i,
            end[0], figures[0]);
    CHECK(end[n_end] == 0, "%zu: a figure past the %zu named", i, n_end);
    api.run_free(r);
  }
}

/* --- the sweep */

static morvel_reactor_sweep *grid(void) {
  /* Two values by two give four cases, with the last field changing fastest: 850 with 1.2, 850
     with 0.01, then 925 with each. The inlet pressure of 0.01 is there to make its two cases stop
     at the pressure floor. The caller frees the handle. */
  const char *vary[] = {"inlet.T=850,925", "inlet.P=1.2,0.01"};
  morvel_reactor_sweep *s =
      api.sweep_prepare(library, short_case, NULL, 2, vary, NULL, NULL, "0.001,0.01");
  CHECK(s && api.status(s) == MORVEL_REACTOR_READY, "grid: %s", s ? api.message(s) : "NULL");
  return s;
}

static void rows_of_any_threads_are_one_threads(void) {
  /* Three handles on the same grid: one thread as the reference, three threads against it, and one
     that writes into this function's memory. */
  morvel_reactor_sweep *one = grid(), *three = grid(), *into = grid();
  /* A sweep counts as done although two of its cases stop short; those are reported in their rows
     and in the message. */
  CHECK(api.solve(one, 1) == MORVEL_REACTOR_DONE, "one thread: %s", api.message(one));
  CHECK(api.solve(three, 3) == MORVEL_REACTOR_DONE, "three threads: %s", api.message(three));
  const char *header = api.columns(one);
  CHECK(starts_with(header, "case,inlet.T,inlet.P,status,conversion@0.001h,yield@0.001h,"),
        "header %s", header);
  /* The ending is 12 characters long, and its length is tested first so that the pointer stays
     inside the header. */
  const size_t len = strlen(header);
  CHECK(len >= 12 && strcmp(header + len - 12, "calls,wall_s") == 0, "header ends %s",
        header + (len > 12 ? len - 12 : 0));
  size_t columns = 1;
  for (const char *p = header; *p; ++p)
    columns += *p == ',';
  /* case, two fields, status; 24 outlet figures at two times; the best
   * time on stream and the production there; calls, wall_s */
  CHECK(columns == 4 + 2 * 24 + 1 + 2 + 7 + 2, "%zu columns", columns);
  /* The two stopped cases have rows as well, so four cases give four rows. */
  CHECK(api.cases(one) == 4 && api.rows(one) == 4 && api.rows(three) == 4, "rows %lld, %lld",
        (long long)api.rows(one), (long long)api.rows(three));
  CHECK(strcmp(api.message(one), "2 cases stopped short and 0 failed: their rows say why") == 0,
        "message %s", api.message(one));
  /* Into the caller's rows: each with a guard double after it, the case
   * number and the calls as int64, the varied inlet.P skipped. */
  /* ... the best time's outcome, t_best and its production, the cycle's end's seven ... */
  enum { width = 4 + 2 * 24 + 1 + 2 + 7 + 2 };
  /* In doubles, 65 for the 64 columns and the guard; the call below takes it in bytes. */
  const int64_t stride = width + 1;
  /* Filled with -7 first, a value none of the checked columns should hold, so an element still at
     -7 was not written. */
  double mine[4 * (width + 1)];
  for (size_t k = 0; k < sizeof mine / sizeof mine[0]; ++k)
    mine[k] = -7.0;
  int64_t offsets[width];
  int kinds[width];
  /* Column j lies at byte j times the size of a double, and an int64 fills the same eight bytes.
     The whole numbers are column 0, the case, and column 62, the calls; column 2, the inlet
     pressure, is skipped but keeps its place in the row. */
  for (int j = 0; j < width; ++j) {
    offsets[j] = (int64_t)(j * sizeof(double));
    kinds[j] = j == 0 || j == width - 2 ? MORVEL_REACTOR_COLUMN_INT64
               : j == 2                 ? MORVEL_REACTOR_COLUMN_SKIP
                                        : MORVEL_REACTOR_COLUMN_DOUBLE;
  }
  CHECK(api.solve_into(into, 2, mine, stride * (int64_t)sizeof(double), offsets, kinds) ==
            MORVEL_REACTOR_DONE,
        "into: %s", api.message(into));
  /* The numbers went to the caller's memory, so the handle has no table of its own. It still knows
     how many rows there are and the status text of each. */
  CHECK(api.table(into) == NULL && api.rows(into) == 4, "into: the handle keeps a table");
  const double want[4][2] = {{850, 1.2}, {850, 0.01}, {925, 1.2}, {925, 0.01}};
  const double *a = api.table(one), *b = api.table(three);
  for (int64_t i = 0; i < 4; ++i) {
    /* The handles' rows follow each other without a gap, whereas the caller's rows are one double
       longer. These pointers lead into the handles' tables and are used only before the handles
       are freed. */
    const double *ra = a + i * (int64_t)columns, *rb = b + i * (int64_t)columns;
    const double *rm = mine + i * stride;
    CHECK(ra[0] == (double)(i + 1) && ra[1] == want[i][0] && ra[2] == want[i][1],
          "row %lld: case %g, T %g, P %g", (long long)i, ra[0], ra[1], ra[2]);
    /* The status column is a number, 1 for stopped and 0 for ok, and the row's status text gives
       the reason. */
    const int stopped = want[i][1] == 0.01;
    CHECK(ra[3] == (stopped ? 1 : 0), "row %lld status %g", (long long)i, ra[3]);
    CHECK(stopped ? starts_with(api.row_status(one, i), "stopped: the pressure drop")
                  : strcmp(api.row_status(one, i), "ok") == 0,
          "row %lld: %s", (long long)i, api.row_status(one, i));
    CHECK(strcmp(api.row_status(one, i), api.row_status(three, i)) == 0 &&
              strcmp(api.row_status(one, i), api.row_status(into, i)) == 0,
          "row %lld", (long long)i);
    /* After the four leading columns come the conversion, 4, and the yield, 5, at the first
       reported time. A stopped case never reached that time, so its yield is NaN. */
    CHECK(stopped ? isnan(ra[5]) : ra[5] > 0, "row %lld yield %g", (long long)i, ra[5]);
    /* The last column is the time the solve took, which differs from run to run. The rest is
       compared by bits because stopped rows hold NaN, which == would report as different. */
    for (size_t j = 0; j + 1 < columns; ++j) /* all but wall_s */
      CHECK(bits(ra[j]) == bits(rb[j]), "row %lld column %zu: %.17g on one thread, %.17g on three",
            (long long)i, j, ra[j], rb[j]);
    /* These two columns were written as integers into an array of doubles, so they are copied out
       by their bytes; read as doubles they would be meaningless. */
    int64_t number, calls;
    memcpy(&number, &rm[0], sizeof number);
    memcpy(&calls, &rm[width - 2], sizeof calls);
    CHECK(number == i + 1 && (double)calls == ra[width - 2], "into row %lld: %lld, %lld calls",
          (long long)i, (long long)number, (long long)calls);
    CHECK(rm[2] == -7.0 && rm[width] == -7.0, "into row %lld: a skipped column or the guard "
          "was written", (long long)i);
    /* Starts after the skipped column and ends before the calls, whose bytes are an integer here
       and a double in the handle's table. */
    for (size_t j = 3; j + 2 < columns; ++j)
      CHECK(bits(ra[j]) == bits(rm[j]), "into row %lld column %zu", (long long)i, j);
  }
  /* Both sides of the valid range 0 to 3 give NULL. */
  CHECK(api.row_status(one, 4) == NULL && api.row_status(one, -1) == NULL, "no such row");
  api.free(one);
  api.free(three);
  api.free(into);
}

static void a_refusal_names_the_option(void) {
  /* The range includes its ends, so its first case has 200, which lies outside the field's limits.
     The message must give the option as it was written and then the one value at fault. */
  const char *vary[] = {"inlet.T=200:900:3"};
  morvel_reactor_sweep *s = api.sweep_prepare(library, short_case, NULL, 1, vary, NULL, NULL, NULL);
  CHECK(api.status(s) == MORVEL_REACTOR_REFUSED, "status %d", api.status(s));
  CHECK(starts_with(api.message(s), "vary inlet.T=200:900:3: inlet.T = 200.0: must lie between"),
        "message %s", api.message(s));
  /* Solving a refused sweep runs nothing and returns the refusal again, so a caller may check the
     status once, after the solve. */
  CHECK(api.solve(s, 2) == MORVEL_REACTOR_REFUSED && api.rows(s) == 0, "a refused sweep solved");
  api.free(s);
  s = api.sweep_prepare(library, short_case, NULL, 0, NULL, NULL, NULL, NULL);
  CHECK(strcmp(api.message(s), "vary: give at least one field to vary, FIELD=VALUES") == 0, "%s",
        api.message(s));
  api.free(s);
  /* The values just outside both ends of 1 to 4096, and a negative one. Each gets a new handle, so
     an earlier refusal's message cannot pass for its own. */
  const int threads[] = {0, -1, 4097};
  const char *one[] = {"inlet.T=850"};
  for (int i = 0; i < 3; ++i) {
    s = api.sweep_prepare(library, short_case, NULL, 1, one, NULL, NULL, NULL);
    char want[96];
    snprintf(want, sizeof want, "threads=%d: must be a whole number from 1 to 4096", threads[i]);
    CHECK(api.solve(s, threads[i]) == MORVEL_REACTOR_REFUSED && api.rows(s) == 0 &&
              strcmp(api.message(s), want) == 0,
          "%d threads: %s", threads[i], api.message(s));
    api.free(s);
  }
  /* The result must be usable as a thread count without further checks, hence the same limits. */
  const int cores = api.usable_cores();
  CHECK(cores >= 1 && cores <= 4096, "%d usable cores", cores);
}

/* --- a cancel from another thread */

static morvel_reactor_sweep *long_sweep;
/* Set before the solving thread starts or read after it is joined, so these need no lock. The
   sweep itself is what both threads use at once, one in solve and the other in cancel. */
static int long_status = -1, long_threads = 0;

#if defined(_WIN32)
static DWORD WINAPI solve_long(LPVOID arg) {
  (void)arg;
  /* Blocks this thread until the sweep ends by itself or is cancelled; the status waits in the
     variable for the join. */
  long_status = api.solve(long_sweep, long_threads);
  return 0;
}
static void sleep_ms(int ms) { Sleep((DWORD)ms); }
#else
static void *solve_long(void *arg) {
  (void)arg;
  long_status = api.solve(long_sweep, long_threads);
  return NULL;
}
static void sleep_ms(int ms) {
  /* nanosleep wants fewer than 10^9 nanoseconds beside the seconds, so the time is split: 300 ms
     becomes 0 s and 300,000,000 ns. */
  struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}
#endif

/* Solves the cases of vary on threads threads, cancelled from this thread
 * after ms milliseconds. */
static void solve_and_cancel(const char *vary, int threads, int ms) {
  /* The address of the parameter serves as an array of one text. The handle stays in long_sweep
     for the caller to inspect and free. */
  long_sweep = api.sweep_prepare(library, long_case, NULL, 1, &vary, NULL, NULL, NULL);
  CHECK(api.status(long_sweep) == MORVEL_REACTOR_READY, "%s", api.message(long_sweep));
  long_threads = threads;
#if defined(_WIN32)
  HANDLE t = CreateThread(NULL, 0, solve_long, NULL, 0, NULL);
  sleep_ms(ms);
  api.cancel(long_sweep);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
#else
  pthread_t t;
  pthread_create(&t, NULL, solve_long, NULL);
  sleep_ms(ms);
  /* The cancel only asks. The join that follows waits until solve has returned, and only then may
     the rows and the message be read or the handle freed. */
  api.cancel(long_sweep);
  pthread_join(t, NULL);
#endif
}

static void a_cancel_ends_the_cases_under_way(void) {
  /* Eight cases of about two seconds each on two threads, cancelled a
   * third of a second in: the two under way end without their rows, no
   * other starts. */
  solve_and_cancel("inlet.T=860:960:8", 2, 300);
  /* The two cases under way count as not run along with the six never started, which is why the
     message says 8. */
  CHECK(long_status == MORVEL_REACTOR_CANCELLED, "status %d: %s", long_status,
        api.message(long_sweep));
  CHECK(api.rows(long_sweep) == 0 && api.table(long_sweep) == NULL, "%lld rows",
        (long long)api.rows(long_sweep));
  CHECK(strcmp(api.message(long_sweep), "interrupted: 8 cases were not run") == 0, "%s",
        api.message(long_sweep));
  api.free(long_sweep);
  /* One case, cancelled while it runs: it ends there. */
  solve_and_cancel("inlet.T=900", 2, 300);
  CHECK(long_status == MORVEL_REACTOR_CANCELLED && api.rows(long_sweep) == 0 &&
            strcmp(api.message(long_sweep), "interrupted: 1 cases were not run") == 0,
        "status %d, %lld rows: %s", long_status, (long long)api.rows(long_sweep),
        api.message(long_sweep));
  api.free(long_sweep);
}

/* --- the optimiser and the sensitivities */

static void the_optimiser_or_where_one_is(void) {
  /* Searches the inlet temperature between 850 and 950 for the highest yield at 0.01 h, from two
     starts. The order of the keys matches the values below. */
  const char *keys[] = {"free", "maximize", "starts", "at"};
  const char *values[] = {"inlet.T=850:950", "yield", "2", "0.01"};
  morvel_reactor_optimize *o = api.opt_prepare(library, short_case, NULL, 4, keys, values);
  /* A build without the optimiser still exports its functions and returns a handle, so a caller
     learns of it through the status. Solving returns the same status and leaves neither an answer
     nor rows. */
  if (!api.optimizer_available()) {
    CHECK(o && api.opt_status(o) == MORVEL_REACTOR_NO_OPTIMIZER &&
              starts_with(api.opt_message(o), "this build has no optimiser") &&
              strstr(api.opt_message(o), "the Linux build") != NULL,
          "no optimiser: status %d: %s", o ? api.opt_status(o) : -1, o ? api.opt_message(o) : "");
    CHECK(api.opt_solve(o, 2) == MORVEL_REACTOR_NO_OPTIMIZER && api.opt_answer(o) == NULL &&
              api.opt_rows(o) == 0,
          "a build without an optimiser solved");
    api.opt_free(o);
    return;
  }
  CHECK(api.opt_status(o) == MORVEL_REACTOR_READY, "%s", api.opt_message(o));
  CHECK(api.opt_solve(o, 2) == MORVEL_REACTOR_DONE, "%s", api.opt_message(o));
  const char *answer = api.opt_answer(o);
  /* The answer is JSON text, searched here for pieces and not parsed; a change in its spacing or
     the order of its keys would fail these checks. */
  CHECK(answer && starts_with(answer, "{\"found\": true, \"start\": ") &&
            strstr(answer, "\"field\": \"inlet.T\"") != NULL,
        "answer %s", answer ? answer : "NULL");
  /* The sensitivities at the point found belong to the answer. */
  CHECK(answer && strstr(answer, "\"sensitivities\": {\"at\": \"") != NULL &&
            strstr(answer, "\"figure\": \"yield\", \"field\": \"inlet.T\"") != NULL,
        "no sensitivities in %s", answer ? answer : "NULL");
  /* Every case a row: the error estimate's two, then the starts' points,
     the check's and the sensitivities' (whose steps, a thousandth of the
     field's value, may leave the box). */
  const char *columns = api.opt_columns(o);
  CHECK(starts_with(columns, "case,inlet.T,status,") &&
            strcmp(columns + strlen(columns) - strlen(",start,iteration,point"),
                   ",start,iteration,point") == 0,
        "columns %s", columns);
  size_t width = 1;
  for (const char *p = columns; *p; ++p)
    width += *p == ',';
  const double *t = api.opt_table(o);
  /* Counts of three kinds of row, told apart by the text of their point: the centre of the box,
     the points of the starts, and the steps of the sensitivities. */
  int centre = 0, points = 0, sensitivities = 0;
  for (int64_t i = 0; i < api.opt_rows(o); ++i) {
    const char *point = api.opt_row_point(o, i);
    const double *row = t + (size_t)i * width;
    /* A step near 950 is about 0.95, so these rows may lie up to one degree outside the box on
       either side; the others must stay within 850 to 950. */
    const int stepped = starts_with(point, "sensitivity");
    sensitivities += stepped;
    CHECK(row[0] == (double)(i + 1) && row[1] >= (stepped ? 849 : 850) &&
              row[1] <= (stepped ? 951 : 950),
          "row %lld: %g %g", (long long)i, row[0], row[1]);
    /* The header ends in start, iteration and point, so the start is the third column from the
       end. The centre of 850 to 950 is 900, and its row belongs to no start, marked by 0. */
    centre += strcmp(point, "centre") == 0 && row[1] == 900 && row[width - 3] == 0;
    /* The starts are numbered from 1, and two were asked for. */
    points += strcmp(point, "x") == 0 && row[width - 3] >= 1 && row[width - 3] <= 2;
  }
  /* The ten are the base case and four steps for the one field, five runs, at two settings of the
     tolerances. */
  CHECK(centre == 1 && points >= 2 && sensitivities == 10,
        "%d centre rows, %d points of the starts, %d of the sensitivities", centre, points,
        sensitivities);
  /* The number of rows is itself one past the last valid index. */
  CHECK(api.opt_row_point(o, api.opt_rows(o)) == NULL, "no such row");
  api.opt_free(o);
  /* A refusal names the key and its text. */
  const char *bad[] = {"inlet.T=950:850", "yield", "2", "0.01"};
  /* Same keys, with the ends of the box swapped; the refusal must quote the text as given and name
     both ends. */
  o = api.opt_prepare(library, short_case, NULL, 4, keys, bad);
  CHECK(api.opt_status(o) == MORVEL_REACTOR_REFUSED &&
            strcmp(api.opt_message(o), "free inlet.T=950:850: the box is empty: LOW (950) must "
                                       "lie below HIGH (850)") == 0,
        "%s", api.opt_message(o));
  api.opt_free(o);
}

static void sensitivities_on_every_build(void) {
  /* Two figures by one field. Unlike the optimiser this needs no particular build, so nothing is
     skipped here. */
  const char *keys[] = {"of", "fields", "at"};
  const char *values[] = {"yield,T_out_K", "inlet.T", "0.01"};
  morvel_reactor_sensitivity *r = api.sens_prepare(library, short_case, NULL, 3, keys, values);
  CHECK(api.sens_status(r) == MORVEL_REACTOR_READY, "%s", api.sens_message(r));
  CHECK(api.sens_solve(r, 3) == MORVEL_REACTOR_DONE, "%s", api.sens_message(r));
  const char *answer = api.sens_answer(r);
  /* The step is a thousandth of the field's value: 0.9 for the case's inlet temperature of 900. */
  CHECK(answer && starts_with(answer, "{\"fields\": [{\"field\": \"inlet.T\", \"unit\": \"K\", "
                                      "\"value\": 900.0, \"step\": 0.9}]") &&
            strstr(answer, "\"kink\": false, \"left\": NaN, \"right\": NaN}") != NULL &&
            /* the base case and four a field, at two settings of the tolerances */
            strstr(answer, "\"runs\": 10, \"failed\": 0") != NULL,
        "answer %s", answer ? answer : "NULL");
  api.sens_free(r);
  /* Each refusal names the key and its text: of, fields, step and at over
   * of=yield, fields=inlet.T. */
  static const struct {
    const char *key, *value, *message;
  } refused[] = {
      {"of", "yeld", "of yeld: 'yeld' is not a figure of the row; the figures are "},
      {"fields", "inlet.T,solver.cells",
       "fields inlet.T,solver.cells: solver.cells takes whole numbers only: it has no "
       "derivative"},
      {"step", "0.5", "step 0.5: give a share of the value above 0 and below 0.5"},
      {"step", "1e-16", "step 1e-16: too small to resolve inlet.T = 900: "},
      {"of", "t_best_h", "of t_best_h: t_best_h is a figure of a regeneration cycle, and the case "
                         "has none"},
      {"at", "1,x", "at 1,x: 'x' is not a time on stream"},
      {"of", NULL, "of yield: given twice (of yield)"},
      {"jobs", "2", "jobs: unknown option; the options are of, fields, at, step"},
  };
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
    /* Begins with the two required keys and puts the tested one third. A step of 0.5 is thus
       passed as of, fields, step with n at 3. */
    const char *k[] = {"of", "fields", refused[i].key};
    const char *v[] = {"yield", "inlet.T", refused[i].value ? refused[i].value : "yield"};
    int n = 3; /* a key of the two in place of its value there */
    /* A tested value for of or fields takes the place of the good one, and n drops to 2 so that
       the third entry is not passed. With a NULL value nothing is replaced, and of goes in twice,
       which is the refusal wanted there. */
    for (int j = 0; j < 2; ++j)
      if (refused[i].value && strcmp(k[j], refused[i].key) == 0) {
        v[j] = refused[i].value;
        n = 2;
      }
    r = api.sens_prepare(library, short_case, NULL, n, k, v);
    /* Only the start is compared, since several of these messages go on, for instance with the
       list of known figures. */
    CHECK(api.sens_status(r) == MORVEL_REACTOR_REFUSED &&
              starts_with(api.sens_message(r), refused[i].message),
          "%s=%s: %s", refused[i].key, v[2], api.sens_message(r));
    api.sens_free(r);
  }
}

/* Loads the interface, prepares the shared cases and runs every test in turn, whether or not an
   earlier one failed. */
int main(void) {
  void *lib = open_library(MORVEL_REACTOR_FILE);
  /* Without the library or any one of its functions no test can run, so this ends at once and is
     not counted as a failure among others. */
  if (!lib || !resolve(lib)) {
    fprintf(stderr, "cannot load %s\n", MORVEL_REACTOR_FILE);
    return 1;
  }
#if defined(_WIN32)
  snprintf(library, sizeof library, "%s", MORVEL_LIBRARY_FILE);
#else
  /* The directory is spelled out, as in open_library, so that the file beside the test is meant
     and not one found by a search. */
  snprintf(library, sizeof library, "./%s", MORVEL_LIBRARY_FILE);
#endif
  /* The times 0.001 and 0.01 are also those the grid reports. */
  const char *short_edits[] = {"cells = ", "cells = 10", "times = ",
                               "times = [0.0, 0.001, 0.01]", NULL};
  edited_case(short_case, sizeof short_case, short_edits);
  /* A thousand times the cells of the short case, so that a solve outlasts the 300 ms before the
     cancel. On a machine fast enough to finish sooner, the cancel tests would fail. */
  const char *long_edits[] = {"cells = ", "cells = 10000", NULL};
  edited_case(long_case, sizeof long_case, long_edits);
  /* The buffers above must be filled before this point. The tests share them without changing them
     and free their own handles, so their order is free. */
  refusals_name_the_value_as_given();
  profiles_too_large_say_what_a_caller_can_do();
  no_library_path_is_a_load_failure();
  a_case_file_is_read_through_the_guard();
  the_best_time_says_why_there_is_none();
  rows_of_any_threads_are_one_threads();
  a_refusal_names_the_option();
  a_cancel_ends_the_cases_under_way();
  the_optimiser_or_where_one_is();
  sensitivities_on_every_build();
  if (failures)
    fprintf(stderr, "%d failures\n", failures);
  else
    printf("the reactor's C interface: refusals, files, rows and a cancel hold\n");
  /* A nonzero exit status is what tells ctest that the run failed. */
  return failures ? 1 : 0;
}
