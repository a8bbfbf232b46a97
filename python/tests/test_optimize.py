"""morvel.reactor.optimize and sensitivity against morvel-host optimize and
sensitivity: the same inputs give the host's printed numbers and its
optimize.csv rows bit for bit, the same refusals naming the same value,
threads at once with the interpreter free, and Ctrl-C leaving no thread.
A build without an optimiser says so."""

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
import tomllib
import warnings
from pathlib import Path

import numpy as np
import pytest

import morvel
from morvel import reactor

ROOT = Path(__file__).resolve().parents[2]

needs_optimizer = pytest.mark.skipif(not reactor.optimizer_available(),
                                     reason="this build has no optimiser")


def host_path():
    host = os.environ.get("MORVEL_HOST", str(ROOT / "build" / "default" / "morvel-host"))
    if not host or not Path(host).is_file():
        pytest.skip(f"no morvel-host at {host!r}")
    return host


def host(*args, check=True):
    r = subprocess.run([host_path(), *args, "--library", str(morvel.find_library())],
                       capture_output=True, text=True, timeout=600)
    if check:
        assert r.returncode == 0, r.stderr
    return r


def cycle_case():
    case = reactor.default_case()
    case["cycle"]["regeneration"] = 0.3
    return case


# --- the host's numbers

LIMITED = dict(free={"inlet.T": (650, 980), "bed.mass": (1, 4)},
               maximize="best_production_kmol_per_h", subject_to="coke_kg_C<=0.5", starts=8,
               jobs=4)
LIMITED_ARGS = ["--set", "cycle.regeneration=0.3", "--free", "inlet.T=650:980",
                "--free", "bed.mass=1:4", "--maximize", "best_production_kmol_per_h",
                "--subject-to", "coke_kg_C<=0.5", "--starts", "8", "-j", "4"]


def g(v, digits):
    """A number as the host prints it: %g to digits."""
    return "0" if v == 0 else f"{v:.{digits}g}"


def shows(text, value):
    """Whether a number the host printed is value to the digits printed:
    within half a unit of its last digit."""
    mantissa, _, exponent = text.lower().partition("e")
    places = len(mantissa.partition(".")[2])
    unit = 10.0 ** (int(exponent or 0) - places)
    return abs(float(text) - value) <= 0.5 * unit * (1 + 1e-9)


