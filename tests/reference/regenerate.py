#!/usr/bin/env python3
"""Regenerates the stored reference answers, answers/<case>.csv for every
cases/<case>.toml, one process per case, several at a time; for a case with
a [cycle] regeneration time also answers/<case>.best.csv, the best time on
stream and the figures there (none where the run has no best time), and
answers/<case>.end.csv, the cycle's end, why, and the figures there (none
where the run holds no end).

With --check each case is also solved with both tolerances a tenth, and the
largest change per column (relative to the column's largest value, as
compare.py measures the host), and of each figure at the best time and at
the cycle's end (relative to itself), is written to answers/convergence.txt with the digits
it leaves settled and the time each solve took.

Usage: regenerate.py [-j N] [--check] [CASE ...], with a Python that has
SciPy (Debian's python3-scipy).  The library: $MORVEL_LIBRARY, else the
checkout's build/default/libmorvel.so.
"""

import argparse
import csv
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import bed_reference  # noqa: E402
import compare  # noqa: E402

CASES = HERE / "cases"
ANSWERS = HERE / "answers"


def best_path(out):
    return out.with_suffix(".best.csv")


def end_path(out):
    return out.with_suffix(".end.csv")


def read_end(path):
    """{column: value} of an END.csv: a float, or the reason it ends."""
    with open(path, newline="") as f:
        (row,) = list(csv.DictReader(f))
    return {k: v if k == "ends_by" else float(v) for k, v in row.items()}


def run(case, out, tighter=False):
    cmd = [sys.executable, str(HERE / "bed_reference.py"), str(case), str(out)]
    if bed_reference.read_case(case)["regeneration"] is not None:
        cmd += ["--best", str(best_path(out)), "--end", str(end_path(out))]
    if tighter:
        cmd += ["--gas-rtol", f"{bed_reference.GAS_RTOL / 10:g}",
                "--time-rtol", f"{bed_reference.TIME_RTOL / 10:g}"]
    t0 = time.monotonic()
    r = subprocess.run(cmd, capture_output=True, text=True)
    dt = time.monotonic() - t0
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed:\n{r.stderr}")
    return dt


def convergence(names, tmp, times):
    """The text of convergence.txt: the stored answers against the tighter
    solves in `tmp`; times: {(name, tighter): seconds}."""
    lines = [
        "Largest change of each column when both tolerances of the reference",
        f"(gas {bed_reference.GAS_RTOL:g}, coke in time {bed_reference.TIME_RTOL:g}) are made a",
        "tenth, relative to the column's largest value, and of each figure at",
        "the best time on stream and at the cycle's end relative to itself;",
        "digits = -log10 of the worst.  Seconds: the stored solve, then the",
        "tighter one.",
        "",
    ]
    for name in names:
        errs = compare.errors(tmp / f"{name}.tight.csv", ANSWERS / f"{name}.csv")
        stored, tight = ANSWERS / f"{name}.best.csv", best_path(tmp / f"{name}.tight.csv")
        if stored.exists() != tight.exists():
            raise RuntimeError(f"{name}: a best time on stream at one tolerance only")
        if stored.exists():
            at_tight, at_stored = compare.read_table(tight), compare.read_table(stored)
            for k, v in at_stored.items():
                errs[f"best {k}"] = abs(at_tight[k][0] - v[0]) / abs(v[0])
        stored, tight = ANSWERS / f"{name}.end.csv", end_path(tmp / f"{name}.tight.csv")
        if stored.exists() != tight.exists():
            raise RuntimeError(f"{name}: an end of the cycle at one tolerance only")
        if stored.exists():
            at_tight, at_stored = read_end(tight), read_end(stored)
            if at_tight["ends_by"] != at_stored["ends_by"]:
                raise RuntimeError(f"{name}: the cycle ends by {at_stored['ends_by']}, "
                                   f"at tolerances a tenth by {at_tight['ends_by']}")
            for k, v in at_stored.items():
                if k != "ends_by":
                    errs[f"end {k}"] = abs(at_tight[k] - v) / abs(v)
        worst = max(errs.values())
        digits = math.floor(-math.log10(worst)) if worst > 0 else 16
        lines.append(f"{name}: {digits} digits settled; "
                     f"{times[(name, False)]:.0f} s, {times[(name, True)]:.0f} s")
        lines += ["  " + s for s in compare.format_errors(errs).splitlines()]
    return "\n".join(lines) + "\n"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("-j", "--jobs", type=int, default=4, help="cases solved at once (default 4)")
    ap.add_argument("--check", action="store_true",
                    help="also solve with tolerances a tenth and record the settled digits")
    ap.add_argument("cases", nargs="*", help="case names (default: every cases/*.toml)")
    a = ap.parse_args(argv)
    os.environ.setdefault("MORVEL_LIBRARY", str(HERE.parents[1] / "build/default/libmorvel.so"))
    names = a.cases or sorted(p.stem for p in CASES.glob("*.toml"))
    ANSWERS.mkdir(exist_ok=True)
    tmp = Path(tempfile.mkdtemp(prefix="morvel-reference-"))

    jobs = []
    for name in names:
        jobs.append((name, False, tmp / f"{name}.csv"))
        if a.check:
            jobs.append((name, True, tmp / f"{name}.tight.csv"))
    # The slowest first, so that they do not finish alone at the end: a gas
    # pass costs at least a step per cell, and far more where butene runs
    # out, in a long bed or at a high pressure.
    def cost(job):
        c = bed_reference.read_case(CASES / f"{job[0]}.toml")
        return c["cells"] + 40 * c["mass"] * c["P"] + len(c["times"])

    jobs.sort(key=cost, reverse=True)

    def one(job):
        name, tighter, out = job
        dt = run(CASES / f"{name}.toml", out, tighter)
        if not tighter:
            best = ANSWERS / f"{name}.best.csv"
            for made, kept in ((best_path(out), best), (end_path(out), ANSWERS / f"{name}.end.csv")):
                if made.exists():
                    made.replace(kept)
                else:
                    kept.unlink(missing_ok=True)
            out.replace(ANSWERS / f"{name}.csv")
        print(f"{name}{' (tolerances /10)' if tighter else ''}: {dt:.0f} s", flush=True)
        return dt

    with ThreadPoolExecutor(max_workers=a.jobs) as pool:
        times = dict(zip(((j[0], j[1]) for j in jobs), pool.map(one, jobs)))

    if a.check:
        text = convergence(names, tmp, times)
        if not a.cases:
            (ANSWERS / "convergence.txt").write_text(text)
        print(text)
    shutil.rmtree(tmp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
