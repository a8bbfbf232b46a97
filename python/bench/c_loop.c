/*
 * The benchmark's yardstick: what a C host gets from the kinetics on k
 * threads at once, each thread with arrays of its own and one call a
 * state, as the package's loop makes them with out= (each state's inputs
 * gathered into a frame, its outputs copied out).  No Python anywhere.
 *
 *     morvel_bench_c_loop LIBRARY STATES THREADS,... REPEAT
 *
 * prints a line "k states/s" for each thread count: the best of REPEAT
 * runs of all k threads started together, states times k over the wall
 * time.  The states are random reactor states of the benchmark's ranges.
 */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "morvel.h"

static morvel_routine *kinetics;
static int64_t states;

typedef struct {
  double *T, *P, *y, *c; /* y: 4 a state */
  double *S, *r, *rc;    /* S: 4, r: 3 a state */
  pthread_barrier_t *start;
  double seconds;
} Work;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

static void *run(void *arg) {
  Work *w = arg;
  const int64_t nin[1] = {4}, nout[1] = {0}, kin[4] = {1, 2, 3, 7}, kout[3] = {1, 5, 8};
  double xin[7], yout[8];
  pthread_barrier_wait(w->start);
  for (int64_t i = 0; i < states; ++i) {
    xin[0] = w->T[i];
    xin[1] = w->P[i];
    for (int j = 0; j < 4; ++j)
      xin[2 + j] = w->y[4 * i + j];
    xin[6] = w->c[i];
    kinetics(xin, nin, yout, nout, kin, kout, NULL);
    for (int j = 0; j < 4; ++j)
      w->S[4 * i + j] = yout[j];
    for (int j = 0; j < 3; ++j)
      w->r[3 * i + j] = yout[4 + j];
    w->rc[i] = yout[7];
  }
  return NULL;
}

/* xorshift64*: the states need only be spread, not any particular draw. */
static uint64_t seed = 88172645463325252u;
static double uniform(double lo, double hi) {
  seed ^= seed >> 12;
  seed ^= seed << 25;
  seed ^= seed >> 27;
  return lo + (hi - lo) * (double)((seed * 2685821657736338717u) >> 11) * 0x1p-53;
}

static double *doubles(int64_t n) {
  double *p = malloc((size_t)n * sizeof *p);
  if (!p) {
    fprintf(stderr, "out of memory\n");
    exit(1);
  }
  return p;
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s LIBRARY STATES THREADS,... REPEAT\n", argv[0]);
    return 2;
  }
  void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  void *fn = lib ? dlsym(lib, "MORVEL_PUGCTSL") : NULL;
  if (!fn) {
    fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 1;
  }
  memcpy(&kinetics, &fn, sizeof fn);
  states = atoll(argv[2]);
  const int repeat = atoi(argv[4]);
  int counts[64], n_counts = 0, most = 0;
  for (char *p = argv[3]; *p && n_counts < 64;) {
    counts[n_counts] = atoi(p);
    if (counts[n_counts] > most)
      most = counts[n_counts];
    ++n_counts;
    p = strchr(p, ',');
    if (!p)
      break;
    ++p;
  }
  if (states < 1 || repeat < 1 || most < 1) {
    fprintf(stderr, "states, threads and repeat must be 1 or more\n");
    return 2;
  }
  Work *work = calloc((size_t)most, sizeof *work);
  for (int k = 0; k < most; ++k) {
    Work *w = &work[k];
    w->T = doubles(states), w->P = doubles(states), w->y = doubles(4 * states);
    w->c = doubles(states), w->S = doubles(4 * states), w->r = doubles(3 * states);
    w->rc = doubles(states);
    for (int64_t i = 0; i < states; ++i) {
      const double x = uniform(0, 0.9);
      const double f[4] = {0.01 + 0.3 * x, 0.3 * (1 - x), 0.01 + 0.3 * x, 0.68};
      const double sum = f[0] + f[1] + f[2] + f[3];
      w->T[i] = uniform(700, 1000), w->P[i] = uniform(0.5, 5), w->c[i] = uniform(0, 0.02);
      for (int j = 0; j < 4; ++j)
        w->y[4 * i + j] = f[j] / sum;
    }
  }
  double best[64];
  for (int m = 0; m < n_counts; ++m)
    best[m] = 1e300;
  /* The counts in turn, repeat times: the machine's load falls on each alike. */
  for (int rep = 0; rep < repeat; ++rep)
    for (int m = 0; m < n_counts; ++m) {
      const int k = counts[m];
      pthread_barrier_t start;
      pthread_barrier_init(&start, NULL, (unsigned)k + 1);
      pthread_t t[4096];
      for (int i = 0; i < k; ++i) {
        work[i].start = &start;
        pthread_create(&t[i], NULL, run, &work[i]);
      }
      pthread_barrier_wait(&start);
      const double t0 = now();
      for (int i = 0; i < k; ++i)
        pthread_join(t[i], NULL);
      const double wall = now() - t0;
      pthread_barrier_destroy(&start);
      if (wall < best[m])
        best[m] = wall;
    }
  for (int m = 0; m < n_counts; ++m)
    printf("%d %.6g\n", counts[m], (double)counts[m] * (double)states / best[m]);
  return 0;
}