@needs_optimizer
def test_the_optimum_and_every_case_are_the_hosts(tmp_path):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        o = reactor.optimize(cycle_case(), **LIMITED)
    r = host("optimize", *LIMITED_ARGS, "--csv", str(tmp_path))
    out = r.stdout
    # The optimum's lines: each free field, the objective and the limit.
    assert o.found and o.start == int(re.search(r"optimum \(start (\d+) of 8\)", out)[1])
    def printed(name, text):
        return re.search(rf"^  {re.escape(name)} +(\S+)(?: \S+)?  {re.escape(text)}$", out, re.M)[1]
    assert shows(printed("inlet.T", "at its lower bound (active)"), o.x["inlet.T"])
    assert shows(printed("bed.mass", "inside its box"), o.x["bed.mass"])
    assert shows(printed("best_production_kmol_per_h", "the objective"), o.objective)
    [limit] = o.limits
    assert (limit.figure, limit.at_most, limit.limit, limit.active) == ("coke_kg_C", True, 0.5, True)
    assert shows(printed("coke_kg_C", "limit <= 0.5: active"), limit.value)
    assert o.bounds == {"inlet.T": "lower", "bed.mass": None}
    assert o.active == ("inlet.T", "coke_kg_C<=0.5")
    assert o.figures["coke_kg_C"] == limit.value
    assert o.figures["best_production_kmol_per_h"] == o.objective
    assert f"ftol {g(o.ftol, 3)} (the runs' error estimate at the box's centre)" in out
    # Each start: where it began and ended, its objective, evaluations, runs.
    for s in o.starts:
        m = re.search(rf"^ +{s['start']}  from (\S+) (\S+)  to (\S+) (\S+)  (\S+)  "
                      rf"{s['evaluations']} evaluations, {s['runs']} runs, {s['ended']}$", out, re.M)
        assert m, s
        assert all(shows(text, s[name]) for text, name in zip(m.groups(), [
            "from inlet.T", "from bed.mass", "to inlet.T", "to bed.mass", "objective"])), m[0]
    # The sensitivities at the optimum: the host's table, each number to
    # its printed digits.
    s = o.sensitivities
    assert (s.at, s.refused, s.error, s.failed) == ("optimum", [], "", 0)
    assert list(s.figures) == ["best_production_kmol_per_h", "coke_kg_C"]
    assert s.x == o.x
    head = out.index("\nsensitivities at the optimum:\n")
    table = [line.split() for line in out[head + 1:].split("\n\n")[0].splitlines()[2:]]
    assert len(s.table) == len(table) == 4
    for row, cells in zip(s.table, table):
        d = s[row["figure"], row["field"]]
        assert cells[:3] == [row["figure"], row["field"], row["unit"] or "1"]
        assert cells[4] == g(d.error, 2) and cells[6] == g(d.normalised_error, 2), cells
        assert shows(cells[3], d.value) and shows(cells[5], d.normalised), cells
    # Every case the search ran: the host's rows, the sensitivities' too.
    with open(tmp_path / "optimize.csv", newline="") as f:
        rows = list(csv.reader(f))
    header, rows = rows[0], rows[1:]
    assert list(o.history.dtype.names) == header
    assert len(o.history) == len(rows) == o.runs
    assert sum(r[-1].startswith("sensitivity") for r in rows) == s.runs == 2 * 9
    # Both in the search's order, numbered alike, with start and iteration
    # 0 outside a start (the error estimate's and the check's cases).
    assert [(int(r[0]), r[-3], r[-2], r[-1]) for r in rows] == [
        (int(m["case"]), str(m["start"]), str(m["iteration"]), m["point"]) for m in o.history]
    # Row by row alike (a sensitivity's four points share a part: the
    # number, the search's order shown equal above, tells them apart).
    theirs = {int(r[0]): r for r in rows}
    for mine in o.history:
        row = theirs[int(mine["case"])]
        for name, text in zip(header, row):
            if name in ("case", "wall_s", "start", "iteration", "point"):
                continue
            value = mine[name]
            if name in ("status", "best_time"):
                assert value == text
            elif name == "calls":
                assert value == int(text)
            else:
                assert (math.isnan(value) and text == "") or value == float(text), (name, text)
    assert sorted(o.history["case"]) == list(range(1, len(rows) + 1))
    assert o.history.to_pandas().shape == (len(rows), len(header))
    # The case at the optimum: the host's optimum.toml, read back.
    with open(tmp_path / "optimum.toml", "rb") as f:
        assert o.case == tomllib.load(f)
    assert (o.case["inlet"]["T"], o.case["bed"]["mass"]) == (o.x["inlet.T"], o.x["bed.mass"])
    assert o.case["cycle"] == {"regeneration": 0.3}


def test_the_sensitivities_are_the_hosts():
    of, fields = ["yield", "T_out_K", "best_production_kmol_per_h"], \
        ["inlet.T", "bed.mass", "feed.nitrogen"]
    s = reactor.sensitivity(cycle_case(), of=of, fields=fields, jobs=4)
    out = host("sensitivity", "--set", "cycle.regeneration=0.3", "--of", ",".join(of),
               "--fields", ",".join(fields), "-j", "4").stdout
    lines = out.splitlines()
    assert lines[0] == "sensitivities at " + ", ".join(
        f"{f} = {g(s.x[f], 10)} {s.units[f]} (h {g(s.steps[f], 3)})" for f in fields)
    assert lines[1] == ", ".join(f"{name} = {g(s.figures[name], 10)}" for name in of)
    table = [line.split() for line in lines[3:3 + 1 + len(of) * len(fields)]]
    assert table[0][:3] == ["figure", "field", "per"]
    assert len(s.table) == len(table) - 1
    for row, cells in zip(s.table, table[1:]):
        d = s[row["figure"], row["field"]]
        assert cells[:3] == [row["figure"], row["field"], row["unit"]]
        assert cells[4] == g(d.error, 2) and cells[6] == g(d.normalised_error, 2), cells
        assert shows(cells[3], d.value) and shows(cells[5], d.normalised), cells
    # The base case and four a field, at the case's tolerances and at a tenth.
    assert f"\n{s.runs} runs on 4 threads" in out and s.runs == 2 * 13 and s.failed == 0
    assert s.table.to_pandas()["derivative"].tolist() == list(s.table["derivative"])


# --- refusals: the value at fault named, as the host names it

