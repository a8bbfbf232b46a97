"""The package's benchmark, in one run, as a Markdown table: time per state
of the array functions, a single state by its fast path and as before,
what threads add, and reactor cases and a sweep against morvel-host.

    python3 python/bench/bench_arrays.py [--states N] [--threads 1,2,4,8] [--repeat R]
                                         [--reactor-repeat R2]
                                         [--host build/default/morvel-host]
                                         [--c-loop build/default/morvel_bench_c_loop]

Random reactor states (seeded): T 700-1000 K, P 0.5-5 atm, coke 0-0.02
kmol C/kg, compositions along a dehydrogenation path (butene converted by
0 to 90 %, in nitrogen).  Each figure is the best of R runs of one call
over N states.  The thread figures run the same call on N states in each
of k threads at once and give the throughput of all of them against one
thread's, each thread with its own inputs and outputs (out=), reused from
run to run, the thread counts run in turn; beside them a C host's same
loop (python/bench/c_loop.c: each thread its own arrays, one call a state,
N states each, the best of R), the yardstick of what the machine gives
threads.  A single state: the kinetics
of Python floats and a list by the single-state path, and the same state
as 1-element arrays through the array path (the way such a call went before the fast path), the best of R
runs of 10^5 calls.  The reactor: the default case, and the same at 400
cells (where the host's process start weighs less), from Python and from
`morvel-host reactor` (a process, so its start is in its figure), the
best wall time of R2 runs each, the two run in turn so that the machine's
load falls on both alike; a sweep of 60 cases on 4 threads against
`morvel-host sweep`, of R2/2 runs.  The load average before and after is
printed: the thread figures need free cores.  The library is found as the
package finds it (MORVEL_LIBRARY, beside the package, or the checkout's
build tree).
"""

import argparse
import os
import platform
import subprocess
import sys
import tempfile
import threading
import time
import timeit
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import morvel  # noqa: E402


def reactor_states(n, seed=1):
    rng = np.random.default_rng(seed)
    T = rng.uniform(700, 1000, n)
    P = rng.uniform(0.5, 5, n)
    c = rng.uniform(0, 0.02, n)
    x = rng.uniform(0, 0.9, n)
    flows = np.stack([0.01 + 0.3 * x, 0.3 * (1 - x), 0.01 + 0.3 * x, np.full(n, 0.68)], axis=-1)
    y = flows / flows.sum(axis=-1, keepdims=True)
    return T, P, y, c


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def in_threads_each(work, fn):
    """Wall time of fn(w) for each w of work, each in a thread of its own,
    started together."""
    start = threading.Barrier(len(work) + 1)

    def run(w):
        start.wait()
        fn(w)

    threads = [threading.Thread(target=run, args=(w,)) for w in work]
    for t in threads:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    return time.perf_counter() - t0


