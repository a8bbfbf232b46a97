"""morvel-host optimize as a user meets it: the default case's optimum
against a fine grid of sweep's rows around it (two bounds active; a limit
on the bed's temperature and a bound active), shown to the digits its
tolerances support with every digit in its rows, the multi-start finding
the global one of two optima that a single start misses, the rows of every
case it ran, cases that stop during the search, a limit no point meets,
and the refusals."""

import math

import csv
import os
import re
import signal
import subprocess
import time
import tomllib
from pathlib import Path

import pytest

HOST = os.environ["MORVEL_HOST"]
FAULT_LIBRARY = os.environ["MORVEL_COKE_FAULT_LIBRARY"]
PNG = b"\x89PNG\r\n\x1a\n"
CYCLE = ["--set", "cycle.regeneration=0.3"]
BOX = ["--free", "inlet.T=650:980", "--free", "bed.mass=1:4"]
PRODUCTION = "cycle_production_kmol_per_h"
HOT = "T_bed_max_run_K"
XTOL = {"inlet.T": 0.33, "bed.mass": 0.003}  # a thousandth of each box
# Searches of hundreds of cases, each checked against a grid: the default
# build holds their figures; a sanitizer's build, some ten times slower,
# runs the others, which take every path of the search.
heavy = pytest.mark.skipif(bool(os.environ.get("MORVEL_SANITIZE")),
                           reason="hundreds of cases: the default build checks these figures")


def host(*args, **kw):
    return subprocess.run([HOST, *args], capture_output=True, text=True, **kw)