@needs_optimizer
def test_the_default_starts_and_an_inactive_limit_are_the_hosts():
    # No starts given: the host's number, whatever the threads of each.
    o = reactor.optimize(free={"inlet.T": (650, 980)}, maximize="yield",
                         subject_to="T_out_K<=2000", jobs=2)
    r = host("optimize", "--free", "inlet.T=650:980", "--maximize", "yield",
             "--subject-to", "T_out_K<=2000", "-j", "3")
    assert len(o.starts) == int(re.search(r" from (\d+) starts ", r.stdout)[1])
    assert o.start == int(re.search(r"optimum \(start (\d+) of ", r.stdout)[1])
    # A limit the optimum keeps clear of is inactive in both.
    [limit] = o.limits
    assert o.found and not limit.active and "T_out_K<=2000" not in o.active
    assert re.search(r"^  T_out_K +\S+  limit <= 2000: inactive$", r.stdout, re.M), r.stdout


def host_message(message):
    """The host's words for a message of ours: its options with their
    dashes."""
    for ours, its in [("subject_to", "subject-to")]:
        message = message.replace(ours, its)
    message = re.sub(r"\((subject-to|free)\)", r"(--\1)", message)
    message = message.replace("with free)", "with --free)")
    return "--" + message


OPTIMIZE_REFUSED = [
    # optimize's arguments beside free={inlet.T: (650, 980)} and maximize=yield,
    # the host's, the message's start
    (dict(free={"inlet.T": (980, 650)}), ["--free", "inlet.T=980:650"],
     "free inlet.T=980:650: the box is empty: LOW (980) must lie below HIGH (650)"),
    (dict(free={"inlet.T": (200.5, 900)}), ["--free", "inlet.T=200.5:900"],
     "free inlet.T=200.5:900: the bound 200.5 is outside the field's range: inlet.T must lie"),
    (dict(free={"solver.cells": (10, 20)}), ["--free", "solver.cells=10:20"],
     "free solver.cells=10:20: solver.cells takes whole numbers only"),
    (dict(free={"inlet.temp": "1:2"}), ["--free", "inlet.temp=1:2"],
     "free inlet.temp=1:2: 'inlet.temp' is not a numeric case field"),
    (dict(free={"inlet.T": "hot:980"}), ["--free", "inlet.T=hot:980"],
     "free inlet.T=hot:980: 'hot': "),
    (dict(maximize="yeld"), ["--maximize", "yeld"],
     "maximize yeld: 'yeld' is not a figure of the row; the figures are "),
    (dict(minimize="calls", maximize=None), ["--minimize", "calls"],
     "minimize calls: 'calls' is not a figure of the row"),
    (dict(subject_to="coke<=1"), ["--subject-to", "coke<=1"],
     "subject_to coke<=1: 'coke' is not a figure of the row"),
    (dict(subject_to=["coke_kg_C<=1", "coke_kg_C<1"]),
     ["--subject-to", "coke_kg_C<=1", "--subject-to", "coke_kg_C<1"],
     "subject_to coke_kg_C<1: give a limit as FIGURE<=VALUE or FIGURE>=VALUE"),
    (dict(subject_to="coke_kg_C<=x"), ["--subject-to", "coke_kg_C<=x"],
     "subject_to coke_kg_C<=x: 'x': "),
    (dict(xtol={"bed.mass": 0.1}), ["--xtol", "bed.mass=0.1"],
     "xtol bed.mass=0.1: bed.mass is not a free field (give it a box with free)"),
    (dict(xtol={"inlet.T": 400}), ["--xtol", "inlet.T=400"],
     "xtol inlet.T=400: the tolerance is as wide as the box (inlet.T=650:980) or wider"),
    (dict(xtol={"inlet.T": -1}), ["--xtol", "inlet.T=-1"],
     "xtol inlet.T=-1: give a positive step in the field's unit"),
    (dict(ftol=0.0), ["--ftol", "0.0"], "ftol 0.0: give a positive tolerance in the objective's unit"),
    (dict(algorithm="LN_NOPE"), ["--algorithm", "LN_NOPE"],
     "algorithm LN_NOPE: not a local algorithm of NLopt; they are "),
    (dict(algorithm="LD_LBFGS", subject_to="coke_kg_C<=1"),
     ["--algorithm", "LD_LBFGS", "--subject-to", "coke_kg_C<=1"],
     "algorithm LD_LBFGS: takes no limits (subject_to); those that do are "),
    (dict(seed=-1), ["--seed", "-1"], "seed -1: must be a whole number from 0 to 18446744073709551615"),
    (dict(parallel="both"), ["--parallel", "both"], "parallel both: must be starts or points"),
    (dict(at=[1, -1]), ["--at", "1,-1"],
     "at 1,-1: '-1' is not a time on stream (a finite number of hours, zero or above)"),
    (dict(at=[1, 1.0]), ["--at", "1,1.0"], "at 1,1.0: 1.0 is given twice"),
    (dict(subject_to="t_end_h<=1"), ["--subject-to", "t_end_h<=1"],
     "subject_to t_end_h<=1: t_end_h is a figure of a regeneration cycle, and the case has none"),
    (dict(maximize="t_best_h"), ["--maximize", "t_best_h"],
     "maximize t_best_h: t_best_h is a figure of a regeneration cycle, and the case has none"),
    # What ends a cycle, free in a case without one: the case's own check.
    (dict(free={"cycle.coke_limit": (0.001, 0.1)}), ["--free", "cycle.coke_limit=0.001:0.1"],
     "free cycle.coke_limit=0.001:0.1: the bound 0.001: cycle.coke_limit ends a cycle, and the "
     "case has none: set cycle.regeneration"),
    # A field is an objective or a limit only where it is free.
    (dict(minimize="bed.mass", maximize=None), ["--minimize", "bed.mass"],
     "minimize bed.mass: bed.mass is not a free field (give it a box with free)"),
    (dict(subject_to="bed.mass<=3"), ["--subject-to", "bed.mass<=3"],
     "subject_to bed.mass<=3: bed.mass is not a free field (give it a box with free)"),
]


