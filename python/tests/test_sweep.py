"""morvel.reactor.sweep against morvel-host sweep: the same arguments give
the host's rows (values bit for bit), the host's refusals naming the same
key, pandas only when asked for, threads at once, and Ctrl-C ending the
cases under way and leaving no thread."""

import csv
import math
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time
import warnings
from pathlib import Path

import numpy as np
import pytest

import morvel
from morvel import reactor

ROOT = Path(__file__).resolve().parents[2]


def host_path():
    host = os.environ.get("MORVEL_HOST", str(ROOT / "build" / "default" / "morvel-host"))
    if not host or not Path(host).is_file():
        pytest.skip(f"no morvel-host at {host!r}")
    return host


def host_sweep(tmp_path, args, library=None):
    """The host's sweep.csv as (header, rows of texts), and its stderr."""
    out = tmp_path / "host"
    cmd = [host_path(), "sweep", *args, "--csv", str(out),
           "--library", str(library or morvel.find_library())]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    assert r.returncode in (0, 1), r.stderr
    with open(out / "sweep.csv", newline="") as f:
        rows = list(csv.reader(f))
    return rows[0], sorted(rows[1:], key=lambda row: int(row[0])), r.stderr


def bits(v):
    return np.float64(v).view(np.uint64)


def assert_rows_are_the_hosts(got, header, rows):
    assert list(got.dtype.names) == header
    assert len(got) == len(rows)
    for mine, theirs in zip(got, rows):
        for name, text in zip(header, theirs):
            if name == "wall_s":
                continue
            value = mine[name]
            if name in ("status", "best_time"):
                assert value == text
            elif name in ("case", "calls"):
                assert value == int(text), name
            else:  # an empty field is a figure not computed: NaN
                want = float(text) if text else math.nan
                assert bits(value) == bits(want), (int(mine["case"]), name, value, text)


def short_case(cells=10):
    case = reactor.default_case()
    case["run"]["times"] = [0.0, 0.001, 0.01]
    case["solver"]["cells"] = cells
    return case


# The sweep's arguments, and the host's for the same: a grid of two fields
# with a case that stops at the pressure floor, two reported times; a range
# of a whole-number field; a Latin hypercube over a :log range.
SWEEPS = [
    ("grid, a stop, two times",
     dict(vary={"inlet.T": [850, 925], "inlet.P": [1.2, 0.01]}, at=[0.001, 0.01], jobs=3),
     ["--vary", "inlet.T=850,925", "--vary", "inlet.P=1.2,0.01", "--at", "0.001,0.01", "-j", "3"],
     "2 cases stopped short and 0 failed: their rows say why"),
    ("a range of cells, the last time",
     dict(vary={"solver.cells": "4:12:3", "bed.mass": np.linspace(1.0, 3.0, 2)}, jobs=2),
     ["--vary", "solver.cells=4:12:3", "--vary", "bed.mass=1.0,3.0", "-j", "2"], None),
    ("Latin hypercube",
     dict(vary={"inlet.T": "850:950:2", "bed.mass": "0.5:4:2:log"}, sample=5, seed=7, at=0.01),
     ["--vary", "inlet.T=850:950:2", "--vary", "bed.mass=0.5:4:2:log", "--sample", "lhs:5",
      "--seed", "7", "--at", "0.01"], None),
]


@pytest.mark.parametrize("kwargs, host_args, warned", [s[1:] for s in SWEEPS],
                         ids=[s[0] for s in SWEEPS])
def test_rows_equal_the_hosts_sweep_csv_bit_for_bit(tmp_path, kwargs, host_args, warned):
    base = short_case()
    (tmp_path / "base.toml").write_text(reactor.case_toml(base))
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        got = reactor.sweep(base, **kwargs)
    assert [str(x.message) for x in w] == ([warned] if warned else [])
    assert isinstance(got, reactor.Sweep)
    header, rows, stderr = host_sweep(tmp_path, ["--case", str(tmp_path / "base.toml"), *host_args])
    assert_rows_are_the_hosts(got, header, rows)
    if warned:
        assert f"morvel-host: {warned}\n" in stderr
        assert [s.split(":")[0] for s in got["status"]] == ["ok", "stopped", "ok", "stopped"]
        assert np.isnan(got["yield@0.01h"][1])
    # A column is a plain array, a row or a slice still rows.
    assert type(got["yield" if "yield" in header else "yield@0.01h"]) is np.ndarray
    assert isinstance(got[1:], reactor.Sweep)