def table(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def optimum(out):
    """The printed optimum: field or figure -> (value, the rest of its line,
    the value as printed)."""
    block = out.split("optimum (")[1].split("\n\n")[0]
    found = {}
    for line in block.split("\n")[1:]:
        if line.startswith("  its "):  # why a best point is not an optimum
            continue
        m = re.match(r"^  (\S+) +([-+0-9.e]+)(?: \S+)?  (.*)$", line)
        assert m, line
        found[m.group(1)] = (float(m.group(2)), m.group(3), m.group(2))
    return found


def last_digit(text):
    """The unit of the last digit a number is shown to: 650.0 -> 0.1."""
    mantissa, _, exponent = text.lower().partition("e")
    decimals = len(mantissa.split(".")[1]) if "." in mantissa else 0
    return 10.0 ** (int(exponent or 0) - decimals)


def place(tolerance):
    """The decimal place of a tolerance's first digit: 0.33 -> 0.1."""
    return 10.0 ** math.floor(math.log10(tolerance))


def check_digits(out, best, rows):
    """Each free field shown through the place of its xtol's first digit,
    the objective through its ftol's; the optimum's row holds every digit."""
    ftol = float(re.search(r"; ftol ([0-9.e+-]+) ", out).group(1))
    for field, tol in XTOL.items():
        assert last_digit(best[field][2]) == pytest.approx(place(tol)), best[field]
    assert last_digit(best[PRODUCTION][2]) == pytest.approx(place(ftol)), best[PRODUCTION]
    mine = [x for x in rows if x["point"] == "x" and x[PRODUCTION] and
            all(abs(float(x[f]) - best[f][0]) <= last_digit(best[f][2]) / 2 for f in XTOL) and
            abs(float(x[PRODUCTION]) - best[PRODUCTION][0]) <= place(ftol) / 2]
    assert mine, "the optimum's own row"
    # More digits there than shown, read back to the double.
    assert len(mine[0][PRODUCTION].lstrip("0.")) > len(best[PRODUCTION][2].lstrip("0."))
    return mine


def grid(tmp_path, name, *vary):
    """sweep's rows over a grid of the default case with its cycle."""
    case = tmp_path / "cycle.toml"
    if not case.exists():
        case.write_text(host("reactor", "--print-case", *CYCLE).stdout)
    r = host("sweep", "--case", str(case), *[a for v in vary for a in ("--vary", v)],
             "--csv", str(tmp_path / name), "-j", "4")
    assert r.returncode == 0, r.stderr
    return table(tmp_path / name / "sweep.csv")


def grid_best(rows, limit=None):
    ok = [x for x in rows if limit is None or float(x[HOT]) <= limit]
    assert ok
    return max(ok, key=lambda row: float(row[PRODUCTION]))


def agrees(best, top):
    """The optimum within each field's xtol of the grid's best point and
    within 1e-6 kmol/h of its production, and no grid point better by more
    than the rounding of the optimum as shown."""
    for field, tol in XTOL.items():
        assert abs(float(top[field]) - best[field][0]) <= tol, field
    assert abs(float(top[PRODUCTION]) - best[PRODUCTION][0]) <= 1e-6
    assert float(top[PRODUCTION]) <= best[PRODUCTION][0] + last_digit(best[PRODUCTION][2]) / 2


def test_the_default_optimum_is_the_grids_at_two_active_bounds(tmp_path):
    r = host("optimize", *CYCLE, *BOX, "--maximize", PRODUCTION, "--csv", str(tmp_path / "o"),
             "-j", "4")
    assert r.returncode == 0, r.stderr
    best = optimum(r.stdout)
    assert best["inlet.T"][1] == "at its lower bound (active)"
    assert best["bed.mass"][1] == "at its upper bound (active)"
    # A fine grid around it, a tenth of each tolerance (0.33 K, 0.003 kg)
    # apart: no point of it beats the optimum, which lies within a
    # tolerance of the grid's best.
    rows = grid(tmp_path, "g", "inlet.T=650:653.3:11", "bed.mass=3.97:4:11")
    agrees(best, grid_best(rows))
    # Every case it ran is a row of sweep's layout with its start and
    # iteration; the points the method asked for are the sweep's own.
    found = table(tmp_path / "o" / "optimize.csv")
    head = list(found[0])
    assert head[:4] == ["case", "inlet.T", "bed.mass", "status"]
    assert head[-3:] == ["start", "iteration", "point"]
    assert head[4:-3] == list(rows[0])[4:]
    assert [int(x["case"]) for x in found] == list(range(1, len(found) + 1))
    assert int(r.stdout.split(" runs (")[0].rsplit("\n", 1)[1]) == len(found)
    assert {x["point"] for x in found} >= {"x", "+inlet.T", "-bed.mass", "centre", "estimate"}
    corner = [x for x in check_digits(r.stdout, best, found)
              if x["inlet.T"] == "650" and x["bed.mass"] == "4"]
    assert corner, "the optimum's own row, at the corner"
    same = [g for g in rows if g["inlet.T"] == "650" and g["bed.mass"] == "4"][0]
    for name in (PRODUCTION, "yield", "T_out_K", "coke_kg_C", HOT, "t_end_h", "best_time"):
        assert corner[0][name] == same[name], name


def test_a_limit_on_the_beds_temperature_active_at_the_optimum(tmp_path):
    # Unlimited, the bed's hottest point over the run is 652.46 K at the
    # optimum (650 K, 4 kg): it rises with the mass, and at 651 K the limit
    # holds the mass back.
    r = host("optimize", *CYCLE, *BOX, "--maximize", PRODUCTION, "--subject-to",
             f"{HOT}<=651", "-j", "4", "--csv", str(tmp_path / "o"))
    assert r.returncode == 0, r.stderr
    best = optimum(r.stdout)
    assert best["inlet.T"][1] == "at its lower bound (active)"
    assert best["bed.mass"][1] == "inside its box"
    # The value as printed lies beyond the limit: the line says by how much
    # and the tolerance a limit is held to, a ten-millionth of its value.
    assert best[HOT][0] > 651
    said = re.fullmatch(r"limit <= 651: active \((\S+) beyond, within the (\S+) it is held to\)",
                        best[HOT][1])
    assert said, best[HOT][1]
    assert float(said[2]) == pytest.approx(651e-7, rel=1e-2)
    assert float(said[1]) == pytest.approx(best[HOT][0] - 651, abs=last_digit(best[HOT][2]))
    assert float(said[1]) <= float(said[2])
    assert abs(best[HOT][0] - 651) <= 651e-6
    # A grid around it a tenth of each tolerance apart: its best point within
    # the limit is the optimum's, to the tolerances.
    rows = grid(tmp_path, "g", "inlet.T=650:650.33:11", "bed.mass=3.8395:3.8485:31")
    agrees(best, grid_best(rows, 651))
    check_digits(r.stdout, best, table(tmp_path / "o" / "optimize.csv"))
    assert "sensitivities at the optimum:" in r.stdout
    assert re.search(rf"\n{HOT} +bed\.mass +kg +9\.27", r.stdout)


@heavy
def test_the_starts_find_the_global_of_two_optima(tmp_path):
    # Yield at 0.01 h on stream: one peak on the upper bound of the
    # temperature, a higher one on the upper bound of the mass.
    args = ["optimize", "--free", "inlet.T=400:1100", "--free", "bed.mass=0.5:8",
            "--maximize", "yield", "--at", "0.01", "-j", "4"]
    one = host(*args, "--starts", "1")
    many = host(*args, "--starts", "8", "--plot", str(tmp_path / "map.png"))
    assert one.returncode == 0 and many.returncode == 0, one.stderr + many.stderr
    local, best = optimum(one.stdout), optimum(many.stdout)
    assert local["inlet.T"][:2] == (1100, "at its upper bound (active)")
    assert best["bed.mass"][:2] == (8, "at its upper bound (active)")
    assert 455 < best["inlet.T"][0] < 475
    assert best["yield"][0] > local["yield"][0] + 1e-4
    assert (tmp_path / "map.png").read_bytes().startswith(PNG)
    # Each is checked: no point of a grid a tenth of the xtols (0.7 K,
    # 0.0075 kg) apart, an xtol about it within the box, beats it by more
    # than ftol.
    for name, out, found in (("local", one.stdout, local), ("global", many.stdout, best)):
        assert f"\noptimum (start " in out
        t, m = found["inlet.T"][0], found["bed.mass"][0]
        rows = sweep_of(tmp_path, name, [],
                        f"inlet.T={max(400, t - 0.7):.4f}:{min(1100, t + 0.7):.4f}:11",
                        f"bed.mass={max(0.5, m - 0.0075):.6f}:{min(8, m + 0.0075):.6f}:11",
                        at="0.01")
        assert max(float(x["yield"]) for x in rows) <= found["yield"][0] + ftol_of(out), name


def test_the_map_crosses_out_what_is_beyond_each_limit(tmp_path):
    # One limit of each sense, and one every point meets: the points crossed
    # out are exactly the grid's points whose figure breaks the limit, in
    # the key, and a limit no point breaks has none.
    keep = tmp_path / "kept"
    env = dict(os.environ, PATH=f"{Path(__file__).parent / 'doubles'}:{os.environ['PATH']}",
               MORVEL_GNUPLOT_KEEP=str(keep))
    limits = [f"{HOT}<=850", "yield>=0.001", "yield>=0"]
    r = host("optimize", *CYCLE, *BOX, "--set", "solver.cells=8", "--maximize", PRODUCTION,
             *sum((["--subject-to", x] for x in limits), []), "--starts", "2", "-j", "4",
             "--plot", str(tmp_path / "map.png"), env=env)
    assert r.returncode == 0, r.stderr
    grid = [line.split() for line in (keep / "map.dat").read_text().splitlines() if line]
    assert len(grid) == 21 * 21
    script = (keep / "plot.gp").read_text()
    for i, breaks in enumerate([lambda v: v > 850, lambda v: v < 0.001]):
        want = [g[:2] for g in grid if breaks(float(g[3 + i]))]
        assert 0 < len(want) < len(grid)
        got = [line.split() for line in (keep / f"beyond{i}.dat").read_text().splitlines()]
        assert got == want
        assert re.search(rf"beyond{i}\.dat' using 1:2 with points .* title "
                         rf"'beyond {re.escape(limits[i])} \(the clear side meets it\)'", script)
    assert not (keep / "beyond2.dat").exists() and "beyond2" not in script
    # A case that stops (below about 0.22 atm, the pressure floor) is beyond
    # every limit, one all the others meet among them.
    r = host("optimize", "--free", "inlet.P=0.01:1.2", "--free", "bed.mass=1:2", "--set",
             "solver.cells=8", "--maximize", "yield", "--subject-to", "yield>=0", "--starts", "2",
             "-j", "4", "--plot", str(tmp_path / "stops.png"), env=env)
    assert r.returncode == 0, r.stderr
    grid = [line.split() for line in (keep / "map.dat").read_text().splitlines() if line]
    stopped = [g[:2] for g in grid if g[3] == "NaN"]
    assert 0 < len(stopped) < len(grid)
    assert [line.split() for line in (keep / "beyond0.dat").read_text().splitlines()] == stopped
@heavy
def test_the_default_starts_are_the_same_on_one_thread_and_on_many():
    # Eight starts unless --starts says: -j shares them out and changes the
    # wall time, never the answer, and eight find the higher of the two peaks.
    args = ["optimize", "--free", "inlet.T=400:1100", "--free", "bed.mass=0.5:8",
            "--maximize", "yield", "--at", "0.01"]
    runs = [host(*args, "-j", j) for j in ("1", "16", "1500")]
    assert all(r.returncode == 0 for r in runs), [r.stderr for r in runs]
    answers = [r.stdout[r.stdout.index("optimum ("):r.stdout.index("sensitivities")] for r in runs]
    assert answers[0] == answers[1] == answers[2]
    assert all("LD_SLSQP from 8 starts (a Latin hypercube" in r.stdout for r in runs)
    best = optimum(runs[0].stdout)
    assert best["bed.mass"][:2] == (8, "at its upper bound (active)")
    assert 455 < best["inlet.T"][0] < 475
    r = host(*args, "-j", "4097")
    assert r.returncode == 2 and "4096" in r.stderr, r.stderr


def test_cases_that_stop_count_as_beyond_the_limits(tmp_path):
    # Below about 0.22 atm the gas reaches the pressure floor and the case
    # stops: those rows say so, and the search goes on past them.
    r = host("optimize", "--free", "inlet.P=0.01:1.2", "--maximize", "yield", "-j", "4",
             "--csv", str(tmp_path))
    assert r.returncode == 0, r.stderr
    rows = table(tmp_path / "optimize.csv")
    stopped = [x for x in rows if x["status"].startswith("stopped: ")]
    assert stopped and all(x["yield"] == "" for x in stopped)
    said = int(re.search(r"(\d+) runs \((\d+) stopped or failed\)", r.stdout).group(2))
    assert said == len(stopped)
    best = optimum(r.stdout)
    assert min(float(x["inlet.P"]) for x in rows if x["status"] == "ok") <= best["inlet.P"][0]
    assert best["inlet.P"][1] == "inside its box"


def test_no_claimed_optimum_where_none_is(tmp_path):
    r = host("optimize", *BOX, "--maximize", "yield", "--subject-to", "T_out_K<=600", "-j", "4",
             "--csv", str(tmp_path))
    assert r.returncode == 1
    assert "optimum (" not in r.stdout
    assert not (tmp_path / "optimum.toml").exists() and "optimum.toml" not in r.stdout
    m = re.search(r"no point of the box meets the limits: the least violation found is "
                  r"T_out_K = ([0-9.]+) against T_out_K<=600", r.stderr)
    assert m, r.stderr
    # The least violation is the coolest outlet of all the rows.
    rows = table(tmp_path / "optimize.csv")
    assert float(m.group(1)) == pytest.approx(min(float(x["T_out_K"]) for x in rows), abs=1)
    # A library whose kinetics turn NaN: every case fails, and says so.
    args = ["optimize", "--free", "inlet.T=800:900", "--maximize", "yield", "-j", "2",
            "--library", FAULT_LIBRARY]
    r = host(*args)
    assert r.returncode == 1
    assert re.search(r"the error estimate of yield at the box's centre \(inlet.T = 850\) could "
                     r"not be made \(the case .+\); give --ftol", r.stderr), r.stderr
    r = host(*args, "--ftol", "1e-6", "--csv", str(tmp_path / "f"))
    assert r.returncode == 1
    assert "no optimum is claimed" in r.stderr
    assert all(x["status"].startswith("failed: ") for x in table(tmp_path / "f" / "optimize.csv")
               if x["point"] != "estimate")


@pytest.mark.parametrize("args, said", [
    (["--free", "inlet.X=1:2"], r"--free inlet.X=1:2: 'inlet.X' is not a numeric case field; "
                                r"the fields are feed.butadiene, .*solver.time_atol"),
    (["--free", "inlet.T=650:2000"], r"--free inlet.T=650:2000: the bound 2000 is outside the "
                                     r"field's range: inlet.T must lie between 273.15 and 1500"),
    (["--free", "inlet.T=900:900"], r"the box is empty: LOW \(900\) must lie below HIGH"),
    (["--free", "inlet.T=900"], r"give the box as inlet.T=LOW:HIGH"),
    (["--free", "solver.cells=10:40"], r"solver.cells takes whole numbers only"),
    (["--free", "inlet.T=650:980", "--free", "inlet.T=700:800"], r"inlet.T is free twice"),
    (["--xtol", "feed.nitrogen=0.01"], r"--xtol feed.nitrogen=0.01: feed.nitrogen is not a free field"),
    (["--xtol", "inlet.T=-1"], r"--xtol inlet.T=-1: give a positive step"),
    (["--maximize", "nope"], r"--maximize nope: 'nope' is not a figure of the row; the "
                             r"figures are conversion, yield, .*T_bed_max_cycle_K$"),
    (["--minimize", "yield"], r"give one objective"),
    (["--subject-to", "T_out_K<950"], r"give a limit as FIGURE<=VALUE or FIGURE>=VALUE"),
    (["--subject-to", "T_bed<=950"], r"--subject-to T_bed<=950: 'T_bed' is not a figure"),
    (["--subject-to", "T_out_K<=abc"], r"--subject-to T_out_K<=abc: 'abc': not a number"),
    (["--algorithm", "GN_DIRECT"], r"--algorithm GN_DIRECT: not a local algorithm of NLopt; "
                                   r"they are .*LD_SLSQP"),
    (["--algorithm", "bobyqa", "--subject-to", "T_out_K<=950"],
     r"--algorithm LN_BOBYQA: takes no limits \(--subject-to\); those that do are .*LN_COBYLA"),
    # Methods whose answer is not the same in every run, or that leave the
    # box, are not run at all.
    (["--algorithm", "praxis"], r"--algorithm praxis: LN_PRAXIS draws random directions, so "
                                r"that two runs give two answers.*; the search runs .*LD_SLSQP"),
    (["--algorithm", "LN_NEWUOA"], r"--algorithm LN_NEWUOA: LN_NEWUOA leaves the box "
                                   r"\(LN_NEWUOA_BOUND keeps to it\)"),
    # (a field the box leaves fixed: inlet.T is free, and --set of it is
    # refused for that, below)
    (["--set", "feed.nitrogen=-1"], r"--set feed.nitrogen=-1: a flow must be a finite number, "
                                    r"zero or above"),
    # The case's whole check of each bound, and a field both set and free.
    (["--free", "cycle.coke_limit=0.001:0.1"],
     r"^morvel-host: --free cycle.coke_limit=0.001:0.1: the bound 0.001: cycle.coke_limit ends a "
     r"cycle, and the case has none: set cycle.regeneration, the hours off stream, or leave "
     r"coke_limit out$"),
    (["--set", "cycle.regeneration=0.3", "--free", "cycle.on_stream=0:1"],
     r"^morvel-host: --free cycle.on_stream=0:1: the bound 0 is outside the field's range: "
     r"cycle.on_stream "),
    (["--set", "bed.mass=2"], r"^morvel-host: --free bed.mass=1:4: bed.mass is also set "
                              r"\(--set bed.mass=2\), whose value this would replace unseen"),
    # A field is a figure of the search where it is free, and only there.
    (["--maximize", "bed.length"], r"^morvel-host: --maximize bed.length: 'bed.length' is not a "
                                   r"figure of the row"),
    (["--maximize", "inlet.P"], r"^morvel-host: --maximize inlet.P: inlet.P is not a free field "
                                r"\(give it a box with --free\)$"),
    (["--subject-to", "inlet.P<=2"], r"^morvel-host: --subject-to inlet.P<=2: inlet.P is not a "
                                     r"free field \(give it a box with --free\)$"),
    # A cycle's figures, for a case that has none: no case defines them.
    (["--subject-to", "t_best_h<=0.1"], r"^morvel-host: --subject-to t_best_h<=0.1: t_best_h is a figure of "
                                        r"a regeneration cycle, and the case has none \(set cycle.regeneration\)"),
    (["--subject-to", "t_end_h<=1"], r"^morvel-host: --subject-to t_end_h<=1: t_end_h is a figure of a regeneration cycle"),
    (["--maximize", "t_best_h"], r"^morvel-host: --maximize t_best_h: t_best_h is a figure of a regeneration cycle"),
    (["--maximize", "production_kmol_per_h@0.5h", "--at", "0.5,1"],
     r"^morvel-host: --maximize production_kmol_per_h@0.5h: production_kmol_per_h@0.5h is a figure of a regeneration cycle"),
    (["--at", "0.5,0.5"], r"--at 0.5,0.5: 0.5 is given twice"),
    (["--plot", "x.png", "--free", "inlet.P=1:2"], r"the map needs two free fields, and this "
                                                   r"search has 3"),
])
def test_refusals_name_the_value_at_fault(args, said):
    base = ["optimize", *BOX, "--maximize", "yield"]
    if "--maximize" in args or "--minimize" in args:
        base = ["optimize", *BOX] + (["--maximize", "yield"] if "--minimize" in args else [])
    r = host(*base, *args)
    assert r.returncode == 2, r.stdout + r.stderr
    assert re.search(said, r.stderr.strip(), re.M), r.stderr
    assert r.stdout == ""


def test_help_lists_every_figure(tmp_path):
    # The figures of sweep's rows, but the run's cost (calls, wall_s).
    r = host("sweep", "--vary", "inlet.T=900", "--csv", str(tmp_path), "--at", "0.001")
    assert r.returncode == 0, r.stderr
    figures = [f for f in list(table(tmp_path / "sweep.csv")[0])[3:-2] if f != "best_time"]
    assert {"yield", PRODUCTION, HOT, "coke_peak", "t_end_h", "T_bed_max_cycle_K"} <= set(figures)
    for command in ("optimize", "sensitivity"):
        text = re.sub(r"\s+", " ", host(command, "--help").stdout)
        listed = text.split("FIGURE is a figure of a case study's row (as sweep.csv names it): ")[1]
        assert listed.split(". ")[0].split(", ") == figures, command


# --- how a run ends: a library's exit, the user's interrupt, a second run,
# and what a run that ends early leaves behind

STOP_FAULT = os.environ["MORVEL_STOP_FAULT_LIBRARY"]
SEARCH = ["optimize", "--free", "inlet.T=800:900", "--maximize", "yield", "-j", "2"]


@pytest.mark.parametrize("args", [SEARCH, ["sensitivity", "--of", "yield", "--fields", "inlet.T"]],
                         ids=["optimize", "sensitivity"])
@pytest.mark.parametrize("how, when", [("exit", "during a solve"), ("load-exit", "while loading")])
def test_a_library_that_ends_the_process_ends_the_run_as_a_failure(tmp_path, args, how, when):
    # exit(0) from an export would otherwise be the run's status: 0, with
    # nothing printed.
    out = tmp_path / "made" / "out"
    more = ["--csv", str(out)] if args[0] == "optimize" else []
    r = host(*args, *more, "--library", STOP_FAULT, env=dict(os.environ, MORVEL_FAULT_STOP=how))
    assert r.returncode == 1, r.stderr
    assert (f"morvel-host: library '{STOP_FAULT}' ended the process {when}: the run did not "
            "finish\n") in r.stderr
    assert "wrote" not in r.stdout
    assert list(tmp_path.iterdir()) == []  # the directories it made are gone


@pytest.mark.parametrize("before", ["none", "empty", "rows"])
@pytest.mark.parametrize("library, env, said", [
    ("/nonexistent/libmorvel.so", {}, "cannot load library '/nonexistent/libmorvel.so'"),
    (FAULT_LIBRARY, {}, "the error estimate of yield at the box's centre"),
    (STOP_FAULT, {"MORVEL_FAULT_STOP": "exit"}, "ended the process during a solve"),
], ids=["missing library", "no error estimate", "library's exit"])
def test_a_failed_run_takes_away_what_it_made_and_nothing_else(tmp_path, library, env, said,
                                                               before):
    # A directory there before, with or without an earlier run's rows: all
    # of it stays as it was; one the run made for its rows goes.
    there = tmp_path / "there"
    if before != "none":
        there.mkdir()
    if before == "rows":
        (there / "optimize.csv").write_text("an earlier run's rows\n")
        (there / "optimum.toml").write_text("an earlier run's case\n")
    out = there / "a" / "b"
    target = there if before != "none" else out
    r = host(*SEARCH, "--library", library, "--csv", str(target), "--force",
             env=dict(os.environ, **env))
    assert r.returncode == 1, r.stderr
    assert said in r.stderr
    if before == "none":
        assert not there.exists()
    elif before == "empty":
        assert list(there.iterdir()) == []
    else:
        assert sorted(p.name for p in there.iterdir()) == ["optimize.csv", "optimum.toml"]
        assert (there / "optimize.csv").read_text() == "an earlier run's rows\n"
        assert (there / "optimum.toml").read_text() == "an earlier run's case\n"


def stopped_in_its_solve(args):
    """A run of the library that stops itself (SIGSTOP) in its solve, after
    its outputs were taken; returns the process, stopped."""
    p = subprocess.Popen([HOST, *args, "--library", STOP_FAULT], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True,
                         env=dict(os.environ, MORVEL_FAULT_STOP="pause"))
    _, status = os.waitpid(p.pid, os.WUNTRACED)
    assert os.WIFSTOPPED(status), status
    return p


def test_the_rows_directory_is_the_runs_own_while_it_runs(tmp_path):
    out = tmp_path / "out"
    first = stopped_in_its_solve([*SEARCH, "--csv", str(out)])
    try:
        for more in [[], ["--force"]]:
            r = host(*SEARCH, "--csv", str(out), *more)
            assert r.returncode == 2, r.stderr
            assert r.stderr == (f"morvel-host: --csv {out}: another run is writing into this "
                                f"directory (it holds {out / 'optimize.csv'}); let it finish, or "
                                "use another --csv directory\n")
            assert r.stdout == ""
    finally:
        os.kill(first.pid, signal.SIGCONT)
    stdout, stderr = first.communicate(timeout=120)
    assert first.returncode == 0, stderr
    rows = table(out / "optimize.csv")
    assert len(rows) == int(re.search(r"\n(\d+) runs \(", stdout).group(1))
    # Once it ended, its rows are replaced only with --force.
    r = host(*SEARCH, "--csv", str(out))
    assert r.returncode == 2 and "optimize.csv exists; --force replaces it" in r.stderr
    assert table(out / "optimize.csv") == rows


def test_ctrl_c_ends_the_search_with_the_rows_of_every_case_that_ran(tmp_path):
    # Cases of some tenths of a second each: the interrupt comes while the
    # starts are under way.
    case = tmp_path / "slow.toml"
    case.write_text(re.sub(r"(?m)^cells = .*$", "cells = 1000", host("reactor", "--print-case")
                           .stdout))
    out = tmp_path / "out"
    # The library holds the second thread's first call, in its start, until
    # the test lets it go: the error estimate is done and starts are under
    # way, however fast the machine; the other thread's start goes on
    # meanwhile.
    hold = tmp_path / "hold"
    hold.write_text("")
    held = Path(str(hold) + ".held")
    p = subprocess.Popen([HOST, "optimize", "--case", str(case), *BOX, "--maximize", "yield",
                          "-j", "2", "--starts", "8", "--csv", str(out), "--library", STOP_FAULT],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         env=dict(os.environ, MORVEL_FAULT_STOP="hold-other",
                                  MORVEL_FAULT_HOLD=str(hold)))
    try:
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline and not held.exists() and p.poll() is None:
            time.sleep(0.01)
        assert held.exists(), p.communicate()
        time.sleep(2)  # the first thread's start evaluates alone meanwhile
        p.send_signal(signal.SIGINT)
    finally:
        hold.unlink()
    stdout, stderr = p.communicate(timeout=300)
    assert p.returncode == 130, stderr
    assert stderr.startswith("morvel-host: interrupted: no further case starts, the cases under "
                             "way finish (Ctrl-C again ends at once)\n")
    assert stderr.endswith("morvel-host: interrupted: the search stopped before its end; the rows "
                           "hold every case that ran\n")
    assert not re.search(r"(?m)^optimum \(", stdout) and "sensitivities" not in stdout
    assert re.findall(r"(?m)^ +\d+  from .*, interrupted$", stdout)
    # The held start and the one under way on the other thread are cut short;
    # that thread cannot have run the other six starts' some hundred cases
    # of a thousand cells in the two seconds.
    assert re.findall(r"(?m)^ +\d+  not begun: interrupted$", stdout)
    rows = table(out / "optimize.csv")
    ran = int(re.search(r"\n(\d+) runs \(", stdout).group(1))
    assert 2 < len(rows) == ran
    assert [int(x["case"]) for x in rows] == list(range(1, ran + 1))
    assert all(x["status"] == "ok" for x in rows)
    # A start's runs are the cases that ran for it, not the points it asked
    # for: each start's count is its rows', and together they are the rows
    # outside the error estimate.
    counts = {m[0]: int(m[1]) for m in re.findall(r"(?m)^ +(\d+)  from .*?, (\d+) runs, ", stdout)}
    assert counts
    assert counts == {k: sum(x["start"] == k for x in rows) for k in counts}
    assert sum(counts.values()) == sum(x["start"] != "0" for x in rows)
    # The first thread's start had evaluated alone for two seconds (on a slow
    # build, its first point may still have been under way: then there is
    # no best point to show).
    if "the best point found before the interrupt" not in stdout:
        assert "optimum.toml" not in stdout
        return
    assert "the best point found before the interrupt, not an optimum (start " in stdout
    # The point shown is the best row of the starts'.
    best = {line.split()[0]: float(line.split()[1]) for line in
            stdout.split("not an optimum (")[1].split("\n\n")[0].splitlines()[1:]}
    mine = [x for x in rows if x["point"] == "x"]
    top = max(mine, key=lambda x: float(x["yield"]))
    assert float(top["yield"]) == pytest.approx(best["yield"], rel=1e-7)
    # Its case is written, and says what it is.
    assert f"wrote {out / 'optimum.toml'}: the case at the best point found before the " \
        "interrupt (reactor --case reruns it)\n" in stdout
    case = (out / "optimum.toml").read_text()
    assert case.startswith("# the best point found before the interrupt of optimize: ")
    toml = tomllib.loads(case)
    assert (toml["inlet"]["T"], toml["bed"]["mass"]) == (float(top["inlet.T"]), float(top["bed.mass"]))


def sweep_of(tmp_path, name, sets, *vary, at=None):
    """sweep's rows over a grid of the default case with sets changed, in
    case order (sweep.csv has them as they finish)."""
    case = tmp_path / f"{name}.toml"
    case.write_text(host("reactor", "--print-case", *sets).stdout)
    r = host("sweep", "--case", str(case), *[a for v in vary for a in ("--vary", v)],
             *(["--at", at] if at else []), "--csv", str(tmp_path / name), "-j", "4")
    assert r.returncode == 0 or "stopped short" in r.stderr, r.stderr
    return sorted(table(tmp_path / name / "sweep.csv"), key=lambda x: int(x["case"]))


def ftol_of(out):
    return float(re.search(r"; ftol ([0-9.e+-]+) ", out).group(1))


def starts_of(out):
    return [line for line in out.split("\nstarts:\n")[1].split("\n\n")[0].split("\n")]


# Two searches whose best point is held by cases that do not give the
# objective: t_best_h is not defined where the production is never
# positive, and the bed's pressure runs out at the hot, low-pressure corner.
EDGES = [
    (["--set", "cycle.regeneration=0.3", "--free", "feed.butadiene=0:3",
      "--maximize", "t_best_h", "--ftol", "1e-6", "--starts", "6"],
     "the best point found, with a better one an xtol away: not an optimum",
     ["feed.butadiene=0.42:0.46:41"], None, "t_best_h"),
    (["--set", "bed.mass=8", "--free", "inlet.T=400:1100", "--free", "inlet.P=0.5:5",
      "--maximize", "yield", "--at", "0.01", "--starts", "6"],
     "the best point found, at the edge of the cases that fail: not an optimum",
     ["inlet.T=1072.9:1074.3:21", "inlet.P=0.5:0.5045:11"], "0.01", "yield"),
]


@heavy
@pytest.mark.parametrize("args, said, vary, at, objective", EDGES)
def test_a_best_point_held_by_failing_cases_is_not_claimed_as_optimum(
        tmp_path, args, said, vary, at, objective):
    r = host("optimize", *args, "-j", "4", "--csv", str(tmp_path / "o"))
    assert r.returncode == 3, r.stdout + r.stderr
    assert f"\n{said} (start " in r.stdout
    assert "sensitivities at the best point:" in r.stdout
    best = optimum(r.stdout)
    ftol = ftol_of(r.stdout)
    # Around it, within an xtol or two, a grid of sweep's rows holds a point
    # better by more than ftol, or one that does not give the objective.
    sets = [a for i, a in enumerate(args) if i and args[i - 1] == "--set"]
    rows = sweep_of(tmp_path, "g", [x for s in sets for x in ("--set", s)], *vary, at=at)
    ran = [x for x in rows if x["status"] == "ok" and x[objective]]
    better = [x for x in ran if float(x[objective]) > best[objective][0] + ftol]
    undefined = [x for x in rows if x not in ran]
    assert better or undefined
    # Each start's line says truly why it ended: a start none of whose cases
    # gave the objective says so, and its cases all ran to their ends.
    found = table(tmp_path / "o" / "optimize.csv")
    for k, line in enumerate(starts_of(r.stdout), 1):
        mine = [x for x in found if x["start"] == str(k)]
        assert int(re.search(r"(\d+) runs", line)[1]) == len(mine)
        if "(none of its cases had the figures defined)" in line:
            assert all(x["status"] == "ok" and not x[objective] for x in mine), k
            assert line.endswith("no point of it was defined to step from")
        elif "(no case of it ran to its end)" in line:
            assert all(x["status"] != "ok" for x in mine), k
        else:
            assert any(x["status"] == "ok" and x[objective] for x in mine), k
    # The count of runs that stopped or failed is the rows', and a row that
    # did not run to its end carries no best-time word.
    runs, failed = map(int, re.search(r"\n(\d+) runs \((\d+) stopped or failed\)", r.stdout).groups())
    assert runs == len(found)
    assert failed == sum(x["status"] != "ok" for x in found)
    assert all(x["best_time"] == "" for x in found if x["status"] != "ok")
    # The check's rows: each neighbour an xtol away along each free field.
    assert any(x["point"].startswith("check ") for x in found)


def test_an_interior_optimum_near_a_bound_is_inside_its_box(tmp_path):
    # The yield at 0.01 h peaks at about 464.2 K, within an xtol (0.636 K)
    # of the box's lower end: the derivative's sign there, not the distance,
    # says the bound does not hold it.
    args = ["optimize", "--set", "bed.mass=8", "--free", "inlet.T=464:1100", "--maximize",
            "yield", "--at", "0.01", "-j", "4"]
    r = host(*args)
    assert r.returncode == 0, r.stdout + r.stderr
    best = optimum(r.stdout)
    assert best["inlet.T"][1] == "inside its box"
    assert best["inlet.T"][0] - 464 <= 0.636
    # No point of a grid a tenth of the xtol apart, from the bound to two
    # xtols beyond the optimum, beats it by more than ftol; the bound itself
    # gives less than the optimum.
    rows = sweep_of(tmp_path, "g", ["--set", "bed.mass=8"],
                    f"inlet.T=464:{best['inlet.T'][0] + 1.272:.4f}:31", at="0.01")
    ftol = ftol_of(r.stdout)
    assert max(float(x["yield"]) for x in rows) <= best["yield"][0] + ftol
    assert float(rows[0]["yield"]) < best["yield"][0]


@pytest.mark.parametrize("parallel", ["starts", "points"])
def test_the_answer_and_the_rows_do_not_depend_on_the_threads(tmp_path, parallel):
    args = ["optimize", *CYCLE, *BOX, "--maximize", PRODUCTION, "--starts", "3",
            "--parallel", parallel]
    runs = [host(*args, "-j", j, "--csv", str(tmp_path / j)) for j in ("1", "16")]
    assert [r.returncode for r in runs] == [0, 0], runs[0].stderr + runs[1].stderr
    one, many = (optimum(r.stdout) for r in runs)
    assert one == many
    assert starts_of(runs[0].stdout) == starts_of(runs[1].stdout)
    # The rows numbered in the search's order: every column but the cost of
    # each run (its calls and wall time) the same row for row.
    a, b = (table(tmp_path / j / "optimize.csv") for j in ("1", "16"))
    assert len(a) == len(b)
    for x, y in zip(a, b):
        x.pop("wall_s"), y.pop("wall_s")
        assert x == y
    # The error estimate's and the check's rows lie outside a start: 0, as
    # the Python package's history has them.
    assert [(x["start"], x["iteration"]) for x in a if x["point"] in ("centre", "estimate")] == \
        [("0", "0"), ("0", "0")]


def test_the_optimum_says_when_and_why_its_cycle_ends(tmp_path):
    r = host("optimize", *CYCLE, *BOX, "--maximize", PRODUCTION, "-j", "4",
             "--csv", str(tmp_path / "o"))
    assert r.returncode == 0, r.stderr
    best = optimum(r.stdout)
    # Without a coke limit or a fixed time on stream, a cycle ends at its
    # best time on stream: the optimum's row's t_end_h and t_best_h.
    assert best["t_end_h"][1] == "the cycle ends at its best time on stream"
    rows = table(tmp_path / "o" / "optimize.csv")
    own = [x for x in rows if x["point"] == "x" and x["inlet.T"] == "650" and x["bed.mass"] == "4"]
    assert own
    assert float(own[0]["t_end_h"]) == pytest.approx(best["t_end_h"][0], rel=1e-5)
    assert own[0]["t_end_h"] == own[0]["t_best_h"]
    # A case without a cycle prints no cycle's end.
    plain = host("optimize", "--free", "inlet.T=650:980", "--maximize", "yield", "-j", "4")
    assert plain.returncode == 0, plain.stderr
    assert "t_end_h" not in optimum(plain.stdout)


@pytest.mark.parametrize("limit", ["650.0001", "651"])
def test_a_limit_printed_beyond_its_value_says_the_tolerance(tmp_path, limit):
    # The search holds a limit to a ten-millionth of its value; where the
    # value as printed lies beyond it, its line says by how much.
    r = host("optimize", *CYCLE, *BOX, "--maximize", PRODUCTION, "--subject-to",
             f"{HOT}<={limit}", "-j", "4")
    assert r.returncode == 0, r.stdout + r.stderr
    best = optimum(r.stdout)
    value, line = best[HOT][0], best[HOT][1]
    if value <= float(limit):
        assert line == f"limit <= {limit}: active"
        return
    said = re.fullmatch(rf"limit <= {re.escape(limit)}: active \((\S+) beyond, within the (\S+) it "
                        r"is held to\)", line)
    assert said, line
    assert float(said[2]) == pytest.approx(float(limit) * 1e-7, rel=1e-2)
    assert float(said[1]) == pytest.approx(value - float(limit), abs=last_digit(best[HOT][2]))
    assert float(said[1]) <= float(said[2])


# --- the optimum as a case, and a free field as the objective


def shown_as(text, value):
    """Whether value, shown to the digits of text, is text: within half a
    unit of its last digit."""
    return abs(float(text) - value) <= last_digit(text) / 2 * (1 + 1e-9)


def rerun(tmp_path, folder):
    """`reactor --case DIR/optimum.toml`: its output, its outlet.csv's last
    row and the case file read."""
    case = folder / "optimum.toml"
    r = host("reactor", "--case", str(case), "--csv", str(tmp_path / "rerun"))
    assert r.returncode == 0, r.stderr
    with open(case, "rb") as f:
        read = tomllib.load(f)
    return r.stdout, table(tmp_path / "rerun" / "outlet.csv")[-1], read


def own_row(rows, toml):
    """The optimize.csv row of the point optimum.toml holds, every digit."""
    mine = [x for x in rows if x["point"] == "x" and float(x["inlet.T"]) == toml["inlet"]["T"]
            and float(x["bed.mass"]) == toml["bed"]["mass"]]
    assert mine, "the optimum's own row"
    return mine[0]


def test_the_optimum_as_a_case_reruns_to_its_outlet_figure(tmp_path):
    out = tmp_path / "o"
    r = host("optimize", "--set", "feed.hydrogen=0.2", *BOX, "--maximize", "yield", "-j", "4",
             "--csv", str(out))
    assert r.returncode == 0, r.stderr
    assert f"wrote {out / 'optimum.toml'}: the case at the optimum (reactor --case reruns it)\n" \
        in r.stdout
    best = optimum(r.stdout)
    printed, last, toml = rerun(tmp_path, out)
    # The base case with --set in it, the free fields at the optimum's
    # values (every digit: the printed ones are theirs).
    assert toml["feed"]["hydrogen"] == 0.2
    assert shown_as(best["inlet.T"][2], toml["inlet"]["T"])
    assert shown_as(best["bed.mass"][2], toml["bed"]["mass"])
    row = own_row(table(out / "optimize.csv"), toml)
    # The rerun gives the optimum's objective: the same case to the bit, so
    # every digit of its outlet.csv is the row's, and its table shows the
    # optimum's figure to the digits both print.
    assert last["yield"] == row["yield"]
    assert shown_as(best["yield"][2], float(last["yield"]))
    y = printed.split("\n\nc in kmol")[0].splitlines()[-1].split()[2]
    assert shown_as(y, best["yield"][0])


def test_the_least_catalyst_for_a_production_is_a_grids_and_reruns(tmp_path):
    # bed.mass is free and the objective: its value is the point's own,
    # exact, and its tolerance (ftol) its xtol.
    out = tmp_path / "o"
    r = host("optimize", *CYCLE, "--free", "bed.mass=1:4", "--free", "inlet.T=650:980",
             "--minimize", "bed.mass", "--subject-to", f"{PRODUCTION}>=0.016", "-j", "4",
             "--csv", str(out))
    assert r.returncode == 0, r.stdout + r.stderr
    assert "; ftol 0.003 (bed.mass's xtol: a free field's own value, exact)\n" in r.stdout
    best = optimum(r.stdout)
    assert best["bed.mass"][1] == "the objective"
    assert best[PRODUCTION][1] == "limit >= 0.016: active"
    # Held at the coolest inlet by the production's limit, though the
    # objective does not depend on the inlet.
    assert best["inlet.T"][:2] == (650, "at its lower bound (active)")
    # A grid a tenth of each tolerance apart (0.0003 kg, 0.033 K) around
    # it: no point of it that makes the production uses less catalyst, and
    # the least that does lies within an xtol of the optimum.
    rows = grid(tmp_path, "g", f"bed.mass={best['bed.mass'][0] - 0.003:.4f}:"
                f"{best['bed.mass'][0] + 0.003:.4f}:21", "inlet.T=650:650.33:11")
    feasible = [float(x["bed.mass"]) for x in rows if float(x[PRODUCTION]) >= 0.016]
    assert 0 < len(feasible) < len(rows)
    printed, _, toml = rerun(tmp_path, out)
    mass = toml["bed"]["mass"]
    assert shown_as(best["bed.mass"][2], mass)
    assert mass <= min(feasible) <= mass + XTOL["bed.mass"]
    # The point found meets the limit, to the share it is held to; the
    # rerun of its case makes that production, and shows it as the optimum.
    row = own_row(table(out / "optimize.csv"), toml)
    assert float(row[PRODUCTION]) >= 0.016 * (1 - 1e-7)
    assert float(row["bed.mass"]) == mass
    made = re.search(r"^the cycle ends at .*: butadiene (\S+) kmol/h over the cycle", printed,
                     re.M)[1]
    assert shown_as(made, float(row[PRODUCTION]))
    assert shown_as(made, best[PRODUCTION][0])
    assert shown_as(best[PRODUCTION][2], float(row[PRODUCTION]))
    # A limit on a free field holds it as a bound would.
    r = host("optimize", *CYCLE, *BOX, "--maximize", PRODUCTION, "--subject-to", "inlet.T>=700",
             "--subject-to", "bed.mass<=3", "-j", "4")
    assert r.returncode == 0, r.stdout + r.stderr
    for field, unit, limit in (("inlet.T", "K", ">= 700"), ("bed.mass", "kg", "<= 3")):
        at = re.search(rf"^  {field} +(\S+) {unit}  inside its box$", r.stdout, re.M)
        assert at, r.stdout
        assert float(at[1]) == pytest.approx(float(limit[3:]), abs=XTOL[field])
        assert re.search(rf"^  {field} +\S+  limit {limit}: active$", r.stdout, re.M)


def test_an_optimum_toml_there_before_is_replaced_only_with_force(tmp_path):
    (tmp_path / "optimum.toml").write_text("an earlier run's case\n")
    args = ["optimize", "--free", "inlet.T=650:980", "--maximize", "yield", "--starts", "1",
            "-j", "2", "--csv", str(tmp_path)]
    r = host(*args)
    assert r.returncode == 2
    assert r.stderr == (f"morvel-host: --csv {tmp_path}: {tmp_path / 'optimum.toml'} exists; "
                        "--force replaces it\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["optimum.toml"]
    r = host(*args, "--force")
    assert r.returncode == 0, r.stderr
    assert tomllib.loads((tmp_path / "optimum.toml").read_text())["inlet"]["T"] == \
        optimum(r.stdout)["inlet.T"][0]
    # A run that finds no point leaves no optimum.toml: the earlier one is
    # not its answer.
    r = host(*args, "--force", "--subject-to", "T_out_K<=100")
    assert r.returncode == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["optimize.csv"]
    # One that is not a file the run may replace is refused before the
    # first case.
    (tmp_path / "optimize.csv").unlink()
    (tmp_path / "optimum.toml").mkdir()
    r = host(*args, "--force")
    assert r.returncode == 2
    assert r.stderr == (f"morvel-host: --csv {tmp_path}: {tmp_path / 'optimum.toml'}: is a "
                        "directory\n")
