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
 * A model library that ends the process (exit() or quick_exit() from one of
 * its calls) while a prepare loads it or a solve of any kind runs ends the
 * calling program with status 1 and "morvel: library 'LIB' ended the
 * process during a solve: the run did not finish" ("while loading") on
 * standard error, never with the status the library chose.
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
  MORVEL_REACTOR_NO_CASE_FILE = 6, /* the case file could not be read */
  MORVEL_REACTOR_NO_OPTIMIZER = 7  /* this build has no optimiser (Windows) */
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

/* How the cycle of a case with one ends: at the best time on stream, at
 * the fixed time on stream (the case's [cycle] on_stream), or earlier where
 * the coke's peak along the bed reaches the case's [cycle] coke_limit. */
enum {
  MORVEL_REACTOR_END_NONE = 0,       /* no cycle (or not solved) */
  MORVEL_REACTOR_END_BEST_TIME = 1,  /* at the best time on stream */
  MORVEL_REACTOR_END_COKE_LIMIT = 2, /* where the coke's peak reached the limit first */
  MORVEL_REACTOR_END_ON_STREAM = 3,  /* at the fixed time on stream */
  MORVEL_REACTOR_END_NOWHERE = 4     /* a cycle, but no end within the run: no best
                                        time and no limit reached, or the run ended first */
};
/* The names of the figures at a cycle's end, comma-separated, as a case
 * study's columns name them: t_end_h (h on stream), the butadiene made per
 * hour of the cycle, the run's yield and selectivity to then, the coke to
 * burn off (kg C) and the bed's highest temperature over the cycle (K). */
MORVEL_REACTOR_API const char *morvel_reactor_end_figures(void);
/* Returns why the cycle ends; figures[i] = the figure of the i-th name of
 * morvel_reactor_end_figures() (as many doubles as it has names) where it
 * ends (BEST_TIME, COKE_LIMIT, ON_STREAM), else NaN: the values of the
 * same case's row in a case study, bit for bit. */
MORVEL_REACTOR_API int morvel_reactor_end(const morvel_reactor_run *run, double *figures);
/* Why the cycle ends, as the host words it after "the cycle ends at T h,
 * at": "its best time on stream", "its fixed time on stream", "the coke's
 * peak reaching its limit of 0.01 kmol C/kg cat"; "nowhere within the run"
 * for NOWHERE, "" for NONE. */
MORVEL_REACTOR_API const char *morvel_reactor_end_why(const morvel_reactor_run *run);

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
 * arguments are the host's texts, read and checked as the host reads them;
 * a refusal's message names the argument by its name here (vary, at,
 * sample, seed) and its text: vary inlet.T=200:900:3: inlet.T = 200.0: ...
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
 * cases under way end after their pass of the gas, and give no row.  Safe
 * from any thread while the handle lives. */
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
/* The words of a best time's outcome code, as a table's best_time column
 * holds it (0 to 3, as above); NULL for another code. */
MORVEL_REACTOR_API const char *morvel_reactor_best_time_text(int code);

MORVEL_REACTOR_API void morvel_reactor_sweep_free(morvel_reactor_sweep *sweep);

/*
 * The best operating point of a case, as `morvel-host optimize`, and the
 * sensitivities of its figures, as `morvel-host sensitivity`: the options
 * read from the host's texts by the host's code, the same search and the
 * same differences, every case solved by the case study's runner.  The
 * options are pairs of texts, keys[i] = values[i], a key given once for
 * each where it takes several; a refusal names the key and the text as
 * given (free inlet.T=650:600: the box is empty: ...).  The answer of a
 * DONE handle is a JSON object (NaN and Infinity written so, as the
 * case's JSON writes them), its numbers the shortest decimals that read
 * back to the same doubles.
 */

/* Whether this build has the optimiser: 1, or 0 where it has no NLopt
 * (the Windows build): every optimize handle then has the status
 * NO_OPTIMIZER and a message that says where an optimiser is. */
MORVEL_REACTOR_API int morvel_reactor_optimizer_available(void);

typedef struct morvel_reactor_optimize morvel_reactor_optimize;

/* Reads the base case (case_toml, source as for morvel_reactor_prepare)
 * and the problem, checks it and opens the library.  The keys:
 *   free        FIELD=LOW:HIGH, a free field and its box (once or more)
 *   maximize    FIGURE, or minimize FIGURE: the objective (one of them)
 *   subject_to  FIGURE<=VALUE or FIGURE>=VALUE: a limit (any number)
 *   xtol        FIELD=DX: a free field's tolerance in its unit (any number)
 *   ftol        the objective's tolerance in its unit (default: the runs'
 *               error estimate at the box's centre)
 *   starts      1 to 1000 (default 8, as the host's, whatever the threads)
 *   seed        the starts' Latin hypercube's, 0 to 2^64 - 1 (default 1)
 *   algorithm   a local algorithm of NLopt (default LD_SLSQP)
 *   parallel    starts (each start on a thread) or points (a gradient's
 *               cases at once)
 *   at          T1,T2,...: the reported times (default: the case's last)
 * Returns NULL only when out of memory; else a handle whose status is
 * READY, or REFUSED, NO_LIBRARY, NO_CASE_FILE or NO_OPTIMIZER with a
 * message. */
MORVEL_REACTOR_API morvel_reactor_optimize *
morvel_reactor_optimize_prepare(const char *library_path, const char *case_toml,
                                const char *source, int64_t n, const char *const *keys,
                                const char *const *values);
MORVEL_REACTOR_API morvel_reactor_optimize *
morvel_reactor_optimize_prepare_file(const char *library_path, const char *case_path, int64_t n,
                                     const char *const *keys, const char *const *values);

