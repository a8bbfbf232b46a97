/*
 * The fixed bed (reactor/) behind a C interface, for the Python package and
 * any other caller that loads a library by path: libmorvel_reactor.so, or
 * morvel_reactor.dll.  Nothing of C++ crosses it: a case goes in as the
 * text of a TOML case file, results come out as rows of doubles and errors
 * as text.  The model library is opened by its file name, as the host opens
 * it, and called through its seven exports.
 *
 * A run is a handle: morvel_reactor_prepare (or morvel_reactor_prepare_file)
 * reads and checks the case and loads the library; morvel_reactor_solve integrates it (the long part,
 * which a Python caller runs with the interpreter lock released);
 * morvel_reactor_cancel, from any thread, makes the solve stop after the
 * pass of the gas under way.  Every text a handle gives lives as long as
 * the handle.  Handles share nothing: runs in several threads run at once.
 *
 * The results are tables, rows of doubles, one column per name of
 * morvel_reactor_columns(table), NaN where a figure is undefined (the host
 * leaves that field of its CSV empty); the values are those the host
 * writes to outlet.csv and profiles.csv, bit for bit.
 */
#ifndef MORVEL_REACTOR_H
#define MORVEL_REACTOR_H

#include <stdint.h>

#if defined(_WIN32)
#define MORVEL_REACTOR_API __declspec(dllexport)
#else
#define MORVEL_REACTOR_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct morvel_reactor_run morvel_reactor_run;

/* A handle's state: what morvel_reactor_status returns. */
enum {
  MORVEL_REACTOR_READY = 0,     /* prepared, not solved */
  MORVEL_REACTOR_DONE = 1,      /* solved to the last output time */
  MORVEL_REACTOR_REFUSED = 2,   /* the case or an option was refused */
  MORVEL_REACTOR_NO_LIBRARY = 3, /* the model library did not load or lacks an export */
  MORVEL_REACTOR_FAILED = 4,    /* the run failed; the rows before it are kept */
  MORVEL_REACTOR_CANCELLED = 5, /* cancelled; the rows before it are kept */
  MORVEL_REACTOR_NO_CASE_FILE = 6 /* the case file could not be read */
};

/* Every text this interface takes is UTF-8 and ends at its NUL; a path too
 * (on Windows as well).  A message never holds a NUL: one in a value it
 * names is shown as \u0000, as a TOML file writes it. */

/* The tables of a run. */
enum {
  MORVEL_REACTOR_OUTLET = 0,  /* one row per output time, outlet.csv */
  MORVEL_REACTOR_PROFILES = 1 /* one row per node of every output time, profiles.csv */
};

/* A table's column names, comma-separated; NULL for no such table. */
MORVEL_REACTOR_API const char *morvel_reactor_columns(int table);

/* The solver's options (the [solver] keys a prepare call may override),
 * comma-separated. */
MORVEL_REACTOR_API const char *morvel_reactor_options(void);

/* The default case as a TOML case file, and as JSON (an object of
 * sections) for callers without a TOML reader. */
MORVEL_REACTOR_API const char *morvel_reactor_default_case(void);
MORVEL_REACTOR_API const char *morvel_reactor_default_case_json(void);

/* Reads the case (case_toml: a TOML case file's text; source: its name in
 * messages, or NULL), sets the n options keys[i] = values[i] over it (where
 * a key is given twice the last one holds), picks the solver ("auto",
 * "explicit"; NULL for auto), checks the case and opens the library at
 * library_path.  An option that takes a whole number takes any double
 * without a fraction; is_whole[i] nonzero says the caller wrote values[i]
 * as a whole number (a message shows 40, not 40.0).  Returns NULL only
 * when out of memory; else a handle whose status is READY, or REFUSED or
 * NO_LIBRARY with a message. */
MORVEL_REACTOR_API morvel_reactor_run *
morvel_reactor_prepare(const char *library_path, const char *case_toml, const char *source,
                       int64_t n, const char *const *keys, const double *values,
                       const int *is_whole, const char *solver);

/* The same with the case read from the TOML file at case_path, which the
 * messages name: a regular file of at most 1 MiB, as the host reads its
 * --case (a device or a FIFO is refused before it is read).  A file that
 * cannot be read gives the status NO_CASE_FILE. */
MORVEL_REACTOR_API morvel_reactor_run *
morvel_reactor_prepare_file(const char *library_path, const char *case_path, int64_t n,
                            const char *const *keys, const double *values,
                            const int *is_whole, const char *solver);