@needs_optimizer
@pytest.mark.parametrize("kwargs, host_args, message", OPTIMIZE_REFUSED,
                         ids=[m.split(":")[0] for _, _, m in OPTIMIZE_REFUSED])
def test_an_optimize_refusal_names_the_value_as_the_host_does(kwargs, host_args, message):
    given = dict(dict(free={"inlet.T": (650, 980)}, maximize="yield"), **kwargs)
    with pytest.raises(ValueError) as e:
        reactor.optimize(**given)
    assert str(e.value).startswith(message)
    base = [] if "free" in kwargs else ["--free", "inlet.T=650:980"]
    if "maximize" not in kwargs and "minimize" not in kwargs:
        base += ["--maximize", "yield"]
    r = host("optimize", *base, *host_args, check=False)
    assert r.returncode == 2
    assert r.stderr == f"morvel-host: {host_message(str(e.value))}\n"


SENSITIVITY_REFUSED = [
    (dict(of="yeld"), ["--of", "yeld"], "of yeld: 'yeld' is not a figure of the row"),
    (dict(of=["yield", "wall_s"]), ["--of", "yield,wall_s"],
     "of wall_s: 'wall_s' is not a figure of the row"),
    (dict(fields=["inlet.T", "solver.cells"]), ["--fields", "inlet.T,solver.cells"],
     "fields inlet.T,solver.cells: solver.cells takes whole numbers only: it has no derivative"),
    (dict(fields="inlet.temp"), ["--fields", "inlet.temp"],
     "fields inlet.temp: 'inlet.temp' is not a numeric case field"),
    (dict(fields=["inlet.T", "inlet.T"]), ["--fields", "inlet.T,inlet.T"],
     "fields inlet.T,inlet.T: inlet.T is named twice"),
    (dict(fields="cycle.regeneration"), ["--fields", "cycle.regeneration"],
     "fields cycle.regeneration: cycle.regeneration is not set in the case"),
    (dict(fields="solver.bed_atol"), ["--fields", "solver.bed_atol"],
     "fields solver.bed_atol: solver.bed_atol = 0: the step is a share of the value"),
    (dict(step=0.5), ["--step", "0.5"], "step 0.5: give a share of the value above 0 and below 0.5"),
    (dict(at="1,x"), ["--at", "1,x"], "at 1,x: 'x' is not a time on stream"),
]


@pytest.mark.parametrize("kwargs, host_args, message", SENSITIVITY_REFUSED,
                         ids=[m.split(":")[0] for _, _, m in SENSITIVITY_REFUSED])