def test_a_point_of_the_inlets_course_is_a_field_by_its_name(tmp_path):
    # A course in the case dict, its point inlet.T@0.005 varied: the host's
    # rows bit for bit, the run's T_in_K the course, a point the course has
    # not refused by the host's words.
    base = short_case()
    base["inlet"]["T"] = [[0.0, 850.0], [0.005, 900.0], [0.01, 950.0]]
    run = reactor.run(base)
    assert list(run.outlet["T_in_K"]) == [850.0, 860.0, 950.0]
    (tmp_path / "base.toml").write_text(reactor.case_toml(base))
    got = reactor.sweep(base, vary={"inlet.T@0.005": [880, 920]}, at=[0.001, 0.01], jobs=2)
    header, rows, _ = host_sweep(tmp_path, ["--case", str(tmp_path / "base.toml"), "--vary",
                                            "inlet.T@0.005=880,920", "--at", "0.001,0.01"])
    assert header[1] == "inlet.T@0.005"
    assert_rows_are_the_hosts(got, header, rows)
    d = reactor.sensitivity(base, of=["yield"], fields=["inlet.T@0.005"])
    assert d.x == {"inlet.T@0.005": 900.0} and d.units == {"inlet.T@0.005": "K"}
    with pytest.raises(ValueError, match=r"inlet.T@0.004: the inlet's course has no point at "
                                         r"t = 0.004 h; its points are at 0, 0.005, 0.01 h"):
        reactor.sweep(base, vary={"inlet.T@0.004": [880]})


def test_a_case_failing_part_way_keeps_the_times_computed(tmp_path):
    fault = os.environ.get("MORVEL_COKE_FAULT_LIBRARY")
    if not fault:
        pytest.skip("MORVEL_COKE_FAULT_LIBRARY not set")
    # Its kinetics turn NaN past a coke content reached after 0.001 h.
    with pytest.warns(reactor.ReactorWarning, match="0 cases stopped short and 1 failed"):
        got = reactor.sweep(vary={"bed.mass": [2]}, at=[0.001, 1], library=fault)
    header, rows, _ = host_sweep(tmp_path, ["--vary", "bed.mass=2", "--at", "0.001,1"], fault)
    assert_rows_are_the_hosts(got, header, rows)
    assert got["status"][0].startswith("failed: the ")
    assert not np.isnan(got["yield@0.001h"][0]) and np.isnan(got["yield@1h"][0])


# --- refusals: the host's message, the option named by the keyword

