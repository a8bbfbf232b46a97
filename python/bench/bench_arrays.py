"""Time per state of the array functions, what threads add, a single state,
and a reactor case against morvel-host reactor.

    python3 python/bench/bench_arrays.py [--states N] [--threads 1,2,4,8] [--repeat R]
                                         [--host build/default/morvel-host]

Random reactor states (seeded): T 700-1000 K, P 0.5-5 atm, coke 0-0.02
kmol C/kg, compositions along a dehydrogenation path (butene converted by
0 to 90 %, in nitrogen).  Each figure is the best of R runs of one call
over N states.  The thread figures run the same call on N states in each
of k threads at once and give the throughput of all of them against one
thread's, each thread with its own inputs and outputs (out=), reused from
run to run.  A single state: the kinetics of Python floats and a list, by
the single-state path and by the array path (0-d arrays), the best of R
runs of 10^5 calls.  The reactor: the default case from Python and from
`morvel-host reactor` (a process, so its start is in its figure), the
best wall time of R runs each.  The library is found as the package finds it (MORVEL_LIBRARY,
beside the package, or the checkout's build tree).
"""

import argparse
import os
import platform
import subprocess
import sys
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


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--states", type=int, default=10**6)
    ap.add_argument("--threads", default="1,2,4,8")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--host", help="morvel-host for the reactor's comparison")
    args = ap.parse_args()
    n, repeat = args.states, args.repeat
    T, P, y, c = reactor_states(n)
    lib = morvel.Library()
    print(f"library: {lib.path}")
    print(f"{n} states, best of {repeat}")

    calls = {
        "kinetics": lambda: morvel.kinetics(T, P, y, c, library=lib),
        "molar_mass": lambda: morvel.molar_mass(y, library=lib),
        "enthalpy": lambda: morvel.enthalpy(T, y, library=lib),
        "heat_capacity": lambda: morvel.heat_capacity(T, y, library=lib),
        "viscosity": lambda: morvel.viscosity(T, y, library=lib),
    }
    print(f"\n{'function':<14} {'ns/state':>9}")
    for name, fn in calls.items():
        fn()  # warm: pages of the outputs, the library's code
        print(f"{name:<14} {best_of(repeat, fn) / n * 1e9:9.1f}")

    print(f"\nkinetics with out=, {n} states in each thread")
    print(f"{'threads':>7} {'wall s':>8} {'states/s':>10} {'vs 1 thread':>11}")
    one = None
    for k in sorted({1, *(int(s) for s in args.threads.split(","))}):
        # Each thread its own inputs and outputs, allocated and touched once.
        work = []
        for i in range(k):
            Ti, Pi, yi, ci = reactor_states(n, seed=1 + i)
            out = morvel.Kinetics(np.empty((n, 4)), np.empty((n, 3)), np.empty(n))
            morvel.kinetics(Ti, Pi, yi, ci, library=lib, out=out)
            work.append((Ti, Pi, yi, ci, out))
        wall = min(in_threads_each(work, lambda w: morvel.kinetics(*w[:4], library=lib, out=w[4]))
                   for _ in range(repeat))
        rate = k * n / wall
        one = rate if one is None else one  # k = 1 comes first
        print(f"{k:>7} {wall:8.3f} {rate:10.3g} {rate / one:11.2f}")

    y1 = [0.01, 0.3, 0.01, 0.68]
    T0, P0, y0, c0 = np.array(900.0), np.array(1.2), np.array(y1), np.array(0.01)
    single = {
        "single-state path": lambda: morvel.kinetics(900.0, 1.2, y1, 0.01),
        "array path": lambda: morvel.kinetics(T0, P0, y0, c0),
    }
    print("\nkinetics(900.0, 1.2, [0.01, 0.3, 0.01, 0.68], 0.01), one state")
    for name, fn in single.items():
        fn()
        us = min(timeit.repeat(fn, number=10**5, repeat=repeat)) / 10**5 * 1e6
        print(f"{name:<18} {us:6.2f} us/call")

    host = args.host or str(Path(__file__).resolve().parents[2] / "build" / "default" / "morvel-host")
    print("\nthe default reactor case, wall s (best of {})".format(repeat))
    py = min(best_of(1, lambda: morvel.reactor.run(library=lib)) for _ in range(repeat))
    print(f"{'morvel.reactor.run':<28} {py:8.4f}")
    if Path(host).is_file():
        cmd = [host, "reactor", "--library", str(lib.path)]
        cli = min(best_of(1, lambda: subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL))
                  for _ in range(repeat))
        print(f"{'morvel-host reactor':<28} {cli:8.4f}")
        print(f"{'Python against the host':<28} {py / cli - 1:+8.1%}")
    else:
        print(f"no morvel-host at {host}: pass --host")

    print(f"\nPython {platform.python_version()}, numpy {np.__version__}, "
          f"{os.cpu_count()} cores, {cpu_model()}")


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
