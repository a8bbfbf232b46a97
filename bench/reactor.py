#!/usr/bin/python3
"""The reactor's speed and accuracy on a table of cases, today's solver
beside the earlier one, in the same run.

For each case: export calls, wall time (median of --repeat runs) and the
largest relative error of every outlet column against a tight solution of
the same case: the stored answer of the independent reference
(tests/reference/answers/CASE.csv) where there is one, else this host's own
run at tight tolerances.  The relative error of a column is the largest
|run - tight| over the output times divided by the column's largest
magnitude.

    bench/reactor.py [--host build/default/morvel-host] [--repeat 5] [CASE ...]
"""
import argparse
import csv
import re
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
CASES = ROOT / "tests" / "reference" / "cases"
ANSWERS = ROOT / "tests" / "reference" / "answers"
COLUMNS = ["conversion", "yield", "selectivity", "T_out_K", "P_out_atm", "coke_mean",
           "coke_max", "H_out_MJ_per_h"]
SHORT = ["X", "Y", "S", "T", "P", "c_mean", "c_max", "H_out"]
# The earlier solver with the tolerances it shipped with.
SOLVERS = {
    "cvode": ["--solver", "cvode", "--bed-rtol", "1e-8", "--time-rtol", "1e-6"],
    "auto": [],
}
# The tight run where no stored answer exists: the explicit pair alone,
# which keeps to any tolerance (on a stiff bed in many steps).  The absolute
# tolerances stay near the defaults: far below them the floors of the
# coking rates (1e-20) of a consumed component are followed in tiny steps.
TIGHT = ["--solver", "explicit", "--bed-rtol", "1e-10", "--time-rtol", "1e-8",
         "--bed-atol", "1e-15", "--time-atol", "1e-15"]


def run(host, case, args, out):
    r = subprocess.run([host, "reactor", "--case", str(case), "--csv", str(out), *args],
                       capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"{case.name} {' '.join(args)}: {r.stderr.strip()}")
    m = re.search(r"export calls (\d+), wall time ([0-9.]+) s", r.stdout)
    return int(m.group(1)), float(m.group(2))


def outlet(path):
    return list(csv.DictReader(open(path)))


def errors(rows, tight):
    out = []
    for c in COLUMNS:
        pairs = [(float(a[c]), float(b[c])) for a, b in zip(rows, tight) if a[c] and b[c]]
        if not pairs:
            out.append(float("nan"))
            continue
        scale = max(abs(b) for _, b in pairs) or 1.0
        out.append(max(abs(a - b) for a, b in pairs) / scale)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--host", default=str(ROOT / "build" / "default" / "morvel-host"))
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--folder", type=Path, default=CASES, help="the folder of case files")
    ap.add_argument("--answers", type=Path, default=ANSWERS,
                    help="the folder of the reference's stored answers")
    ap.add_argument("cases", nargs="*")
    a = ap.parse_args()
    cases = [a.folder / f"{c}.toml" for c in a.cases] or sorted(a.folder.glob("*.toml"))
    head = f"{'case':18} {'solver':6} {'calls':>10} {'wall/s':>8} {'calls x':>8} {'wall x':>7} " + \
        " ".join(f"{s:>8}" for s in SHORT)
    print(head)
    print("-" * len(head))
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        for given in cases:
            name = given.stem
            # Each solver at its own default tolerances: the case's are dropped.
            case = tmp / given.name
            case.write_text(re.sub(r"^(bed|time)_(rtol|atol) = .*\n", "", given.read_text(),
                                   flags=re.M))
            answer = a.answers / f"{name}.csv"
            if answer.exists():
                tight, source = outlet(answer), "reference"
            else:
                run(a.host, case, TIGHT, tmp / "tight")
                tight, source = outlet(tmp / "tight" / "outlet.csv"), "tight run"
            base = None
            for solver, args in SOLVERS.items():
                walls, calls = [], 0
                for _ in range(a.repeat):
                    calls, wall = run(a.host, case, args, tmp / solver)
                    walls.append(wall)
                wall = statistics.median(walls)
                err = errors(outlet(tmp / solver / "outlet.csv"), tight)
                if base is None:
                    base = (calls, wall)
                    ratio = f"{'':>8} {'':>7}"
                else:
                    ratio = f"{calls / base[0]:8.3f} {wall / base[1]:7.3f}"
                print(f"{name:18} {solver:6} {calls:10d} {wall:8.3f} {ratio} " +
                      " ".join(f"{e:8.1e}" for e in err) + (f"  ({source})" if solver == "cvode" else ""))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