def interleaved_best(repeat, fns):
    """The best wall time of each of fns, run in turn repeat times: the
    machine's load falls on each alike."""
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            best[i] = min(best[i], best_of(1, fn))
    return best


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--states", type=int, default=10**6)
    ap.add_argument("--threads", default="1,2,4,8")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--reactor-repeat", type=int, default=20,
                    help="runs of each reactor case and sweep, interleaved (default 20)")
    ap.add_argument("--host", help="morvel-host for the reactor's comparison")
    ap.add_argument("--c-loop", help="the C host's loop (morvel_bench_c_loop) to set beside "
                    "the threads (default: the checkout's build tree, where built)")
    args = ap.parse_args()
    n, repeat = args.states, args.repeat
    load_before = os.getloadavg()
    T, P, y, c = reactor_states(n)
    lib = morvel.Library()
    rows = []  # (benchmark, figure, against)

    calls = {
        "kinetics": lambda: morvel.kinetics(T, P, y, c, library=lib),
        "molar_mass": lambda: morvel.molar_mass(y, library=lib),
        "enthalpy": lambda: morvel.enthalpy(T, y, library=lib),
        "heat_capacity": lambda: morvel.heat_capacity(T, y, library=lib),
        "viscosity": lambda: morvel.viscosity(T, y, library=lib),
    }
    for name, fn in calls.items():
        fn()  # warm: pages of the outputs, the library's code
        rows.append((f"{name}, {n} states in one call", f"{best_of(repeat, fn) / n * 1e9:.1f} ns/state", ""))

    y1 = [0.01, 0.3, 0.01, 0.68]
    # Before the single-state path a state of Python numbers took the array
    # path: the same call on 1-element arrays.
    T0, P0, y0, c0 = np.array([900.0]), np.array([1.2]), np.array([y1]), np.array([0.01])
    single = {}
    for name, fn in [("single-state path (Python numbers, a list)",
                      lambda: morvel.kinetics(900.0, 1.2, y1, 0.01, library=lib)),
                     ("array path (1-element arrays), as before",
                      lambda: morvel.kinetics(T0, P0, y0, c0, library=lib))]:
        fn()
        single[name] = min(timeit.repeat(fn, number=10**5, repeat=repeat)) / 10**5
    fast, slow = single.values()
    for (name, t), against in zip(single.items(), ["", f"{slow / fast:.1f}x the single-state path"]):
        rows.append((f"kinetics, one state: {name}", f"{t * 1e6:.2f} us/call", against))

    counts = sorted({1, *(int(s) for s in args.threads.split(","))})
    # Each thread its own inputs and outputs, allocated and touched once;
    # k threads use the first k.  The counts run in turn, so that the
    # machine's load falls on each alike.
    work = []
    for i in range(counts[-1]):
        Ti, Pi, yi, ci = reactor_states(n, seed=1 + i)
        out = morvel.Kinetics(np.empty((n, 4)), np.empty((n, 3)), np.empty(n))
        morvel.kinetics(Ti, Pi, yi, ci, library=lib, out=out)
        work.append((Ti, Pi, yi, ci, out))
    walls = {k: float("inf") for k in counts}
    for _ in range(repeat):
        for k in counts:
            walls[k] = min(walls[k], in_threads_each(
                work[:k], lambda w: morvel.kinetics(*w[:4], library=lib, out=w[4])))
    one = n / walls[1]
    for k in counts:
        rate = k * n / walls[k]
        rows.append((f"kinetics with out=, {k} thread{'s' if k > 1 else ''}, {n} states each",
                     f"{rate:.3g} states/s", "" if k == 1 else f"{rate / one:.2f}x one thread"))
    del work
    c_loop = args.c_loop or str(Path(__file__).resolve().parents[2] / "build" / "default"
                                / "morvel_bench_c_loop")
    if Path(c_loop).is_file():
        out = subprocess.run([c_loop, str(lib.path), str(n), ",".join(map(str, counts)),
                              str(repeat)], check=True, capture_output=True, text=True).stdout
        rates = {int(k): float(rate) for k, rate in (line.split() for line in out.splitlines())}
        for k in counts:
            rows.append((f"kinetics, a C host's loop, {k} thread{'s' if k > 1 else ''}, "
                         f"{n} states each", f"{rates[k]:.3g} states/s",
                         "" if k == 1 else f"{rates[k] / rates[1]:.2f}x one thread"))

    host = args.host or str(Path(__file__).resolve().parents[2] / "build" / "default" / "morvel-host")
    have_host = Path(host).is_file()
    r = args.reactor_repeat
    heavy = morvel.reactor.default_case()
    heavy["solver"]["cells"] = 400
    with tempfile.TemporaryDirectory() as tmp:
        heavy_file = Path(tmp) / "cells400.toml"
        heavy_file.write_text(morvel.reactor.case_toml(heavy))
        for label, case, host_args in [("the default case", None, []),
                                       ("the default case at 400 cells", heavy_file,
                                        ["--case", str(heavy_file)])]:
            solves = []
            fns = [lambda case=case: solves.append(morvel.reactor.run(case, library=lib).wall_seconds)]
            if have_host:
                cmd = [host, "reactor", *host_args, "--library", str(lib.path)]
                fns.append(lambda cmd=cmd: subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL))
            best = interleaved_best(r, fns)
            rows.append((f"reactor, {label}: morvel.reactor.run", f"{best[0] * 1e3:.1f} ms",
                         f"its solve alone {min(solves) * 1e3:.1f} ms (best)"))
            if have_host:
                rows.append((f"reactor, {label}: morvel-host reactor (a process)",
                             f"{best[1] * 1e3:.1f} ms",
                             f"Python {best[0] / best[1] - 1:+.1%} against it"))
        vary = {"inlet.T": "850:950:6", "bed.mass": "1:4:10"}
        jobs = 4
        fns = [lambda: morvel.reactor.sweep(vary=vary, jobs=jobs, library=lib)]
        if have_host:
            out = Path(tmp) / "sweep"
            cmd = [host, "sweep", *(a for k, v in vary.items() for a in ("--vary", f"{k}={v}")),
                   "-j", str(jobs), "--csv", str(out), "--force", "--library", str(lib.path)]
            fns.append(lambda: subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL))
        best = interleaved_best(max(1, r // 2), fns)
        rows.append((f"sweep of 60 default cases on {jobs} threads: morvel.reactor.sweep",
                     f"{best[0] * 1e3:.0f} ms", ""))
        if have_host:
            rows.append((f"sweep of 60 default cases on {jobs} threads: morvel-host sweep --csv",
                         f"{best[1] * 1e3:.0f} ms", f"Python {best[0] / best[1] - 1:+.1%} against it"))
    load_after = os.getloadavg()

    print("| benchmark | figure | against |")
    print("| --- | ---: | --- |")
    for what, figure, against in rows:
        print(f"| {what} | {figure} | {against} |")
    print(f"\nBest of {repeat} runs (reactor cases: of {r}, interleaved with the host's; the sweep: "
          f"of {max(1, r // 2)}).  {lib.path}; Python {platform.python_version()}, numpy "
          f"{np.__version__}, {os.cpu_count()} cores, {cpu_model()}; load average "
          f"{load_before[0]:.2f} before, {load_after[0]:.2f} after"
          + ("" if have_host else f"; no morvel-host at {host}: pass --host") + ".")


def cpu_model():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


if __name__ == "__main__":
    main()
