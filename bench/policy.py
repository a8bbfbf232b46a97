#!/usr/bin/python3
"""The time of the best inlet policy: `optimize` over the five points of the
inlet temperature's course of tests/host/cases/policy.toml (each free from 400
to 980 K) for the most butadiene per hour of a cycle, without and with a limit
on the bed's hottest point over the cycle.  For each: the runs, the wall time
of the whole process (the median of --repeat) and the figure found, and the
verdict line.  The goal is under 20 s on 8 threads.

    bench/policy.py [--host build/default/morvel-host] [-j 8] [--repeat 3]
"""
import argparse
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
CASE = ROOT / "tests" / "host" / "cases" / "policy.toml"
POINTS = ["0", "0.05", "0.18", "0.28", "0.36"]
FREE = [a for t in POINTS for a in ("--free", f"inlet.T@{t}=400:980")]
PROBLEMS = [
    ("the policy", FREE),
    ("the policy, cycle.on_stream free", FREE + ["--free", "cycle.on_stream=0.3:0.4"]),
    ("the policy, the bed at most 700 K (16 starts)",
     FREE + ["--subject-to", "T_bed_max_cycle_K<=700", "--starts", "16"]),
]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--host", default=str(ROOT / "build" / "default" / "morvel-host"))
    p.add_argument("-j", "--jobs", type=int, default=8)
    p.add_argument("--repeat", type=int, default=3)
    a = p.parse_args()
    print(f"{'problem':48} {'runs':>6} {'wall s':>8} {'cycle_production_kmol_per_h':>28}  verdict")
    for name, args in PROBLEMS:
        cmd = [a.host, "optimize", "--case", str(CASE), *args,
               "--maximize", "cycle_production_kmol_per_h", "-j", str(a.jobs)]
        walls = []
        for _ in range(a.repeat):
            start = time.perf_counter()
            r = subprocess.run(cmd, capture_output=True, text=True)
            walls.append(time.perf_counter() - start)
            if r.returncode not in (0, 3):
                sys.exit(f"{' '.join(cmd)}: exit {r.returncode}: {r.stderr.strip()}")
        runs = re.search(r"^(\d+) runs ", r.stdout, re.M).group(1)
        figure = re.search(r"cycle_production_kmol_per_h\s+(\S+)\s+the objective", r.stdout).group(1)
        verdict = r.stdout.splitlines()[3].split(" (start")[0]
        print(f"{name:48} {runs:>6} {statistics.median(walls):8.2f} {figure:>28}  {verdict}")
    print(f"({a.jobs} threads; goal: each under 20 s)")


if __name__ == "__main__":
    main()
