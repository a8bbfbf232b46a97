// Every export measured against its model routine and its math floor: the
// same exp, pow and sqrt calls on the same arguments with nothing around
// them.  What the export costs beyond the floor is ours.
//
//   morvel-bench [benchmark options]      the table (scripts/bench)
//   morvel-bench --calls NAME N           N calls of one export, nothing
//                                          else, for callgrind
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "frame/gisopp.hpp"
#include "loader/library.hpp"
#include "props/components.hpp"
#include "props/mixture.hpp"
#include "reaction/constants.hpp"
#include "reaction/reaction.hpp"
#include "tests/library/states.hpp"

namespace {

using namespace morvel;
using states::State;

const std::vector<State> &states() {
  static const std::vector<State> s = states::make_states();
  return s;
}
constexpr std::size_t mask = 4095; // states().size() - 1

morvel::loader::Library &library() {
  static morvel::loader::Library lib;
  static const bool ok = lib.open(morvel::loader::default_library_path());
  if (!ok) {
    std::fprintf(stderr, "morvel-bench: %s\n", lib.error().c_str());
    std::exit(1);
  }
  return lib;
}

morvel_routine *resolve(const char *name) {
  morvel_routine *f = library().routine(name);
  if (!f) {
    std::fprintf(stderr, "morvel-bench: no export %s\n", name);
    std::exit(1);
  }
  return f;
}

// The host's frame for every state at once: XIN holds the states in slots
// of eight (T, P, y1..y4, c, spare); each call points KIN at its state.
struct HostFrame {
  std::vector<double> XIN, YOUT = std::vector<double>(16);
  std::vector<std::int64_t> kin_full, kin_y; // per state: 5 entries / 1 entry
  const std::int64_t NIN[1] = {4}, NOUT[1] = {8}, KOUT[3] = {1, 5, 8};
  HostFrame() {
    for (std::size_t i = 0; i < states().size(); ++i) {
      const State &s = states()[i];
      const double slot[8] = {s.T, s.P, s.y[0], s.y[1], s.y[2], s.y[3], s.c, 0};
      XIN.insert(XIN.end(), slot, slot + 8);
      const std::int64_t base = static_cast<std::int64_t>(8 * i + 1);
      const std::int64_t k[5] = {base, base + 1, base + 2, base + 6, base + 7};
      kin_full.insert(kin_full.end(), k, k + 5);
      kin_y.push_back(base + 2);
    }
  }
  void call(morvel_routine *fn, std::size_t i, bool y_first) {
    const std::int64_t *kin = y_first ? &kin_y[i] : &kin_full[5 * i];
    fn(XIN.data(), NIN, YOUT.data(), NOUT, kin, KOUT, nullptr);
  }
};

// Every benchmark iteration is one pass over all the states, so that the
// loop counter lives in a register: the benchmark's own counter, spilled
// around a seven-argument call, would add a store-to-load chain to every
// call.  Times are reported per call.
constexpr std::size_t batch = mask + 1;

// The host's side of a call is kept to what a host must do: pick the
// state's position list and call.
template <std::size_t stride>
void export_loop(benchmark::State &st, morvel_routine *fn) {
  HostFrame f;
  const double *const xin = f.XIN.data();
  double *const yout = f.YOUT.data();
  const std::int64_t *const kin = stride == 1 ? f.kin_y.data() : f.kin_full.data();
  for (auto _ : st)
    for (std::size_t i = 0; i < batch; ++i) {
      fn(xin, f.NIN, yout, f.NOUT, kin + stride * i, f.KOUT, nullptr);
      benchmark::ClobberMemory();
    }
  st.SetItemsProcessed(st.iterations() * batch);
}
void export_full(benchmark::State &st, const char *name) {
  export_loop<5>(st, resolve(name));
}
void export_y(benchmark::State &st, const char *name) {
  export_loop<1>(st, resolve(name));
}

// Model routines called directly on the same states, the loop otherwise
// the same as the export's.
template <class Call> void model_loop(benchmark::State &st, Call call) {
  const State *const s = states().data();
  double out[16] = {};
  benchmark::DoNotOptimize(out);
  for (auto _ : st)
    for (std::size_t i = 0; i < batch; ++i) {
      call(s[i], out);
      benchmark::ClobberMemory();
    }
  st.SetItemsProcessed(st.iterations() * batch);
}

// The floors: the arguments precomputed, then only the math calls.
struct KineticsArgs {
  double e[5], p3, p2, p1;
  bool pow2, pow3;
};
std::vector<KineticsArgs> kinetics_args() {
  using namespace reaction;
  std::vector<KineticsArgs> a;
  for (const State &s : states()) {
    const double RT = R * s.T, p1 = s.y[0] * s.P, p2 = s.y[1] * s.P;
    a.push_back({{-E[0] / RT, -E[1] / RT, -E[2] / RT, -aMC1 * s.c, -aMC23 * s.c},
                 s.y[2] * s.P, p2, p1, !(p2 < pmin), !(p1 < pmin)});
  }
  return a;
}
void floor_kinetics(benchmark::State &st) {
  const std::vector<KineticsArgs> a = kinetics_args();
  double acc = 0;
  for (auto _ : st)
    for (std::size_t i = 0; i < batch; ++i) {
      const KineticsArgs &k = a[i];
      double v = std::exp(k.e[0]) + std::exp(k.e[1]) + std::exp(k.e[2]) +
                 std::exp(k.e[3]) + std::exp(k.e[4]) + std::sqrt(k.p3);
      if (k.pow2)
        v += std::pow(k.p2, reaction::nB);
      if (k.pow3)
        v += std::pow(k.p1, reaction::nD);
      acc += v;
      benchmark::DoNotOptimize(acc);
    }
  st.SetItemsProcessed(st.iterations() * batch);
}
void floor_viscosity(benchmark::State &st) {
  std::vector<std::array<double, 4>> e;
  for (const State &s : states()) {
    std::array<double, 4> x;
    for (int c = 0; c < 4; ++c)
      x[c] = props::visc_pair[c].B * (1.0 / s.T - 1.0 / props::visc_pair[c].A);
    e.push_back(x);
  }
  double acc = 0;
  for (auto _ : st)
    for (std::size_t i = 0; i < batch; ++i) {
      acc += std::pow(10.0, e[i][0]) + std::pow(10.0, e[i][1]) +
             std::pow(10.0, e[i][2]) + std::pow(10.0, e[i][3]);
      benchmark::DoNotOptimize(acc);
    }
  st.SetItemsProcessed(st.iterations() * batch);
}

void register_all() {
  using benchmark::RegisterBenchmark;
  struct Mixture {
    const char *code, *name;
    void (*fn)(double, const double *, std::int64_t, double &) noexcept;
  };
  RegisterBenchmark("export/GCTSL", export_full, "MORVEL_PUGCTSL");
  RegisterBenchmark("model/GCTSL", [](benchmark::State &st) {
    model_loop(st, [](const State &s, double *o) {
      GCTSL_CALC(s.T, s.P, s.y.data(), s.c, o, o + 4, o[7]);
    });
  });
  RegisterBenchmark("floor/GCTSL", floor_kinetics);

  static const Mixture mixtures[] = {
      {"GVISC", "MORVEL_PUGVISC", GVISC_CALC},
      {"GENTHM", "MORVEL_PUGENTHM", GENTHM_CALC},
      {"GHCAPMCV", "MORVEL_PUGHCAPMCV", GHCAPMCV_CALC},
  };
  for (const Mixture &m : mixtures) {
    RegisterBenchmark((std::string("export/") + m.code).c_str(), export_full, m.name);
    RegisterBenchmark((std::string("model/") + m.code).c_str(), [fn = m.fn](benchmark::State &st) {
      model_loop(st, [fn](const State &s, double *o) { fn(s.T, s.y.data(), 4, o[0]); });
    });
  }
  RegisterBenchmark("floor/GVISC", floor_viscosity);

  RegisterBenchmark("export/AVMOLW", export_y, "MORVEL_PUAVMOLW");
  RegisterBenchmark("model/AVMOLW", [](benchmark::State &st) {
    model_loop(st, [](const State &s, double *o) { AVMOLW_CALC(s.y.data(), 4, o[0]); });
  });
  RegisterBenchmark("export/GCTHT", export_full, "MORVEL_PUGCTHT");
  RegisterBenchmark("model/GCTHT", [](benchmark::State &st) {
    model_loop(st, [](const State &, double *o) { GCTHT_CALC(o); });
  });
  RegisterBenchmark("export/GISOPP", export_full, "MORVEL_PUGISOPP");
  RegisterBenchmark("model/GISOPP", [](benchmark::State &st) {
    model_loop(st, [](const State &, double *o) { GISOPP_CALC(o, 8); });
  });

  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  RegisterBenchmark("threads/GCTSL", export_full, "MORVEL_PUGCTSL")
      ->ThreadRange(1, cores > 0 ? cores : 1)
      ->UseRealTime();
}

// Keeps the medians of the repetitions for the closing table.
class Collector : public benchmark::ConsoleReporter {
public:
  Collector() : ConsoleReporter(OO_Tabular) {}
  std::map<std::string, double> ns, rate;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        const std::string name = r.run_name.str();
        ns[name] = r.GetAdjustedRealTime() / batch; // per call
        auto it = r.counters.find("items_per_second");
        if (it != r.counters.end())
          rate[name] = it->second;
      }
    ConsoleReporter::ReportRuns(runs);
  }
};