def test_a_sensitivity_refusal_names_the_value_as_the_host_does(kwargs, host_args, message):
    given = dict(dict(of="yield", fields="inlet.T"), **kwargs)
    with pytest.raises(ValueError) as e:
        reactor.sensitivity(**given)
    assert str(e.value).startswith(message)
    base = [] if "of" in kwargs else ["--of", "yield"]
    base += [] if "fields" in kwargs else ["--fields", "inlet.T"]
    r = host("sensitivity", *base, *host_args, check=False)
    assert r.returncode == 2
    assert r.stderr == f"morvel-host: --{e.value}\n"


def test_what_only_python_can_get_wrong():
    free = {"inlet.T": (650, 980)}
    optimize_cases = [
        (dict(free={}), r"^free=\{\}: give at least one free field and its box"),
        (dict(free=["inlet.T"]), r"^free=\['inlet.T'\]: give at least one free field"),
        (dict(free={"inlet.T": 650}), r"^free inlet.T: int 650: give the box as \(LOW, HIGH\)$"),
        (dict(free={"inlet.T": (650, None)}), r"^free inlet.T: NoneType None is not a number$"),
        (dict(free={3: (1, 2)}), r"^free 3: a field is named by a string"),
        (dict(free=free), r"^give one objective: maximize=FIGURE or minimize=FIGURE$"),
        (dict(free=free, maximize="yield", minimize="yield"), r"\(both are given\)$"),
        (dict(free=free, maximize=3), r"^maximize=3: give a figure's name"),
        (dict(free=free, maximize="yield", subject_to=5), r"^subject_to=5: give a limit"),
        (dict(free=free, maximize="yield", xtol=[1]), r"^xtol=\[1\]: give \{field: step\}"),
        (dict(free=free, maximize="yield", starts=1.5), r"^starts=1.5: must be a whole number$"),
        (dict(free=free, maximize="yield", jobs=0), r"^jobs=0: must be a whole number from 1 to 4096$"),
        (dict(free=free, maximize="yield", at="1\0"), r"^at='1\\x00': holds a NUL character$"),
    ]
    if reactor.optimizer_available():
        optimize_cases += [
            (dict(free=free, maximize="yield", starts=0), r"^starts 0: must be a whole number from 1 to 1000$"),
            (dict(free=free, maximize="yield", algorithm="LD_SLSQP\0"),
             r"^algorithm='LD_SLSQP\\x00': holds a NUL character$"),
        ]
    for kwargs, message in optimize_cases:
        with pytest.raises(ValueError, match=message):
            reactor.optimize(**kwargs)
    for kwargs, message in [
        (dict(fields="inlet.T"), r"^of=None: give a name or a list of names$"),
        (dict(of=[], fields="inlet.T"), r"^of=\[\]: give at least one name$"),
        (dict(of="yield", fields=3), r"^fields=3: give a name or a list of names$"),
        (dict(of="yield", fields="inlet.T", step="x"), r"^step: str 'x' is not a number$"),
        (dict(of="yield", fields="inlet.T", jobs=True), r"^jobs=True: must be a whole number"),
    ]:
        with pytest.raises(ValueError, match=message):
            reactor.sensitivity(**kwargs)


def test_a_kink_is_the_hosts():
    """Where the coke limit stops ending the cycle, t_end_h has no derivative
    by it: NaN, and the host's two one-sided slopes in kinks."""
    case = cycle_case()
    case["cycle"]["coke_limit"] = 0.0135
    s = reactor.sensitivity(case, of=["t_end_h", "yield"], fields="cycle.coke_limit", jobs=4)
    out = host("sensitivity", "--set", "cycle.regeneration=0.3", "--set",
               "cycle.coke_limit=0.0135", "--of", "t_end_h,yield", "--fields",
               "cycle.coke_limit", "-j", "4").stdout
    said = re.search(r"its slope is (\S+) on the left and (\S+) on the right", out)
    assert list(s.kinks) == [("t_end_h", "cycle.coke_limit")]
    left, right = s.kinks["t_end_h", "cycle.coke_limit"]
    assert (said[1], said[2]) == (g(left, 6), g(right, 6))
    assert math.isnan(s["t_end_h", "cycle.coke_limit"].value)
    assert not math.isnan(s["yield", "cycle.coke_limit"].error)


