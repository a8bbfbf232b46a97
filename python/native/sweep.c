/*
 * One call of a morvel routine per state, in C, for the Python package.
 *
 * An array of states arrives as one vector per input value: the state i
 * frame's value j is x[j][i * x_step[j]] (steps in doubles; a step of 0
 * repeats one value, as numpy's broadcasting does).  The loop copies state
 * i's values into the caller's frame vector xin (n_xin doubles, laid out as
 * KIN says) and calls the routine with YOUT at yout + i * yout_step; the
 * size and position lists are the same for every state.  The inputs thus
 * need no gathered copy, and from Python an array costs one ctypes call
 * instead of one per state, each about ten times the routine itself.
 * ctypes releases the interpreter lock around the whole loop, so that
 * loops in several Python threads run at once.
 *
 * morvel_sweep_to is the same loop for outputs the caller owns (numpy's
 * out=): YOUT is the caller's vector of n_yout doubles, and after each call
 * its value j goes to y[j][i * y_step[j]], so that each output lands where
 * its array keeps state i, whatever the array's layout.
 *
 * The frame the routine reads and, for morvel_sweep_to, the YOUT it
 * writes live on this loop's own stack, in cache lines of their own:
 * written for every state, a vector the caller allocated (a few dozen
 * bytes of numpy's) may share its cache line with another thread's, and
 * the threads would then take the line from each other at every call.
 * The caller's xin and yout serve only a frame too large for them
 * (frame_max doubles).
 *
 * The routine is whatever the caller resolved from the library it loaded:
 * this file links against no model code and keeps no state.  Nothing is
 * checked, as in the frame itself.
 */
#include <stddef.h>
#include <stdint.h>

#include "morvel.h"

#if defined(_WIN32)
#define SWEEP_API __declspec(dllexport)
#else
#define SWEEP_API __attribute__((visibility("default")))
#endif

SWEEP_API void morvel_sweep(morvel_routine *routine, int64_t states,
                            double *xin, int64_t n_xin,
                            const double *const *x, const int64_t *x_step,
                            double *yout, int64_t yout_step,
                            const int64_t *nin, const int64_t *nout,
                            const int64_t *kin, const int64_t *kout);

SWEEP_API void morvel_sweep_to(morvel_routine *routine, int64_t states,
                               double *xin, int64_t n_xin,
                               const double *const *x, const int64_t *x_step,
                               double *yout, int64_t n_yout, double *const *y,
                               const int64_t *y_step, const int64_t *nin,
                               const int64_t *nout, const int64_t *kin,
                               const int64_t *kout);

/* The frames that live on the loop's stack: the package's have at most
 * seven inputs and eight outputs. */
enum { frame_max = 16 };

void morvel_sweep(morvel_routine *routine, int64_t states, double *xin,
                  int64_t n_xin, const double *const *x, const int64_t *x_step,
                  double *yout, int64_t yout_step, const int64_t *nin,
                  const int64_t *nout, const int64_t *kin,
                  const int64_t *kout) {
  _Alignas(64) double own_x[frame_max];
  if (n_xin <= frame_max)
    xin = own_x;
  for (int64_t i = 0; i < states; ++i) {
    for (int64_t j = 0; j < n_xin; ++j)
      xin[j] = x[j][i * x_step[j]];
    routine(xin, nin, yout + i * yout_step, nout, kin, kout, NULL);
  }
}

void morvel_sweep_to(morvel_routine *routine, int64_t states, double *xin,
                     int64_t n_xin, const double *const *x,
                     const int64_t *x_step, double *yout, int64_t n_yout,
                     double *const *y, const int64_t *y_step,
                     const int64_t *nin, const int64_t *nout,
                     const int64_t *kin, const int64_t *kout) {
  _Alignas(64) double own_x[frame_max];
  _Alignas(64) double own_y[frame_max];
  if (n_xin <= frame_max)
    xin = own_x;
  if (n_yout <= frame_max)
    yout = own_y;
  for (int64_t i = 0; i < states; ++i) {
    for (int64_t j = 0; j < n_xin; ++j)
      xin[j] = x[j][i * x_step[j]];
    routine(xin, nin, yout, nout, kin, kout, NULL);
    for (int64_t j = 0; j < n_yout; ++j)
      y[j][i * y_step[j]] = yout[j];
  }
}