/* Runs the search of a READY handle on up to threads threads (1 to 4096).
 * Returns DONE once it ended, whether or not a point met every limit (the
 * answer's "found"; where none did, the message says why); CANCELLED
 * where a cancel ended it; REFUSED for the thread count; FAILED where it
 * could not run (the objective's error estimate could not be made). */
MORVEL_REACTOR_API int morvel_reactor_optimize_solve(morvel_reactor_optimize *search,
                                                     int threads);

/* Asks a search under way, or one to come, to start no further case; the
 * cases under way run to their end.  Safe from any thread. */
MORVEL_REACTOR_API void morvel_reactor_optimize_cancel(morvel_reactor_optimize *search);

MORVEL_REACTOR_API int morvel_reactor_optimize_status(const morvel_reactor_optimize *search);
MORVEL_REACTOR_API const char *
morvel_reactor_optimize_message(const morvel_reactor_optimize *search);

/* The answer of a DONE search (NULL otherwise): an object with
 *   found, start (from 1; 0: none), maximize, objective_name, objective;
 *   free: per free field {field, unit, low, high, xtol, value, bound:
 *     "lower", "upper" or null};
 *   limits: per limit {text, figure, at_most, limit, value, active};
 *   figures: the optimum's row, {name: value} (null: none found);
 *   starts: per start {from, to, objective, feasible, violation, ended,
 *     evaluations, runs};
 *   least_violation: where no point met the limits {limit, value, share,
 *     at}, else null;
 *   algorithm, threads, ftol, ftol_given, ftol_raised, error_estimate,
 *   runs, failed, seconds. */
MORVEL_REACTOR_API const char *
morvel_reactor_optimize_answer(const morvel_reactor_optimize *search);

/* Every case the search ran, one row each in the order they ended, as the
 * host's optimize.csv holds them: case (from 1), the free fields, status
 * (0 ok, 1 stopped, 2 failed), the figures, start (from 1; 0 for the error
 * estimate's runs), iteration (the start's evaluation; 0 for those) and
 * point (0 here; its text is morvel_reactor_optimize_row_point). */
MORVEL_REACTOR_API const char *
morvel_reactor_optimize_columns(const morvel_reactor_optimize *search);
MORVEL_REACTOR_API int64_t morvel_reactor_optimize_rows(const morvel_reactor_optimize *search);
MORVEL_REACTOR_API const double *
morvel_reactor_optimize_table(const morvel_reactor_optimize *search);
/* A row's status as the host writes it ("ok", "stopped: ...", "failed:
 * ..."), and its point's part: "x", the point the method asked for;
 * "+FIELD", "-FIELD" (and "++FIELD", "--FIELD" at a bound), a central
 * difference's; "centre", "estimate", the error estimate's.  NULL for no
 * such row. */
MORVEL_REACTOR_API const char *
morvel_reactor_optimize_row_status(const morvel_reactor_optimize *search, int64_t row);
MORVEL_REACTOR_API const char *
morvel_reactor_optimize_row_point(const morvel_reactor_optimize *search, int64_t row);

MORVEL_REACTOR_API void morvel_reactor_optimize_free(morvel_reactor_optimize *search);

typedef struct morvel_reactor_sensitivity morvel_reactor_sensitivity;

/* Reads the base case and the request, checks it and opens the library.
 * The keys:
 *   of      FIGURE,...: the figures differentiated
 *   fields  FIELD,...: the fields they are differentiated by
 *   at      T1,T2,...: the reported times (default: the case's last)
 *   step    the larger step, a share of each field's value (default 0.001)
 * Returns as morvel_reactor_optimize_prepare does (never NO_OPTIMIZER). */
MORVEL_REACTOR_API morvel_reactor_sensitivity *
morvel_reactor_sensitivity_prepare(const char *library_path, const char *case_toml,
                                   const char *source, int64_t n, const char *const *keys,
                                   const char *const *values);
MORVEL_REACTOR_API morvel_reactor_sensitivity *
morvel_reactor_sensitivity_prepare_file(const char *library_path, const char *case_path,
                                        int64_t n, const char *const *keys,
                                        const char *const *values);

/* Runs the base case and four cases a field on up to threads threads (1 to
 * 4096).  Returns DONE (where some cases failed the message counts them
 * and the derivatives they serve are NaN), CANCELLED, REFUSED for the
 * thread count, or FAILED where the base case itself did not run to its
 * end. */
MORVEL_REACTOR_API int morvel_reactor_sensitivity_solve(morvel_reactor_sensitivity *request,
                                                        int threads);
/* As morvel_reactor_optimize_cancel. */
MORVEL_REACTOR_API void morvel_reactor_sensitivity_cancel(morvel_reactor_sensitivity *request);
MORVEL_REACTOR_API int
morvel_reactor_sensitivity_status(const morvel_reactor_sensitivity *request);
MORVEL_REACTOR_API const char *
morvel_reactor_sensitivity_message(const morvel_reactor_sensitivity *request);

/* The answer of a DONE request (NULL otherwise): an object with
 *   fields: per field {field, unit, value, step (h)};
 *   figures: {name: value at the base case};
 *   derivatives: per figure and field, {figure, field, value, error,
 *     normalised, normalised_error}: d figure / d field and d ln figure /
 *     d ln field with their error estimates, NaN where not made;
 *   failures: each failed case, "FIELD = VALUE: reason";
 *   runs, failed, seconds, threads. */
MORVEL_REACTOR_API const char *
morvel_reactor_sensitivity_answer(const morvel_reactor_sensitivity *request);

MORVEL_REACTOR_API void morvel_reactor_sensitivity_free(morvel_reactor_sensitivity *request);

#ifdef __cplusplus
}
#endif

#endif