def test_a_case_file_a_library_and_a_failed_base_case(tmp_path):
    path = tmp_path / "case.toml"
    path.write_text(reactor.case_toml(cycle_case()))
    s = reactor.sensitivity(path, of="yield", fields="inlet.T", at=0.01, jobs=2)
    assert s.runs == 2 * 5 and set(s.figures) == {"yield"}
    with pytest.raises(OSError, match=f"^{tmp_path / 'none.toml'}: "):
        reactor.sensitivity(tmp_path / "none.toml", of="yield", fields="inlet.T")
    with pytest.raises(OSError, match="cannot load library"):
        reactor.sensitivity(of="yield", fields="inlet.T", library=tmp_path / "none.so")
    # A base case that reaches the pressure floor: no derivative to make.
    case = reactor.default_case()
    case["inlet"]["P"] = 0.01
    with pytest.raises(reactor.ReactorError, match="^the case itself did not run to its end: "):
        reactor.sensitivity(case, of="yield", fields="inlet.T", jobs=2)


@needs_optimizer
@needs_optimizer
def test_a_free_field_as_the_objective_is_the_hosts(tmp_path):
    # The least catalyst that makes a production: the same answer and case
    # as the host's, the objective the point's own mass.
    o = reactor.optimize(cycle_case(), free={"bed.mass": (1, 4), "inlet.T": (650, 980)},
                         minimize="bed.mass", subject_to="cycle_production_kmol_per_h>=0.016",
                         jobs=4)
    host("optimize", "--set", "cycle.regeneration=0.3", "--free", "bed.mass=1:4", "--free",
         "inlet.T=650:980", "--minimize", "bed.mass", "--subject-to",
         "cycle_production_kmol_per_h>=0.016", "-j", "4", "--csv", str(tmp_path))
    assert o.optimum and o.objective == o.x["bed.mass"]
    assert o.ftol == o.xtol["bed.mass"] and not o.ftol_given and o.error_estimate == 0
    assert o.active == ("inlet.T", "cycle_production_kmol_per_h>=0.016")
    with open(tmp_path / "optimum.toml", "rb") as f:
        assert o.case == tomllib.load(f)


@needs_optimizer
def test_a_policy_searchs_case_holds_the_point_in_its_course(tmp_path):
    # A free point of the inlet's course: the optimum's case is the host's
    # optimum.toml, the course with the point found in it.
    case_file = ROOT / "tests" / "host" / "cases" / "policy.toml"
    o = reactor.optimize(case_file, free={"inlet.T@0.05": (400, 980)},
                         maximize="cycle_production_kmol_per_h", jobs=4)
    host("optimize", "--case", str(case_file), "--free", "inlet.T@0.05=400:980", "--maximize",
         "cycle_production_kmol_per_h", "-j", "4", "--csv", str(tmp_path))
    with open(tmp_path / "optimum.toml", "rb") as f:
        assert o.case == tomllib.load(f)
    with open(case_file, "rb") as f:
        course = tomllib.load(f)["inlet"]["T"]
    course[1][1] = o.x["inlet.T@0.05"]
    assert o.case["inlet"]["T"] == course and course[1][1] != 433.0


def test_limits_no_point_meets_say_how_near_one_came():
    with pytest.warns(reactor.ReactorWarning,
                      match="^no point of the box meets the limits: the least violation found is "
                            "T_out_K = "):
        o = reactor.optimize(free={"bed.mass": (1, 2)}, maximize="yield",
                             subject_to="T_out_K>=2000", at=0.001, starts=2, jobs=2)
    assert not o.found and math.isnan(o.objective) and o.figures is None and o.case is None
    assert o.least_violation["limit"] == "T_out_K>=2000" and 0 < o.least_violation["share"] < 1
    assert o.active == () and not o.starts["feasible"].any()
    assert len(o.history) == o.runs and set(o.history["point"]) >= {"centre", "estimate", "x"}


@pytest.mark.skipif(reactor.optimizer_available(), reason="this build has an optimiser")
def test_a_build_without_an_optimiser_says_where_one_is():
    with pytest.raises(reactor.NoOptimizerError, match="^this build has no optimiser: .*the "
                                                       "Linux build") as e:
        reactor.optimize(free={"inlet.T": (650, 980)}, maximize="yield")
    assert isinstance(e.value, NotImplementedError) and isinstance(e.value, reactor.ReactorError)


# --- threads and Ctrl-C


