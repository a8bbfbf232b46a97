/*
 * morvel: kinetics and mixture properties of butene dehydrogenation on a
 * coking catalyst (1 butadiene, 2 butene, 3 hydrogen, 4 nitrogen).
 *
 * Every routine takes the same seven arguments, all by reference:
 *   XIN   input values (read only)       NIN   input sizes; NIN[0] = n
 *   YOUT  output values (written)        NOUT  output sizes; NOUT[0] = m
 *   KIN   1-based positions in XIN of the first element of each input
 *   KOUT  1-based positions in YOUT of the first element of each output
 *   RSRV  reserved, never dereferenced (may be NULL)
 * Input j element i lives at XIN[KIN[j-1] + i - 2] (likewise for outputs).
 * Sizes and positions are signed 64-bit integers; values are doubles.
 * Nothing is checked: positions must lie inside the vectors and the
 * quantities of one call must not overlap.  The routines keep no state,
 * allocate nothing and may be called from any thread at any time.
 */
#ifndef MORVEL_H
#define MORVEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define MORVEL_API
#else
#define MORVEL_API __attribute__((visibility("default")))
#endif

typedef void morvel_routine(const double *XIN, const int64_t *NIN,
                            double *YOUT, const int64_t *NOUT,
                            const int64_t *KIN, const int64_t *KOUT,
                            void *RSRV);

/* KIN 1: y(1..n)            KOUT 1: molar mass            uses NIN(1) */
MORVEL_API morvel_routine MORVEL_PUAVMOLW;
/* KIN 1, 2 (unread)         KOUT 1: dH(1..3)                           */
MORVEL_API morvel_routine MORVEL_PUGCTHT;
/* KIN 1: T, 2: P, 3: y(1..4), 4: coke c
   KOUT 1: S(1..4), 2: r(1..3), 3: coke formation rate rc              */
MORVEL_API morvel_routine MORVEL_PUGCTSL;
/* KIN 1: T, 2 (unread), 3: y(1..n)   KOUT 1: enthalpy    uses NIN(1) */
MORVEL_API morvel_routine MORVEL_PUGENTHM;
/* KIN 1: T, 2 (unread), 3: y(1..n)   KOUT 1: heat cap.   uses NIN(1) */
MORVEL_API morvel_routine MORVEL_PUGHCAPMCV;
/* KIN 1..5 (unread)         KOUT 1: m zeros               uses NOUT(1) */
MORVEL_API morvel_routine MORVEL_PUGISOPP;
/* KIN 1: T, 2 (unread), 3: y(1..n)   KOUT 1: viscosity   uses NIN(1) */
MORVEL_API morvel_routine MORVEL_PUGVISC;

#ifdef __cplusplus
}
#endif

#endif