REFUSED = [
    # sweep's arguments, the host's, the message's start
    (dict(vary={"inlet.T": [200, 900]}), ["--vary", "inlet.T=200,900"],
     "vary inlet.T=200,900: inlet.T = 200.0: must lie between 273.15 and 1500.0 K"),
    (dict(vary={"inlet.T": "200:900:3"}), ["--vary", "inlet.T=200:900:3"],
     "vary inlet.T=200:900:3: inlet.T = 200.0: must lie between"),
    (dict(vary={"bed.mass": [-1.0, 2.0]}), ["--vary", "bed.mass=-1.0,2.0"],
     "vary bed.mass=-1.0,2.0: bed.mass = -1.0: the catalyst mass"),
    (dict(vary={"inlet.temperature": [800]}), ["--vary", "inlet.temperature=800"],
     "vary inlet.temperature=800: 'inlet.temperature' is not a numeric case field; the fields are "
     "feed.butadiene, feed.butene"),
    (dict(vary={"solver.cells": "10:15:3"}), ["--vary", "solver.cells=10:15:3"],
     "vary solver.cells=10:15:3: solver.cells takes whole numbers, and this gives 12.5"),
    (dict(vary={"solver.cells": [40.5]}), ["--vary", "solver.cells=40.5"],
     "vary solver.cells=40.5: solver.cells takes whole numbers, and this gives 40.5"),
    (dict(vary={"inlet.T": "hot"}), ["--vary", "inlet.T=hot"],
     "vary inlet.T=hot: 'hot' is not a finite number"),
    (dict(vary={"inlet.T": [math.nan]}), ["--vary", "inlet.T=nan"],
     "vary inlet.T=nan: 'nan' is not a finite number"),
    (dict(vary={"inlet.T": []}), ["--vary", "inlet.T="],
     "vary inlet.T=: give the values as inlet.T=A:B:N"),
    (dict(vary={"inlet.T": "800:900:3"}, sample=0), ["--vary", "inlet.T=800:900:3", "--sample", "lhs:0"],
     "sample lhs:0: give lhs:N, N points of a Latin hypercube (N >= 1)"),
    (dict(vary={"inlet.T": [800, 900]}, sample=5), ["--vary", "inlet.T=800,900", "--sample", "lhs:5"],
     "vary inlet.T=800,900: sample lhs draws over a range A:B:N, not a list"),
    (dict(vary={"inlet.T": [800]}, seed=3), ["--vary", "inlet.T=800", "--seed", "3"],
     "seed 3: a seed is for sample lhs:N"),
    (dict(vary={"inlet.T": "800:900:2"}, sample=3, seed=-3),
     ["--vary", "inlet.T=800:900:2", "--sample", "lhs:3", "--seed", "-3"],
     "seed -3: must be a whole number from 0 to 18446744073709551615"),
    (dict(vary={"inlet.T": [800]}, at="1,x"), ["--vary", "inlet.T=800", "--at", "1,x"],
     "at 1,x: 'x' is not a time on stream (a finite number of hours, zero or above)"),
    (dict(vary={"inlet.T": [800]}, at=[0.5, -1]), ["--vary", "inlet.T=800", "--at", "0.5,-1"],
     "at 0.5,-1: '-1' is not a time on stream"),
    (dict(vary={"inlet.T": [800]}, at=[1, 1.0]), ["--vary", "inlet.T=800", "--at", "1,1.0"],
     "at 1,1.0: 1.0 is given twice"),
    (dict(vary={"inlet.T": [800]}, at=1.0000000001), ["--vary", "inlet.T=800", "--at", "1.0000000001"],
     "at 1.0000000001: with these times added, run.times"),
]


@pytest.mark.parametrize("kwargs, host_args, message", REFUSED,
                         ids=[m.split(":")[0] for _, _, m in REFUSED])
