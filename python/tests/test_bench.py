"""The package's benchmark, on a few states: one run prints the whole
Markdown table, each row with its figure and unit; and what its thread rows
time can be checked exactly: the outputs of threads calling at once are
those of one thread.  The ratios are the benchmark's to print (beside the
C host's loop), not a test's to assert: they move with the machine's load."""

import os
import re
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np

import morvel

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python" / "bench"))
from bench_arrays import reactor_states  # noqa: E402


def test_one_run_prints_the_table_each_row_with_its_unit():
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
        value, unit = figure.split()
        assert float(value) > 0, line
        rows[what] = (unit, against)
    names = ["kinetics", "molar_mass", "enthalpy", "heat_capacity", "viscosity"]
    assert [rows[f"{n}, 2000 states in one call"][0] for n in names] == ["ns/state"] * 5
    slow = rows["kinetics, one state: array path (1-element arrays), as before"]
    assert re.fullmatch(r"[0-9.]+x the single-state path", slow[1])
    threads = ["kinetics with out=, {} 2000 states each"]
    c_one = "kinetics, a C host's loop, 1 thread, 2000 states each"
    if c_one in rows:  # the C host's loop beside them, where the build made it
        threads.append("kinetics, a C host's loop, {} 2000 states each")
    for row in threads:
        assert rows[row.format("1 thread,")] == ("states/s", "")
        unit, against = rows[row.format("2 threads,")]
        assert unit == "states/s" and re.fullmatch(r"[0-9.]+x one thread", against)
    if not os.environ.get("MORVEL_HOST"):
        return
    for label in ["reactor, the default case", "reactor, the default case at 400 cells",
                  "sweep of 60 default cases on 4 threads"]:
        [py] = [v for k, v in rows.items() if k.startswith(label + ":") and "morvel.reactor" in k]
        [host] = [v for k, v in rows.items() if k.startswith(label + ":") and "morvel-host" in k]
        assert py[0] == host[0] == "ms"
        assert re.fullmatch(r"Python [+-][0-9.]+% against it", host[1])
    assert re.search(r"load average \d+\.\d\d before, \d+\.\d\d after", r.stdout)


def test_threads_calling_at_once_give_the_single_threads_numbers():
    # As the benchmark's thread rows call it: each thread its own states
    # and out=, all at once, each call many times over.
    lib = morvel.Library()
    n, k = 2000, 4
    work = [reactor_states(n, seed=1 + i) for i in range(k)]
    alone = [morvel.kinetics(*w, library=lib) for w in work]
    outs = [morvel.Kinetics(np.empty((n, 4)), np.empty((n, 3)), np.empty(n)) for _ in work]
    start = threading.Barrier(k)

    def run(i):
        start.wait()
        for _ in range(20):
            morvel.kinetics(*work[i], library=lib, out=outs[i])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(k)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for one, many in zip(alone, outs):
        for a, b in zip(one, many):
            assert np.array_equal(a, b)