/* Solves a READY handle; returns the status: DONE, FAILED or CANCELLED
 * (the handle's status unchanged when it was not READY). */
MORVEL_REACTOR_API int morvel_reactor_solve(morvel_reactor_run *run);

/* Asks a solve under way, or one to come, to stop after the current pass
 * of the gas.  Safe from any thread while the handle lives. */
MORVEL_REACTOR_API void morvel_reactor_cancel(morvel_reactor_run *run);

MORVEL_REACTOR_API int morvel_reactor_status(const morvel_reactor_run *run);

/* Why the handle was refused, failed or cancelled, as the host says it
 * (without its "morvel-host: " prefix); "" when nothing went wrong. */
MORVEL_REACTOR_API const char *morvel_reactor_message(const morvel_reactor_run *run);

/* The case as checked, in TOML and in JSON (as for the default case). */
MORVEL_REACTOR_API const char *morvel_reactor_case(const morvel_reactor_run *run);
MORVEL_REACTOR_API const char *morvel_reactor_case_json(const morvel_reactor_run *run);

/* The output times the case asks for. */
MORVEL_REACTOR_API int64_t morvel_reactor_output_times(const morvel_reactor_run *run);

/* A table's rows, and its values: rows times columns doubles, row after
 * row; NULL when it has no rows or no such table. */
MORVEL_REACTOR_API int64_t morvel_reactor_rows(const morvel_reactor_run *run, int table);
MORVEL_REACTOR_API const double *morvel_reactor_table(const morvel_reactor_run *run, int table);

/* The export calls and the wall time of the solve. */
MORVEL_REACTOR_API uint64_t morvel_reactor_calls(const morvel_reactor_run *run);
MORVEL_REACTOR_API double morvel_reactor_wall_seconds(const morvel_reactor_run *run);

/* The best time on stream of a case with a cycle: what the search found. */
enum {
  MORVEL_REACTOR_BEST_NOT_SOUGHT = 0,    /* no cycle (or not solved) */
  MORVEL_REACTOR_BEST_FOUND = 1,         /* figures[] holds it */
  MORVEL_REACTOR_BEST_STILL_RISING = 2,  /* the average still rises at the last time */
  MORVEL_REACTOR_BEST_NEVER_POSITIVE = 3, /* the average never rises above zero */
  MORVEL_REACTOR_BEST_NO_TIME_ON_STREAM = 4 /* a cycle, but the only output time is 0 */
};
/* Returns the outcome; where found, figures[0..4] = the time on stream (h),
 * the butadiene made per hour of the cycle (kmol/h), the run's yield and
 * selectivity to then, the coke to burn off (kg C); else NaN. */
MORVEL_REACTOR_API int morvel_reactor_best(const morvel_reactor_run *run, double *figures);

MORVEL_REACTOR_API void morvel_reactor_free(morvel_reactor_run *run);

/* The numeric case fields a sweep may vary (section.key), comma-separated. */
MORVEL_REACTOR_API const char *morvel_reactor_fields(void);

/* The cores this process may run on (its affinity; at least 1): what a
 * caller's thread count should default to. */
MORVEL_REACTOR_API int morvel_reactor_usable_cores(void);

/*
 * A case study, as `morvel-host sweep`: a base case with some of its
 * numeric fields varied over a grid or a Latin hypercube, each case solved
 * on one of a number of threads, one row of outlet figures per case.  The
 * arguments are the host's texts, read and checked as the host reads them,
 * and a refusal's message is the host's, naming the option (--vary, --at,
 * --sample, --seed) as the host does.
 */
typedef struct morvel_reactor_sweep morvel_reactor_sweep;

/* Reads the base case (case_toml, source as for morvel_reactor_prepare),
 * the n_vary varied fields (each FIELD=VALUES as --vary: A:B:N, A:B:N:log
 * or v1,v2,...), the design (sample "lhs:N" for a Latin hypercube, NULL for
 * the full grid; seed its seed as text, NULL for 1) and the times reported
 * (at "T1,T2,...", NULL for the case's last output time), checks every
 * case and opens the library.  Returns NULL only when out of memory; else a
 * handle whose status is READY, or REFUSED or NO_LIBRARY with a message. */
MORVEL_REACTOR_API morvel_reactor_sweep *
morvel_reactor_sweep_prepare(const char *library_path, const char *case_toml,
                             const char *source, int64_t n_vary, const char *const *vary,
                             const char *sample, const char *seed, const char *at);