def test_a_refusal_names_the_key_as_the_host_does(tmp_path, kwargs, host_args, message):
    with pytest.raises(ValueError) as e:
        reactor.sweep(**kwargs)
    assert str(e.value).startswith(message)
    r = subprocess.run([host_path(), "sweep", *host_args, "--csv", str(tmp_path / "out"),
                        "--library", str(morvel.find_library())],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 2
    # The host names the options with their dashes, the second one too.
    host_words = re.sub(r"\b(for|:) sample lhs", r"\1 --sample lhs", str(e.value))
    assert r.stderr == f"morvel-host: --{host_words}\n"


def test_a_refused_base_case_and_what_only_python_can_get_wrong(tmp_path):
    base = reactor.default_case()
    base["bed"]["mass"] = -1.0
    with pytest.raises(ValueError, match=r"^bed.mass = -1.0: the catalyst mass must be zero or above$"):
        reactor.sweep(base, vary={"inlet.T": [800]})
    path = tmp_path / "bad.toml"
    path.write_text(reactor.case_toml(base))
    with pytest.raises(ValueError, match=f"^{path}: bed.mass = -1.0"):
        reactor.sweep(path, vary={"inlet.T": [800]})
    for kwargs, message in [
        (dict(vary={}), r"vary=\{\}: give at least one field to vary"),
        (dict(vary=["inlet.T"]), "give at least one field to vary"),
        (dict(vary={"inlet.T": [None]}), "vary inlet.T: None is not a number"),
        (dict(vary={"inlet.T": [True]}), "vary inlet.T: True is not a number"),
        (dict(vary={"inlet.T": {"a": 1}}), "vary inlet.T: dict .*: give a list of numbers"),
        (dict(vary={3: [1]}), "vary 3: '3' is not a numeric case field"),
        (dict(vary={"inlet.T=5": [1]}), "'inlet.T=5' is not a numeric case field"),
        (dict(vary={"inlet.T": [800]}, at=[None]), "at: None is not a number"),
        (dict(vary={"inlet.T": [800]}, jobs=0), "jobs=0: must be a whole number from 1 to 4096"),
        (dict(vary={"inlet.T": [800]}, jobs=2.0), "jobs=2.0: must be a whole number"),
        (dict(vary={"inlet.T": "800:900:2"}, sample=2.5), "sample=2.5: give N"),
        (dict(vary={"inlet.T": "800:900:2"}, sample=2, seed=1.5), "seed=1.5: must be a whole number"),
        # A NUL would end the text the C interface reads: refused, not cut.
        (dict(vary={"inlet.T": "8\0" + "00"}), r"^vary inlet.T='8\\x0000': holds a NUL character$"),
        (dict(vary={"inlet.T\0": [800]}), r"^vary='inlet.T\\x00': holds a NUL character$"),
        (dict(vary={"inlet.T": [800]}, at="1\0"), r"^at='1\\x00': holds a NUL character$"),
    ]:
        with pytest.raises(ValueError, match=message):
            reactor.sweep(**kwargs)
    # A 0-d array is its value, as a number is.
    rows = reactor.sweep(short_case(), vary={"inlet.T": np.array(850.0)}, at=np.array(0.001))
    assert rows["inlet.T"].tolist() == [850.0] and rows["status"].tolist() == ["ok"]
    assert reactor.fields()[:2] == ("feed.butadiene", "feed.butene")
    assert "solver.cells" in reactor.fields()


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no processor affinity")
def test_jobs_default_to_the_cores_this_process_may_use():
    # Confined to two cores (as a batch system or taskset would), the
    # default is two, whatever the machine has.
    script = textwrap.dedent("""
        import os, sys
        sys.path.insert(0, sys.argv[1])
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
        from morvel import reactor
        print(len(os.sched_getaffinity(0)), reactor._capi().morvel_reactor_usable_cores())
    """)
    p = subprocess.run([sys.executable, "-c", script, str(ROOT / "python")],
                       capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    mine, default = p.stdout.split()
    assert mine == default and int(default) <= 2


# --- pandas, only when asked for


def test_to_pandas_and_a_python_without_pandas():
    pandas = pytest.importorskip("pandas")
    got = reactor.sweep(short_case(), vary={"inlet.T": [850, 900]}, at=[0.001, 0.01])
    df = got.to_pandas()
    assert isinstance(df, pandas.DataFrame)
    assert list(df.columns) == list(got.dtype.names)
    for name in got.dtype.names:
        if name in ("status", "best_time"):
            assert df[name].tolist() == list(got[name])
            assert got[name].tolist() == (["ok", "ok"] if name == "status" else ["", ""])
        else:  # NaN where a figure is undefined, in both
            assert np.array_equal(df[name].to_numpy(), got[name], equal_nan=True), name
    assert df["case"].dtype == np.int64 and df["yield@0.01h"].dtype == np.float64
    # Hidden: the package imports, sweeps and says what to_pandas needs.
    script = textwrap.dedent("""
        import sys
        sys.modules["pandas"] = None  # import pandas raises ImportError
        sys.path.insert(0, sys.argv[1])
        from morvel import reactor
        r = reactor.sweep(vary={"bed.mass": [1, 2]}, at=0.001, jobs=2)
        print(len(r), list(r["status"]))
        try:
            r.to_pandas()
        except ImportError as e:
            print("ImportError:", e)
    """)
    p = subprocess.run([sys.executable, "-c", script, str(ROOT / "python")],
                       capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    assert p.stdout == ("2 ['ok', 'ok']\nImportError: Sweep.to_pandas() needs pandas, which is "
                        "not installed (Debian: python3-pandas); the rows themselves are a "
                        "numpy structured array\n")


# --- threads and Ctrl-C


def native_threads():
    return len(os.listdir("/proc/self/task"))


def settled_threads():
    """The threads of this process once those that were joined have left
    it, which may take the system a moment."""
    counts = []
    for _ in range(40):
        counts.append(native_threads())
        if len(counts) > 3 and len(set(counts[-4:])) == 1:
            break
        time.sleep(0.025)
    return counts[-1]


@pytest.mark.skipif(not Path("/proc/self/task").is_dir(), reason="no /proc/self/task")
def test_jobs_run_cases_at_once_with_the_interpreter_free():
    case = short_case(cells=2000)
    vary = {"inlet.T": [850, 870, 890, 910, 930, 950]}
    one = reactor.sweep(case, vary=vary, jobs=1)
    before = settled_threads()
    seen, result = [], []
    worker = threading.Thread(target=lambda: result.append(reactor.sweep(case, vary=vary, jobs=3)))
    worker.start()
    while worker.is_alive():  # this thread runs all along: the sweep holds no lock of ours
        seen.append(native_threads())
        time.sleep(0.005)
    worker.join()
    # Ours, the sweep's waiting thread, its solving thread and two more.
    assert max(seen) >= before + 4
    assert settled_threads() == before
    [three] = result
    assert one.dtype == three.dtype
    for name in one.dtype.names:
        if name != "wall_s":
            assert np.array_equal(one[name], three[name], equal_nan=one[name].dtype.kind == "f"), name


def test_ctrl_c_ends_the_cases_under_way_and_leaves_no_thread():
    # Eight cases of half a minute or more each on four threads,
    # interrupted a second in: the four under way end after their pass of
    # the gas and no other starts; KeyboardInterrupt once they have, no
    # thread of the sweep left, and the next sweep as good as new.  A
    # watchdog armed at the interrupt kills a child whose cases run on to
    # their end; another one that hangs, so that every read below ends.
    script = textwrap.dedent("""
        import os, sys, threading, time
        sys.path.insert(0, sys.argv[1])
        from morvel import reactor
        case = reactor.default_case()
        case["solver"].update(cells=100000, bed_rtol=1e-10, time_rtol=1e-9)
        print("ready", flush=True)
        try:
            reactor.sweep(case, vary={"inlet.T": "860:960:8"}, jobs=4)
            print("finished", flush=True)
        except KeyboardInterrupt:
            # A thread joined may take a moment to leave the process.
            for _ in range(100):
                if len(os.listdir("/proc/self/task")) == 1:
                    break
                time.sleep(0.05)
            print(f"interrupted, threads {threading.active_count()}, "
                  f"native {len(os.listdir('/proc/self/task'))}", flush=True)
        r = reactor.sweep(vary={"bed.mass": [1, 2]}, at=0.001)
        print("then", list(r["status"]))
    """)
    p = subprocess.Popen([sys.executable, "-c", script, str(ROOT / "python")],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    watchdog = threading.Timer(120, p.kill)
    watchdog.start()
    late = threading.Timer(15, p.kill)
    try:
        assert p.stdout.readline() == "ready\n"
        time.sleep(1.0)
        p.send_signal(signal.SIGINT)
        late.start()
        first = p.stdout.readline()
        late.cancel()
        out, err = p.communicate(timeout=120)
    finally:
        watchdog.cancel()
        late.cancel()
        p.kill()
    assert p.returncode == 0, f"killed by a watchdog: the cases went on\n{err}"
    assert first == "interrupted, threads 1, native 1\n", \
        first + out + err
    assert out == "then ['ok', 'ok']\n"
