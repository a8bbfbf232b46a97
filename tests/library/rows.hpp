// The export table as the tests see it: what each export reads and writes,
// and the direct call of its model routine on compact arrays.
#pragma once

#include <cstdint>

#include "frame/gisopp.hpp"
#include "props/mixture.hpp"
#include "reaction/reaction.hpp"

namespace morvel::test {

enum class In {
  Scalar,  // one value
  Ignored, // a KIN entry whose value no routine reads
  Y4,      // four mole fractions, whatever NIN(1) holds
  Yn,      // min(n, 4) mole fractions, none when n <= 0
};
enum class Out { One, Three, Four, M };

struct Row {
  const char *name;
  int n_in;
  In in[5];
  int n_out;
  Out out[3];
  bool reads_n, reads_m;
  // in[j] points at input j's values, out[k] at output k's elements.
  void (*direct)(const double *const *in, std::int64_t n, std::int64_t m,
                 double *const *out);
};

inline int clamp_count(std::int64_t v, int hi) {
  return v <= 0 ? 0 : v >= hi ? hi : static_cast<int>(v);
}
inline int in_len(In k, std::int64_t n) {
  switch (k) {
  case In::Scalar:
  case In::Ignored: return 1;
  case In::Y4: return 4;
  case In::Yn: return clamp_count(n, 4);
  }
  return 0;
}
inline std::int64_t out_len(Out k, std::int64_t m) {
  switch (k) {
  case Out::One: return 1;
  case Out::Three: return 3;
  case Out::Four: return 4;
  case Out::M: return m > 0 ? m : 0;
  }
  return 0;
}

inline const Row rows[] = {
    {"MORVEL_PUAVMOLW", 1, {In::Yn}, 1, {Out::One}, true, false,
     [](const double *const *in, std::int64_t n, std::int64_t, double *const *out) {
       AVMOLW_CALC(in[0], n, *out[0]);
     }},
    {"MORVEL_PUGCTHT", 2, {In::Ignored, In::Ignored}, 1, {Out::Three}, false, false,
     [](const double *const *, std::int64_t, std::int64_t, double *const *out) {
       GCTHT_CALC(out[0]);
     }},
    {"MORVEL_PUGCTSL", 4, {In::Scalar, In::Scalar, In::Y4, In::Scalar}, 3,
     {Out::Four, Out::Three, Out::One}, false, false,
     [](const double *const *in, std::int64_t, std::int64_t, double *const *out) {
       GCTSL_CALC(*in[0], *in[1], in[2], *in[3], out[0], out[1], *out[2]);
     }},
    {"MORVEL_PUGENTHM", 3, {In::Scalar, In::Ignored, In::Yn}, 1, {Out::One}, true, false,
     [](const double *const *in, std::int64_t n, std::int64_t, double *const *out) {
       GENTHM_CALC(*in[0], in[2], n, *out[0]);
     }},
    {"MORVEL_PUGHCAPMCV", 3, {In::Scalar, In::Ignored, In::Yn}, 1, {Out::One}, true, false,
     [](const double *const *in, std::int64_t n, std::int64_t, double *const *out) {
       GHCAPMCV_CALC(*in[0], in[2], n, *out[0]);
     }},
    {"MORVEL_PUGISOPP", 5, {In::Ignored, In::Ignored, In::Ignored, In::Ignored, In::Ignored},
     1, {Out::M}, false, true,
     [](const double *const *, std::int64_t, std::int64_t m, double *const *out) {
       GISOPP_CALC(out[0], m);
     }},
    {"MORVEL_PUGVISC", 3, {In::Scalar, In::Ignored, In::Yn}, 1, {Out::One}, true, false,
     [](const double *const *in, std::int64_t n, std::int64_t, double *const *out) {
       GVISC_CALC(*in[0], in[2], n, *out[0]);
     }},
};

} // namespace morvel::test