/* The same with the base case read from the file at case_path, as
 * morvel_reactor_prepare_file reads it (status NO_CASE_FILE where it
 * cannot be read). */
MORVEL_REACTOR_API morvel_reactor_sweep *
morvel_reactor_sweep_prepare_file(const char *library_path, const char *case_path,
                                  int64_t n_vary, const char *const *vary, const char *sample,
                                  const char *seed, const char *at);

/* The cases of the design. */
MORVEL_REACTOR_API int64_t morvel_reactor_sweep_cases(const morvel_reactor_sweep *sweep);

/* The rows' columns, comma-separated, as the header of the host's
 * sweep.csv: case, the varied fields, status, the outlet figures at each
 * reported time (name@Th with several times), calls, wall_s. */
MORVEL_REACTOR_API const char *morvel_reactor_sweep_columns(const morvel_reactor_sweep *sweep);

/* Runs every case of a READY handle on up to threads threads (1 to 4096;
 * another count is refused); returns DONE once every case ran, whatever
 * each case's outcome (the message then counts those that stopped or
 * failed, "" when none did), CANCELLED where a cancel left cases unrun,
 * REFUSED for the thread count, or FAILED (out of memory, or no thread
 * could be started).  The rows are the handle's: morvel_reactor_sweep_table. */
MORVEL_REACTOR_API int morvel_reactor_sweep_solve(morvel_reactor_sweep *sweep, int threads);

/* What a caller's row holds in each column of morvel_reactor_sweep_columns. */
enum {
  MORVEL_REACTOR_COLUMN_SKIP = 0,   /* nothing written there */
  MORVEL_REACTOR_COLUMN_DOUBLE = 1, /* the value as a double */
  MORVEL_REACTOR_COLUMN_INT64 = 2   /* the value as an int64_t (case, calls, status) */
};

/* The same, each case's row written as the case ends into the caller's
 * memory rather than the handle's: case i (from 0) at rows + i * row_bytes,
 * column j at offsets[j] bytes into it, as kinds[j] says.  A case not run
 * leaves its row as it was; the handle keeps only the rows' statuses, and
 * morvel_reactor_sweep_table gives NULL.  The memory must stay valid and
 * untouched by the caller until this returns. */
MORVEL_REACTOR_API int morvel_reactor_sweep_solve_into(morvel_reactor_sweep *sweep, int threads,
                                                      void *rows, int64_t row_bytes,
                                                      const int64_t *offsets, const int *kinds);

/* Asks a sweep under way, or one to come, to start no further case; the
 * cases under way run to their end and keep their rows, as the host's
 * sweep does on Ctrl-C.  Safe from any thread while the handle lives. */
MORVEL_REACTOR_API void morvel_reactor_sweep_cancel(morvel_reactor_sweep *sweep);

MORVEL_REACTOR_API int morvel_reactor_sweep_status(const morvel_reactor_sweep *sweep);
MORVEL_REACTOR_API const char *morvel_reactor_sweep_message(const morvel_reactor_sweep *sweep);

/* The cases run, one row each in the order of the cases, and the rows'
 * values: rows times columns doubles, row after row (NULL when no row, or
 * when they went to the caller's memory);
 * the status column holds 0 for ok, 1 for stopped, 2 for failed, and a
 * figure not computed is NaN (the host leaves it empty). */
MORVEL_REACTOR_API int64_t morvel_reactor_sweep_rows(const morvel_reactor_sweep *sweep);
MORVEL_REACTOR_API const double *morvel_reactor_sweep_table(const morvel_reactor_sweep *sweep);

/* A row's status as the host writes it: "ok", "stopped: <reason>" or
 * "failed: <reason>"; NULL for no such row. */
MORVEL_REACTOR_API const char *morvel_reactor_sweep_row_status(const morvel_reactor_sweep *sweep,
                                                               int64_t row);
/* A row's best time on stream's outcome as the host writes it in the column
 * best_time: "found", "still rising", "never positive", or "" (no cycle, or
 * no time on stream); NULL for no such row.  The table's column holds it as
 * a code: 0 for "", 1 found, 2 still rising, 3 never positive. */
MORVEL_REACTOR_API const char *
morvel_reactor_sweep_row_best_time(const morvel_reactor_sweep *sweep, int64_t row);

MORVEL_REACTOR_API void morvel_reactor_sweep_free(morvel_reactor_sweep *sweep);

#ifdef __cplusplus
}
#endif

#endif