@needs_optimizer
@pytest.mark.skipif(not Path("/proc/self/task").is_dir(), reason="no /proc/self/task")
def test_a_search_runs_its_starts_at_once_with_the_interpreter_free():
    case = reactor.default_case()
    case["solver"]["cells"] = 400
    before = len(os.listdir("/proc/self/task"))
    seen, result = [], []
    worker = threading.Thread(target=lambda: result.append(reactor.optimize(
        case, free={"bed.mass": (1, 3)}, maximize="yield", at=0.01, starts=3, jobs=3)))
    worker.start()
    while worker.is_alive():  # this thread runs all along: the search holds no lock of ours
        seen.append(len(os.listdir("/proc/self/task")))
        time.sleep(0.005)
    worker.join()
    # Ours, the call's thread and the starts' threads beside it (on a loaded
    # machine a start may end before the last has begun: two at once at
    # the least), while this thread went on sampling.
    assert max(seen) >= before + 3 and len(seen) > 10
    [o] = result
    again = reactor.optimize(case, free={"bed.mass": (1, 3)}, maximize="yield", at=0.01,
                             starts=3, jobs=1)
    assert (o.objective, o.x) == (again.objective, again.x)


def test_ctrl_c_ends_a_search_and_a_difference_leaving_no_thread():
    # A search and a difference of cases of about half a second each,
    # each interrupted a second in: KeyboardInterrupt once the cases under
    # way have ended, no thread left, and the next call as good as new.
    # The watchdog kills a child that hangs, so that every read below ends.
    script = textwrap.dedent("""
        import os, sys, threading, time
        sys.path.insert(0, sys.argv[1])
        from morvel import reactor
        case = reactor.default_case()
        case["solver"]["cells"] = 3000
        calls = [lambda: reactor.sensitivity(case, of="yield", fields="inlet.T,bed.mass,feed.butene",
                                             jobs=2)]
        if reactor.optimizer_available():
            calls.insert(0, lambda: reactor.optimize(case, free={"inlet.T": (850, 950)},
                                                     maximize="yield", starts=2, jobs=2))
        for call in calls:
            print("ready", flush=True)
            try:
                call()
                print("finished", flush=True)
            except KeyboardInterrupt:
                for _ in range(100):
                    if len(os.listdir("/proc/self/task")) == 1:
                        break
                    time.sleep(0.05)
                print(f"interrupted, threads {threading.active_count()}, "
                      f"native {len(os.listdir('/proc/self/task'))}", flush=True)
        s = reactor.sensitivity(of="yield", fields="inlet.T", at=0.001)
        print("then", s.runs, s.failed)
    """)
    p = subprocess.Popen([sys.executable, "-c", script, str(ROOT / "python")],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    watchdog = threading.Timer(120, p.kill)
    watchdog.start()
    firsts = []
    try:
        for _ in range(2 if reactor.optimizer_available() else 1):
            assert p.stdout.readline() == "ready\n"
            time.sleep(1.0)
            p.send_signal(signal.SIGINT)
            firsts.append(p.stdout.readline())
        out, err = p.communicate(timeout=120)
    finally:
        watchdog.cancel()
        p.kill()
    assert p.returncode == 0, f"killed by the watchdog: a call went on\n{err}"
    assert set(firsts) == {"interrupted, threads 1, native 1\n"}, firsts + [out, err]
    assert out == "then 10 0\n"


def test_a_best_point_at_the_edge_of_undefined_cases_is_said_so():
    # The longest time of best production lies where it stops being
    # defined: the best point found, as the host says it, and a warning.
    case = cycle_case()
    with pytest.warns(reactor.ReactorWarning, match="with a better one an xtol away: not an "
                      r"optimum: its neighbour at feed.butadiene = 0\.44"):
        o = reactor.optimize(case, free={"feed.butadiene": (0, 3)}, maximize="t_best_h",
                             ftol=1e-6, starts=6, jobs=4)
    assert o.found and not o.optimum
    assert o.verdict == "the best point found, with a better one an xtol away: not an optimum"
    r = host("optimize", "--set", "cycle.regeneration=0.3", "--free", "feed.butadiene=0:3",
             "--maximize", "t_best_h", "--ftol", "1e-6", "--starts", "6", "-j", "4", check=False)
    assert r.returncode == 3
    assert f"\n{o.verdict} (start {o.start} of 6):" in r.stdout
    assert [s["ended"] for s in o.starts].count("FTOL_REACHED") == 5
