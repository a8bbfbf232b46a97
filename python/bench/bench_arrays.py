"""Time per state of the array functions, and what threads add.

    python3 python/bench/bench_arrays.py [--states N] [--threads 1,2,4,8] [--repeat R]

Random reactor states (seeded): T 700-1000 K, P 0.5-5 atm, coke 0-0.02
kmol C/kg, compositions along a dehydrogenation path (butene converted by
0 to 90 %, in nitrogen).  Each figure is the best of R runs of one call
over N states.  The thread figures run the same call on N states in each
of k threads at once and give the throughput of all of them against one
thread's.  The library is found as the package finds it (MORVEL_LIBRARY,
beside the package, or the checkout's build tree).
"""

import argparse
import os
import platform
import sys
import threading
import time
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


def in_threads(k, fn):
    """Wall time of fn() run once in each of k threads, started together."""
    start = threading.Barrier(k + 1)

    def work():
        start.wait()
        fn()

    threads = [threading.Thread(target=work) for _ in range(k)]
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

    kinetics = calls["kinetics"]
    print(f"\nkinetics, {n} states in each thread")
    print(f"{'threads':>7} {'wall s':>8} {'states/s':>10} {'vs 1 thread':>11}")
    one = None
    for k in sorted({1, *(int(s) for s in args.threads.split(","))}):
        wall = min(in_threads(k, kinetics) for _ in range(repeat))
        rate = k * n / wall
        one = rate if one is None else one  # k = 1 comes first
        print(f"{k:>7} {wall:8.3f} {rate:10.3g} {rate / one:11.2f}")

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
