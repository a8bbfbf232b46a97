// The seven exported routines.  Each binds its row of positions to named
// quantities and hands them to its model routine; nothing else happens here.
// Inputs whose values a model ignores keep their KIN entries in the host's
// contract but reach no model routine.
#include "morvel.h"

#include "frame/frame.hpp"
#include "frame/gisopp.hpp"
#include "props/mixture.hpp"
#include "reaction/reaction.hpp"

using morvel::Frame;

#define MORVEL_SHIM(name)                                                      \
  extern "C" void name(const double *XIN, const int64_t *NIN, double *YOUT,    \
                       const int64_t *NOUT, const int64_t *KIN,                \
                       const int64_t *KOUT, [[maybe_unused]] void *RSRV)

MORVEL_SHIM(MORVEL_PUAVMOLW) {
  (void)NOUT;
  const Frame f{XIN, YOUT, KIN, KOUT};
  morvel::AVMOLW_CALC(f.in(1), NIN[0], *f.out(1));
}

MORVEL_SHIM(MORVEL_PUGCTHT) {
  (void)NIN, (void)NOUT;
  const Frame f{XIN, YOUT, KIN, KOUT};
  morvel::GCTHT_CALC(f.out(1));
}

MORVEL_SHIM(MORVEL_PUGCTSL) {
  (void)NIN, (void)NOUT;
  const Frame f{XIN, YOUT, KIN, KOUT};
  morvel::GCTSL_CALC(*f.in(1), *f.in(2), f.in(3), *f.in(4), f.out(1), f.out(2),
                     *f.out(3));
}

MORVEL_SHIM(MORVEL_PUGENTHM) {
  (void)NOUT;
  const Frame f{XIN, YOUT, KIN, KOUT};
  morvel::GENTHM_CALC(*f.in(1), f.in(3), NIN[0], *f.out(1));
}

MORVEL_SHIM(MORVEL_PUGHCAPMCV) {
  (void)NOUT;
  const Frame f{XIN, YOUT, KIN, KOUT};
  morvel::GHCAPMCV_CALC(*f.in(1), f.in(3), NIN[0], *f.out(1));
}

MORVEL_SHIM(MORVEL_PUGISOPP) {
  (void)NIN;
  const Frame f{XIN, YOUT, KIN, KOUT};
  morvel::GISOPP_CALC(f.out(1), NOUT[0]);
}

MORVEL_SHIM(MORVEL_PUGVISC) {
  (void)NOUT;
  const Frame f{XIN, YOUT, KIN, KOUT};
  morvel::GVISC_CALC(*f.in(1), f.in(3), NIN[0], *f.out(1));
}