void print_table(const Collector &c) {
  auto get = [&](const std::string &k) {
    auto it = c.ns.find(k);
    return it == c.ns.end() ? 0.0 : it->second;
  };
  std::printf("\n%-18s %10s %10s %10s %13s %13s\n", "export", "export ns", "model ns",
              "floor ns", "export/model", "export/floor");
  const char *codes[] = {"GCTSL", "GVISC", "GENTHM", "GHCAPMCV", "AVMOLW", "GCTHT", "GISOPP"};
  for (const char *code : codes) {
    const double e = get(std::string("export/") + code), m = get(std::string("model/") + code),
                 f = get(std::string("floor/") + code);
    std::printf("%-18s %10.2f %10.2f ", (std::string("MORVEL_PU") + code).c_str(), e, m);
    if (f > 0)
      std::printf("%10.2f %13.3f %13.3f\n", f, e / m, e / f);
    else
      std::printf("%10s %13.3f %13s\n", "-", e / m, "-");
  }
  std::printf("\n%-10s %16s %10s\n", "threads", "GCTSL calls/s", "scaling");
  std::map<int, double> by_threads;
  for (const auto &[name, r] : c.rate) {
    const auto at = name.find("threads:");
    if (name.rfind("threads/GCTSL", 0) == 0 && at != std::string::npos)
      by_threads[std::atoi(name.c_str() + at + 8)] = r;
  }
  const double one = by_threads.count(1) ? by_threads[1] : 0.0;
  for (const auto &[n, r] : by_threads)
    std::printf("%-10d %16.4g %10.2f\n", n, r, one > 0 ? r / one : 0.0);
}

int calls_only(const char *name, long n) {
  morvel_routine *fn = resolve(name);
  HostFrame f;
  const bool y_first = std::strcmp(name, "MORVEL_PUAVMOLW") == 0;
  for (long i = 0; i < n; ++i)
    f.call(fn, static_cast<std::size_t>(i) & mask, y_first);
  std::printf("%ld calls of %s\n", n, name);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::strcmp(argv[1], "--calls") == 0)
    return calls_only(argv[2], std::atol(argv[3]));
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  Collector c;
  benchmark::RunSpecifiedBenchmarks(&c);
  print_table(c);
  benchmark::Shutdown();
  return 0;
}
