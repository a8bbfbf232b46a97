"""The package's benchmark, on a few states: one run prints the whole
Markdown table, and every ratio in it is the one of its figures."""

import os
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def test_one_run_prints_the_table_and_its_ratios_are_its_figures():
    cmd = [sys.executable, str(ROOT / "python" / "bench" / "bench_arrays.py"), "--states", "2000",
           "--threads", "2", "--repeat", "1", "--reactor-repeat", "2"]
    if os.environ.get("MORVEL_HOST"):
        cmd += ["--host", os.environ["MORVEL_HOST"]]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[:2] == ["| benchmark | figure | against |", "| --- | ---: | --- |"]
    rows = {}
    for line in lines[2:]:
        if not line.startswith("|"):
            break
        what, figure, against = (cell.strip() for cell in line.strip("|").split("|"))
        rows[what] = (float(figure.split()[0]), figure.split()[1], against)
    names = ["kinetics", "molar_mass", "enthalpy", "heat_capacity", "viscosity"]
    assert [rows[f"{n}, 2000 states in one call"][1] for n in names] == ["ns/state"] * 5

    def ratio(text, pattern):
        return float(re.fullmatch(pattern, text).group(1))

    def close(printed, a, b, digits):
        # The figures are rounded, and so is the ratio: within their rounding.
        return abs(printed - a / b) <= 0.5 * 10**-digits + 0.01 * a / b

    fast = rows["kinetics, one state: single-state path (Python numbers, a list)"]
    slow = rows["kinetics, one state: array path (1-element arrays), as before"]
    assert close(ratio(slow[2], r"([0-9.]+)x the single-state path"), slow[0], fast[0], 1)
    one = rows["kinetics with out=, 1 thread, 2000 states each"]
    two = rows["kinetics with out=, 2 threads, 2000 states each"]
    assert one[1] == two[1] == "states/s"
    assert close(ratio(two[2], r"([0-9.]+)x one thread"), two[0], one[0], 2)
    # The C host's loop beside them, where the build made it.
    c_one = rows.get("kinetics, a C host's loop, 1 thread, 2000 states each")
    if c_one is not None:
        c_two = rows["kinetics, a C host's loop, 2 threads, 2000 states each"]
        assert c_one[1] == c_two[1] == "states/s"
        assert close(ratio(c_two[2], r"([0-9.]+)x one thread"), c_two[0], c_one[0], 2)
    if not os.environ.get("MORVEL_HOST"):
        return
    for label in ["reactor, the default case", "reactor, the default case at 400 cells",
                  "sweep of 60 default cases on 4 threads"]:
        [py] = [v for k, v in rows.items() if k.startswith(label + ":") and "morvel.reactor" in k]
        [host] = [v for k, v in rows.items() if k.startswith(label + ":") and "morvel-host" in k]
        assert py[1] == host[1] and py[1] == "ms"
        percent = ratio(host[2], r"Python ([+-][0-9.]+)% against it")
        assert abs(percent / 100 - (py[0] / host[0] - 1)) <= 0.0005 + 0.01 * py[0] / host[0]
    assert re.search(r"load average \d+\.\d\d before, \d+\.\d\d after", r.stdout)
