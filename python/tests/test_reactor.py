"""morvel.reactor against morvel-host reactor: the same case gives the same
CSV values bit for bit and the same messages."""

import csv
import functools
import math
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time
import tomllib
from concurrent.futures import ThreadPoolExecutor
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


def host(*args, library=None):
    cmd = [host_path(), *args, "--library", str(library or morvel.find_library())]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=600)


def read_csv(path):
    """(header, values): an empty field is NaN, as the reactor's C interface
    gives an undefined figure."""
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    return rows[0], np.array([[float(v) if v else math.nan for v in r] for r in rows[1:]])


def same_bits(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


def table(structured):
    return np.column_stack([structured[n] for n in structured.dtype.names]) if len(structured) else np.empty((0, len(structured.dtype.names)))


def edited(**sections):
    case = reactor.default_case()
    for section, values in sections.items():
        case[section].update(values)
    return case


CASES = [
    # id, the case's changes, keyword options, the host's options
    ("default", {}, {}, []),
    ("isothermal, no pressure drop, options", {"bed": {"energy": "isothermal", "pressure_drop": False}},
     {"cells": 13, "bed_rtol": 1e-8, "solver": "explicit"}, ["--cells", "13", "--bed-rtol", "1e-08", "--solver", "explicit"]),
    # No butene fed: conversion, yield and selectivity undefined (empty in the CSV).
    ("no butene", {"feed": {"butene": 0.0}, "run": {"times": [0.0, 0.01, 0.1]}}, {}, []),
    ("empty bed", {"bed": {"mass": 0.0}, "run": {"times": [0.0, 1.0]}}, {"time_atol": 1e-9}, ["--time-atol", "1e-09"]),
    ("a cycle", {"cycle": {"regeneration": 0.25}}, {}, []),
]


@pytest.mark.parametrize("changes, options, host_options", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_run_equals_the_hosts_csv_bit_for_bit(tmp_path, changes, options, host_options):
    case = edited(**changes)
    r = reactor.run(case, **options)
    assert r.complete and r.stopped is None
    (tmp_path / "case.toml").write_text(reactor.case_toml(case))
    h = host("reactor", "--case", str(tmp_path / "case.toml"), "--csv", str(tmp_path), *host_options)
    assert h.returncode == 0, h.stderr
    for got, name in [(r.outlet, "outlet.csv"), (r.profiles, "profiles.csv")]:
        header, want = read_csv(tmp_path / name)
        assert list(got.dtype.names) == header
        assert same_bits(table(got), want), name
    assert list(r.outlet.dtype.names) == list(reactor.outlet_columns())
    # The export calls the host reports for the same run.
    assert f"export calls {r.calls}," in h.stdout
    assert r.case["solver"]["cells"] == options.get("cells", 40)
    if "butene" in changes.get("feed", {}):
        assert np.isnan(r.outlet["conversion"]).all()


@pytest.mark.parametrize("regeneration, times, outcome", [
    (0.25, None, "found"), (0.05, None, "found"), (4.0, None, "still rising"),
    (0.25, [0.0], "no time on stream"), (None, None, None), (None, [0.0], None)])
def test_the_best_time_on_stream_is_the_hosts(tmp_path, regeneration, times, outcome):
    case = edited(cycle={} if regeneration is None else {"regeneration": regeneration},
                  run={} if times is None else {"times": times})
    r = reactor.run(case)
    if outcome is None:  # no cycle: nothing sought
        assert r.best is None and np.isnan(r.outlet["production_kmol_per_h"]).all()
        return
    if outcome == "no time on stream":
        assert r.best.outcome == outcome and all(math.isnan(v) for v in r.best[1:])
        return
    assert r.best.outcome == outcome
    (tmp_path / "case.toml").write_text(reactor.case_toml(case))
    h = host("reactor", "--case", str(tmp_path / "case.toml"))
    assert h.returncode == 0, h.stderr
    if outcome == "found":
        # The host's line shows six digits of the same figures.
        shown = [f"{v:.6g}" for v in (r.best.t_h, r.best.production, r.best.yield_,
                                      r.best.selectivity, r.best.coke_kg)]
        assert (f"best time on stream: {shown[0]} h (regeneration {regeneration:g} h): "
                f"butadiene {shown[1]} kmol/h over the cycle, cumulative yield {shown[2]}, "
                f"selectivity {shown[3]}, coke to burn off {shown[4]} kg C") in h.stdout
        assert r.best.production >= np.nanmax(r.outlet["production_kmol_per_h"])
    else:
        assert all(math.isnan(v) for v in r.best[1:])
        assert "no best time on stream within the run" in h.stdout


END_LINE = re.compile(r"^the cycle ends at (\S+) h, at (.+): butadiene (\S+) kmol/h over the cycle, "
                      r"cumulative yield (\S+), selectivity (\S+), coke to burn off (\S+) kg C, "
                      r"the bed at most (\S+) K$", re.M)


@pytest.mark.parametrize("cycle, why", [
    ({"regeneration": 0.25}, "its best time on stream"),
    ({"regeneration": 0.25, "coke_limit": 0.01},
     "the coke's peak reaching its limit of 0.01 kmol C/kg cat"),
    ({"regeneration": 0.25, "on_stream": 0.1}, "its fixed time on stream"),
    # No best time within the run, the limit never reached.
    ({"regeneration": 4.0, "coke_limit": 1.0}, "nowhere within the run"),
    ({}, None)])
def test_the_cycles_end_is_the_hosts_and_the_sweep_rows(tmp_path, cycle, why):
    case = edited(cycle=cycle)
    r = reactor.run(case)
    if why is None:
        assert r.end is None
        return
    assert r.end.why == why and r.end.t is r.end.t_end_h
    (tmp_path / "case.toml").write_text(reactor.case_toml(case))
    h = host("reactor", "--case", str(tmp_path / "case.toml"))
    assert h.returncode == 0, h.stderr
    # The same case as a case study's one row: its end's figures bit for bit.
    rows = reactor.sweep(case, vary={"inlet.T": [case["inlet"]["T"]]})
    figures = r.end._fields[1:]
    assert same_bits([rows[name][0] for name in figures], r.end[1:])
    if why == "nowhere within the run":
        assert all(math.isnan(v) for v in r.end[1:])
        assert f"the cycle ends {why}: no best time on stream" in h.stdout
        return
    printed = END_LINE.findall(h.stdout)
    assert len(printed) == 1, h.stdout
    t, host_why, *shown = printed[0]
    # The host's line shows six digits of the same figures.
    assert host_why == r.end.why
    e = r.end
    assert [t, *shown] == [f"{v:.6g}" for v in (
        e.t, e.cycle_production_kmol_per_h, e.end_yield_cumulative, e.end_selectivity_cumulative,
        e.end_coke_kg_C, e.T_bed_max_cycle_K)]
    if "on_stream" in cycle:
        assert r.end.t == cycle["on_stream"]
    elif "coke_limit" not in cycle:
        assert r.end.t == r.best.t_h and r.end.cycle_production_kmol_per_h == r.best.production


def test_a_case_file_and_the_default_case(tmp_path):
    # The default case is the host's: its --print-case read back.
    printed = host("reactor", "--print-case")
    assert printed.returncode == 0
    assert tomllib.loads(printed.stdout) == reactor.default_case()
    # A path to a case file runs what the dict runs, as does no case.
    case = edited(inlet={"T": 880.0}, run={"times": [0.0, 0.05]})
    path = tmp_path / "mine.toml"
    path.write_text(reactor.case_toml(case))
    assert tomllib.loads(reactor.case_toml(case)) == case
    by_path, by_dict = reactor.run(path), reactor.run(case)
    assert same_bits(table(by_path.outlet), table(by_dict.outlet))
    assert same_bits(table(by_path.profiles), table(by_dict.profiles))
    assert same_bits(table(reactor.run().outlet), table(reactor.run(reactor.default_case()).outlet))


# The inlet as one temperature, a course over time on stream ([t h, K]
# points) and a held conversion.
INLETS = [
    ("constant", 880.0),
    ("course", [[0.0, 402.0], [0.05325, 434.0], [0.1775, 607.0], [0.284, 978.0], [0.355, 980.0]]),
    ("held", {"start": 400.0, "hold": "conversion", "max": 980.0}),
]


@pytest.mark.parametrize("T", [t for _, t in INLETS], ids=[name for name, _ in INLETS])
def test_the_case_a_run_gives_back_is_the_hosts_and_reruns_it(tmp_path, T):
    # A run's case is what the host writes of the case, and run again it
    # gives the same outlet to the bit: the inlet's course and hold included.
    case = edited(inlet={"T": T}, run={"times": [0.0, 0.01, 0.1, 0.3]})
    first = reactor.run(case)
    path = tmp_path / "case.toml"
    path.write_text(reactor.case_toml(case))
    printed = host("reactor", "--case", str(path), "--print-case")
    assert printed.returncode == 0, printed.stderr
    assert first.case == tomllib.loads(printed.stdout)
    assert first.case["inlet"]["T"] == T
    again = reactor.run(first.case)
    assert same_bits(table(again.outlet), table(first.outlet))


# --- refusals: the host's words, the key named as the host names it

BAD_CASES = [
    # the case's changes, the message
    ({"bed": {"colour": "red"}}, "bed.colour: unknown key"),
    ({"bed": {"mass": "heavy"}}, "bed.mass: must be a number"),
    ({"solver": {"cells": 40.5}}, "solver.cells: must be a whole number"),
    ({"bed": {"mass": -1.0}}, "bed.mass = -1.0: the catalyst mass must be zero or above"),
    ({"inlet": {"T": 2000}}, "inlet.T = 2000.0: must lie between 273.15 and 1500.0 K, the range of the heat-capacity correlations"),
    ({"bed": {"energy": "warm"}}, 'bed.energy = "warm": must be "adiabatic" or "isothermal"'),
    ({"run": {"times": [0.0, 1.0, 0.5]}}, "run.times[2] = 0.5: the times must increase, and it follows 1.0"),
    ({"run": {"times": [0.0, "later"]}}, "run.times[1]: must be a number"),
    ({"feed": {"butadiene": 0.0, "butene": 0.0, "hydrogen": 0.0, "nitrogen": 0.0}},
     "feed = 0.0: the flows must sum to a positive flow"),
    ({"solver": {"bed_rtol": math.nan}}, "solver.bed_rtol = nan: must lie between 1e-13 and 0.001"),
]


@pytest.mark.parametrize("changes, message", BAD_CASES, ids=[m.split(":")[0] for _, m in BAD_CASES])
def test_a_refused_case_says_what_the_host_says(tmp_path, changes, message):
    case = edited(**changes)
    with pytest.raises(ValueError) as e:
        reactor.run(case)
    assert str(e.value) == message
    # From a file, the file named first; the host's message to the letter.
    path = tmp_path / "bad.toml"
    path.write_text(reactor.case_toml(case))
    with pytest.raises(ValueError) as e:
        reactor.run(path)
    assert str(e.value) == f"{path}: {message}"
    h = host("reactor", "--case", str(path))
    assert h.returncode == 2
    assert h.stderr == f"morvel-host: {e.value}\n"


@pytest.mark.parametrize(
    "case, message",
    [
        ({"feed": None}, "feed: NoneType None: a case holds numbers"),
        ({"bed": {"mass": object()}}, "bed.mass: object <object"),
        ({"run": {"times": [0.0, None]}}, r"run.times\[1\]: NoneType"),
        ({1: {}}, "1: a key must be a string"),
        ([1, 2], "the case must be a dict of sections, got list"),
        ({"feed": reactor.default_case()["feed"]}, r"\[inlet\]: the section is missing"),
        ({"feed": 3}, "feed: must be a section"),
        ({"extra": 1.0, **reactor.default_case()}, "extra: unknown key"),
    ],
)
def test_what_toml_cannot_hold_is_refused_by_key(case, message):
    with pytest.raises(ValueError, match=message):
        reactor.run(case)


@pytest.mark.parametrize(
    "options, host_options, message",
    [
        ({"bed_rtol": 1e-20}, ["--bed-rtol", "1e-20"], "bed_rtol=1e-20: must lie between 1e-13 and 0.001"),
        ({"cells": 0}, ["--cells", "0"], "cells=0: must lie between 1 and 100000"),
        ({"cells": 10**30}, None, "cells=1000000000000000000: must lie between 1 and 100000"),
        ({"time_atol": math.inf}, None, "time_atol=inf: must lie between 1e-30 and 1e-06 kmol C/kg cat"),
        ({"cells": 40.5}, None, "cells=40.5: must be a whole number"),
        ({"cells": 1e300}, None, "cells=1e+300: must lie between 1 and 100000"),
        ({"cells": np.array(0)}, None, "cells=0: must lie between 1 and 100000"),
        ({"cells": math.nan}, None, "cells=nan: must be a whole number"),
        ({"bed_rtol": math.nan}, None, "bed_rtol=nan: must lie between 1e-13 and 0.001"),
        ({"solver": "ex\0plicit"}, None,
         "solver='ex\\x00plicit': the solvers are auto and explicit"),
        ({"bed_atol": "small"}, None, "bed_atol='small': must be a number"),
        ({"cells": True}, None, "cells=True: must be a number"),
        ({"solver": "cvode"}, None, "solver='cvode': the solvers are auto and explicit"),
        ({"solver": 1}, None, "solver=1: the solvers are auto and explicit"),
    ],
)
def test_a_refused_option_is_named_as_given(options, host_options, message):
    with pytest.raises(ValueError) as e:
        reactor.run(**options)
    assert str(e.value) == message
    if host_options:
        h = host("reactor", *host_options)
        assert h.returncode == 2
        option, _, fault = message.partition(": ")
        assert h.stderr == f"morvel-host: {host_options[0]} {host_options[1]}: {fault}\n"


@pytest.mark.parametrize("options, changes", [
    ({"cells": 40.0}, {}),
    ({"cells": np.array(40)}, {}),
    ({"cells": np.int64(40), "bed_rtol": np.array(1e-6)}, {}),
    ({}, {"bed": {"mass": np.array(2.0)}, "inlet": {"T": np.float32(900.0)}}),
])
def test_whole_numbers_and_numpy_scalars_are_taken_as_given(options, changes):
    # The default case each time: 40.0 cells are 40, a 0-d array its value.
    r = reactor.run(edited(**changes), **options)
    assert r.case["solver"]["cells"] == 40 and r.case["bed"]["mass"] == 2.0
    assert same_bits(table(r.outlet), table(default_run().outlet))


_default_run = []


def default_run():
    if not _default_run:
        _default_run.append(reactor.run())
    return _default_run[0]


# What only a Python caller can hand over: each named by its key, never by
# a line of the text the package writes for the C interface.
PYTHON_REFUSALS = [
    ({"bed": {"energy": "\ud800"}}, r"bed.energy: '\ud800' is not Unicode text"),
    ({"bed": {"m\ud800": 1.0}}, r"bed.'m\ud800': 'm\ud800' is not Unicode text"),
    ({"solver": {"cells": 10**30}},
     "solver.cells = 1000000000000000000000000000000: beyond the whole numbers a case holds"),
    ({"bed": {"mass": np.uint64(2**64 - 1)}}, "bed.mass = 18446744073709551615: beyond"),
    ({"bed": {"mass": functools.reduce(lambda x, _: [x], range(100), 1.0)}},
     "[0][0]: lists nested more than 64 deep"),
    # A NUL inside a string: shown as TOML writes it, the message whole.
    ({"bed": {"energy": "a\0b"}}, r'bed.energy = "a\u0000b": must be "adiabatic" or "isothermal"'),
    ({"bed": {"ma\0ss": 1.0}}, r"bed.ma\u0000ss: unknown key"),
    # NaN is no value: where the case may go without one, leaving the key
    # out says so, and a NaN is refused as an infinity is.
    ({"cycle": {"regeneration": math.nan}}, "cycle.regeneration = nan: not a number; leave "
     "the key out for none"),
    ({"cycle": {"regeneration": np.array(np.nan)}}, "cycle.regeneration = nan: not a number"),
    ({"cycle": {"regeneration": math.inf}}, "cycle.regeneration = inf: must be a positive"),
    ({"bed": {"mass": math.nan}}, "bed.mass = nan: the catalyst mass must be zero or above"),
]


@pytest.mark.parametrize("changes, message", PYTHON_REFUSALS,
                         ids=[m.split(":")[0] for _, m in PYTHON_REFUSALS])
def test_what_only_python_hands_over_is_named_by_its_key(changes, message):
    with pytest.raises(ValueError) as e:
        reactor.run(edited(**changes))
    assert message in str(e.value)
    assert "(line" not in str(e.value)


def test_profiles_too_large_say_what_python_can_do():
    case = edited(solver={"cells": 2000}, run={"times": [i * 1e-4 for i in range(20001)]})
    with pytest.raises(ValueError) as e:
        reactor.run(case)
    assert str(e.value) == (
        "the profiles along the bed of 2000 cells at 20001 output times would take 2.56 GB "
        "of memory, more than the 2.0 GB a run keeps: fewer cells or output times, or a case "
        "study of the case (a sweep), whose rows keep no profile")


@pytest.mark.parametrize("name", ["dev_zero", "directory", "missing", "too_large"])
def test_a_case_file_is_read_as_the_host_reads_it(tmp_path, name):
    path = {"dev_zero": Path("/dev/zero"), "directory": tmp_path,
            "missing": tmp_path / "none.toml", "too_large": tmp_path / "big.toml"}[name]
    if name == "dev_zero" and not path.exists():
        pytest.skip("no /dev/zero")
    if name == "too_large":  # a good case with a comment: 1 MiB and a byte
        text = reactor.case_toml(reactor.default_case())
        path.write_text(text + "#" * (2**20 - len(text)) + "\n")
    with pytest.raises(OSError) as e:
        reactor.run(path)
    with pytest.raises(OSError) as s:
        reactor.sweep(path, vary={"inlet.T": [850]})
    assert str(s.value) == str(e.value)
    h = host("reactor", "--case", str(path))
    assert h.returncode == 2
    assert h.stderr == f"morvel-host: --case {e.value}\n"


def test_an_unknown_option_is_a_type_error():
    with pytest.raises(TypeError, match="unexpected keyword argument 'cell'.*bed_atol, bed_rtol, cells"):
        reactor.run(cell=40)
    assert reactor.options() == ("cells", "bed_rtol", "bed_atol", "time_rtol", "time_atol", "solver")


def test_a_library_that_does_not_load_is_an_oserror(tmp_path):
    missing = tmp_path / "libnone.so"
    with pytest.raises(OSError, match=f"cannot load library '{missing}'"):
        reactor.run(library=missing)


# --- failures: the host's message; the rows computed before it kept


def test_a_run_failing_at_once_raises_the_hosts_message(tmp_path):
    case = edited(inlet={"T": 1450.0})
    with pytest.raises(reactor.ReactorError) as e:
        reactor.run(case)
    assert str(e.value).startswith("the bed temperature leaves 273.15 to 1500 K")
    path = tmp_path / "hot.toml"
    path.write_text(reactor.case_toml(case))
    h = host("reactor", "--case", str(path))
    assert h.returncode == 1
    assert h.stderr == f"morvel-host: {e.value}\n"


def test_a_later_failure_returns_the_rows_computed():
    fault = os.environ.get("MORVEL_COKE_FAULT_LIBRARY")
    if not fault:
        pytest.skip("MORVEL_COKE_FAULT_LIBRARY not set")
    # Its kinetics turn NaN past a coke content reached after 0.001 h.
    with pytest.warns(reactor.ReactorWarning) as w:
        r = reactor.run(library=fault)
    assert not r.complete
    assert r.outlet["t_h"].tolist() == [0, 0.0001, 0.0003, 0.001]
    assert set(r.profiles["t_h"]) == set(r.outlet["t_h"])
    assert r.stopped.endswith("; the 4 of 10 output times up to t = 0.001 h are complete, "
                              "the later ones are missing")
    assert str(w[0].message) == r.stopped
    # The host's message is the same up to the files it wrote.
    h = host("reactor", library=fault)
    assert h.returncode == 1
    assert h.stderr == f"morvel-host: {r.stopped}\n"
    ok = reactor.run()
    assert same_bits(table(r.outlet), table(ok.outlet)[:4])


# --- threads and Ctrl-C


def test_threads_running_cases_get_what_one_thread_gets():
    cases = [edited(inlet={"T": 860.0 + 10 * i}, run={"times": [0.0, 0.01, 0.1]}) for i in range(6)]
    serial = [reactor.run(c) for c in cases]
    with ThreadPoolExecutor(6) as pool:
        parallel = list(pool.map(reactor.run, cases))
    for a, b in zip(serial, parallel):
        assert same_bits(table(a.outlet), table(b.outlet))
        assert same_bits(table(a.profiles), table(b.profiles))


def test_ctrl_c_stops_within_a_pass_and_leaves_no_thread():
    # A run of two minutes, interrupted after a second: KeyboardInterrupt
    # after the pass of the gas under way (the minute's wait below is only a
    # hang guard), the solve's thread gone, and the next run as good as new.
    script = textwrap.dedent("""
        import sys, threading
        sys.path.insert(0, sys.argv[1])
        from morvel import reactor
        print("ready", flush=True)
        try:
            reactor.run(cells=100000, bed_rtol=1e-10, time_rtol=1e-10)
            print("finished", flush=True)
        except KeyboardInterrupt:
            print(f"interrupted, threads {threading.active_count()}", flush=True)
        r = reactor.run()
        print("then", r.complete, len(r.outlet))
    """)
    p = subprocess.Popen([sys.executable, "-c", script, str(ROOT / "python")],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # Every read below ends within the minute: a hang kills the child,
    # whose pipes then give end of file.
    watchdog = threading.Timer(60, p.kill)
    watchdog.start()
    try:
        assert p.stdout.readline() == "ready\n"
        time.sleep(1.0)
        p.send_signal(signal.SIGINT)
        first = p.stdout.readline()
        out, err = p.communicate(timeout=60)
    finally:
        watchdog.cancel()
        p.kill()
    assert p.returncode == 0, f"killed by the watchdog: the run went on\n{err}"
    assert first == "interrupted, threads 1\n", first + out + err
    assert out == "then True 10\n"
