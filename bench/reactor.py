#!/usr/bin/python3
"""The reactor's speed and accuracy on a table of cases, this build beside a
build of an earlier commit, in the same run.

For each case and each host, at that host's own default tolerances (the
case files carry none): export calls, the wall time of the whole process as
a user runs it and of the solve alone (each the median of --repeat runs),
and the largest relative error of every outlet column against the stored
answer of the independent reference (tests/reference/answers/CASE.csv), by
the reference's own metric (tests/reference/compare.py).

    bench/reactor.py [--host build/default/morvel-host]
                     [--base /work/base/build/default/morvel-host] [--repeat 5]
                     [--all-columns] [CASE ...]

A base build: `git worktree add ../base COMMIT && cmake --preset default -S ../base`
and build it there.
"""
import argparse
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
CASES = ROOT / "tests" / "reference" / "cases"
ANSWERS = ROOT / "tests" / "reference" / "answers"
sys.path.insert(0, str(ROOT / "tests" / "reference"))
import compare  # noqa: E402


def run(host, case, out):
    start = time.perf_counter()
    r = subprocess.run([host, "reactor", "--case", str(case), "--csv", str(out)],
                       capture_output=True, text=True)
    whole = time.perf_counter() - start
    if r.returncode != 0:
        sys.exit(f"{host} {case.name}: {r.stderr.strip()}")
    m = re.search(r"export calls (\d+),(?: passes of the gas \d+,)? wall time ([0-9.]+) s", r.stdout)
    return int(m.group(1)), whole, float(m.group(2))


# The benchmark's table of cases; the reference holds more (the cycles),
# which a build before the cycle cannot read.
TABLE = ["default", "cells160", "cells640", "times100", "inlet800", "inlet1000", "p5atm",
         "isothermal_no_dp", "mass10"]
# The outlet's columns, which every build writes; run with --all-columns
# for those over the run as well.
OUTLET = ["conversion", "yield", "selectivity", "T_out_K", "P_out_atm", "coke_mean", "coke_max",
          "H_out_MJ_per_h"]


def short(column):
    return column.split("_")[0][:8]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--host", default=str(ROOT / "build" / "default" / "morvel-host"))
    ap.add_argument("--base", help="the host of an earlier commit's build")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--all-columns", action="store_true",
                    help="every column the reference and this build hold, not the outlet's alone")
    ap.add_argument("cases", nargs="*", help=f"cases of {CASES} (default: {' '.join(TABLE)})")
    a = ap.parse_args()
    cases = [CASES / f"{c}.toml" for c in a.cases or TABLE]
    hosts = [("base", a.base)] if a.base else []
    hosts.append(("this", a.host))
    columns = None
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        for case in cases:
            name = case.stem
            reference = compare.read_table(ANSWERS / f"{name}.csv")
            base = None
            for label, host in hosts:
                calls, wholes, solves = 0, [], []
                for _ in range(a.repeat):
                    calls, whole, solve = run(host, case, tmp / label)
                    wholes.append(whole)
                    solves.append(solve)
                whole, solve = statistics.median(wholes), statistics.median(solves)
                errs = compare.errors(tmp / label / "outlet.csv", reference)
                if columns is None:
                    columns = list(errs) if a.all_columns else [c for c in OUTLET if c in errs]
                    head = (f"{'case':18} {'build':5} {'calls':>10} {'whole/s':>8} {'solve/s':>8} "
                            f"{'calls x':>7} {'whole x':>7} {'solve x':>7} " +
                            " ".join(f"{short(c):>8}" for c in columns))
                    print(head)
                    print("-" * len(head))
                if base is None:
                    base = (calls, whole, solve)
                    ratio = f"{'':>7} {'':>7} {'':>7}"
                else:
                    ratio = (f"{calls / base[0]:7.3f} {whole / base[1]:7.3f} "
                             f"{solve / max(base[2], 1e-9):7.3f}")
                print(f"{name:18} {label:5} {calls:10d} {whole:8.3f} {solve:8.3f} {ratio} " +
                      " ".join(f"{errs.get(c, float('nan')):8.1e}" for c in columns))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
