"""morvel-host reactor against the stored reference answers.

The answers (answers/<case>.csv) come from bed_reference.py, an independent
solution of the same model with SciPy at tolerances about four orders of
magnitude tighter than the host's, settled to 11 or more digits (answers/
convergence.txt).  Every outlet column at every output time must lie within
TOLERANCE of the answer, relative to the column's largest value over the
output times, and within ten times the change the host's own
--error-estimate prints for that column.  For a case with a regeneration
time the best time on stream the host prints, and its figures there, must
lie within BEST_TOLERANCE of answers/<case>.best.csv, or the host must not
claim one where the reference has none; and the cycle's end (by its coke
limit, its fixed time on stream or its best time), why, and its figures
there within END_TOLERANCE of answers/<case>.end.csv.

TOLERANCE, per column, is ten times the worst error of today's host over
the cases run here, rounded up to a power of ten; every case in cases/ meets
it.  A wrong balance moves a column by far more: a void fraction of 0.404
instead of 0.4, 4 % off in the Ergun factors, moves P_out by 7e-4, 700 times
its tolerance (test_a_wrong_bed_is_seen); dropping the two coking heats from
the energy balance moves T_out by 7e-3 (the reference so changed against
its answer).  The figures of a cycle (the integrals over the time on
stream and what follows from them) have tolerances from the errors of their
integrands (beside TOLERANCE); a quadrature over the output times alone,
the trapezoid, puts the default case's butadiene made 7 % high by 0.1 h and
14 % by 1 h, a thousand times those tolerances.  The host runs with the
library beside it.
"""

import csv
import math
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import compare  # noqa: E402

HOST = os.environ["MORVEL_HOST"]

# Per column: the smallest power of ten at least ten times the worst error of
# today's host, at its shipped defaults, over the cases below (that worst,
# and its case, beside it).  Every case in cases/ meets these too; the
# closest are mass10's P_out at 5.5e-9 and coke_mean at 1.1e-6.  Run with
# its tolerances tightened (--bed-rtol 1e-11 --bed-atol 1e-16 --time-rtol
# 1e-9 --time-atol 1e-15) the host comes within 3e-8 of every answer in
# every column: what is left here is its tolerances, not a difference of
# model.
TOLERANCE = {
    "conversion": 1e-5,  # 1.3e-7 default
    "yield": 1e-4,  # 2.0e-6 isothermal_no_dp
    "selectivity": 1e-4,  # 1.3e-6 p5atm (at 0.1 h, where Y is 2e-4 and X 3e-3)
    "T_out_K": 1e-6,  # 4.2e-8 inlet800
    "P_out_atm": 1e-8,  # 8.8e-10 default
    "coke_mean": 1e-4,  # 1.4e-6 p5atm
    "coke_max": 1e-4,  # 1.4e-6 p5atm
    "H_out_MJ_per_h": 1e-5,  # 1.1e-7 default
    # What a cycle makes: not yet measured against the host; each at the
    # tolerance its integrand earns, from the host's error relative to
    # itself from 0.01 h on (where the integrals gather most of their
    # value): conversion and yield within 1.4e-5 of themselves, the coke
    # within 1.4e-6, over the cases above and mass10.
    "butadiene_made_kmol": 1e-4,  # the yield's 1e-5 of itself, ten times
    "butene_converted_kmol": 1e-4,  # the conversion's 1e-5 of itself, ten times
    "hydrogen_made_kmol": 1e-4,  # as the butadiene: dehydrogenation, and the coke's
    "coke_kmol_C": 1e-4,  # mass * coke_mean
    "coke_kg_C": 1e-4,  # 12.011 * coke_kmol_C
    # A mean over 0..t of the instantaneous figure, whose largest value
    # (at t = 0) is the column's too: within the figure's tolerance.
    "conversion_cumulative": 1e-5,
    "yield_cumulative": 1e-4,
    "selectivity_cumulative": 1e-4,  # B / C, both within 1e-5 of themselves
    "production_kmol_per_h": 1e-4,  # B / (t + regeneration)
    # The bed's temperatures along W in the pass at t: as T_out, which is
    # one of them wherever the bed ends hottest or coldest.
    "T_bed_max_K": 1e-6,
    "T_bed_min_K": 1e-6,
    # The coke's peak through the cells' profile: as the coke's columns.
    "coke_peak": 1e-4,
    # Over the run: the host's are the extremes of the passes at the ends
    # of its steps in time (and at t = 0 and the output times), the
    # reference's refined between its own; an extreme in time between two
    # of the host's steps is missed by up to 4.7e-5 (the default's coldest
    # point, at 0.0044 h, where it moves from inside the bed to the outlet)
    # and is what the error estimate's run, on shorter steps, sees move.
    "T_bed_max_run_K": 1e-4,
    "T_bed_min_run_K": 1e-4,
}

# The figures at the best time on stream, each relative to itself, beside
# the 6 digits the host prints them to.  The host's outlet butadiene lies
# some 1e-5 of itself off from 0.1 h on, its butadiene made less; the best
# time moves by about the difference, relatively (d t / t = 1.2 times the
# production's relative error less the butadiene made's on the default
# cycle: the root of g(t) = p(t) (t + R) - B(t), where g' = p' (t + R)),
# the figures there by as much at most.  Ten times that, rounded up.
BEST_TOLERANCE = {
    "t_best_h": 1e-4,
    "production_kmol_per_h": 1e-4,
    "yield_cumulative": 1e-4,
    "selectivity_cumulative": 1e-4,
    "coke_kg_C": 1e-4,
}

# The --error-estimate table's label of each CSV column; every one must be
# in the table (the production per cycle where the case has a cycle).
LABELS = {
    "conversion": "X(C4H8)",
    "yield": "Y(C4H6)",
    "selectivity": "S(C4H6)",
    "T_out_K": "T_out/K",
    "P_out_atm": "P_out/atm",
    "coke_mean": "c_mean",
    "coke_max": "c_max",
    "H_out_MJ_per_h": "H_out",
    "butadiene_made_kmol": "C4H6/kmol",
    "butene_converted_kmol": "C4H8/kmol",
    "hydrogen_made_kmol": "H2/kmol",
    "coke_kmol_C": "coke/kmol",
    "coke_kg_C": "coke/kg",
    "conversion_cumulative": "X_run",
    "yield_cumulative": "Y_run",
    "selectivity_cumulative": "S_run",
    "production_kmol_per_h": "cycle/kmol/h",
    "T_bed_max_K": "T_max/K",
    "T_bed_min_K": "T_min/K",
    "coke_peak": "c_peak",
    "T_bed_max_run_K": "T_max_run/K",
    "T_bed_min_run_K": "T_min_run/K",
}

# The figures at the cycle's end, each relative to itself.  Its time: where
# it is the best time, as BEST_TOLERANCE; the fixed time on stream is the
# case's; at the coke limit the root of peak(t) = limit, whose time moves
# by the peak's error over d ln(peak)/d ln(t), about 0.2 there: ten times
# the coke's 1e-6 of itself over that, rounded up.  The figures there as
# at the best time; the bed's highest temperature as the run's.
END_TOLERANCE = {
    "t_end_h": 1e-4,
    "cycle_production_kmol_per_h": 1e-4,
    "yield_cumulative": 1e-4,
    "selectivity_cumulative": 1e-4,
    "coke_kg_C": 1e-4,
    "T_bed_max_cycle_K": 1e-4,
}
ENDS_BY = {"its best time on stream": "best_time", "its fixed time on stream": "on_stream"}

# The cheap cases: the default, a cold and a pressurised inlet, and the bed
# without its energy and momentum balances; with a regeneration time, the
# default (best time between the output times 0.1 and 0.3 h), the hot inlet
# (between 0.3 and 1 h), the 10 kg bed (the host's slowest here, about a
# second) and the default with a regeneration so long that the average
# still rises at the last output time; and three courses of the inlet
# temperature over time on stream: rising from 402 to 980 K on a 4 kg bed,
# falling from 980 to 700 K, and stepped (each step a rise within 1e-5 h)
# from 425 to 980 K; and an inlet held to the fresh bed's conversion from
# 400 K, at most 980 K; and the best policy optimize finds on the five points
# of tests/host/cases/policy.toml, free and with the bed at most 700 K (each
# ends at its fixed 0.36 h on stream; tests/host/test_policy_cli.py holds the
# optimum to these answers).
CASES = ["default", "inlet800", "p5atm", "isothermal_no_dp"]
CYCLE_CASES = ["cycle", "cycle_inlet1000", "cycle_mass10", "cycle_rising", "cycle_coke_limit",
               "cycle_on_stream", "course_rising", "course_falling", "course_stepped",
               "course_held", "policy_optimum", "policy_optimum_700"]


NUMBER = r"(\S+)"
BEST_LINE = re.compile(
    rf"^best time on stream: {NUMBER} h \(regeneration {NUMBER} h\): butadiene {NUMBER}"
    rf" kmol/h over the cycle, cumulative yield {NUMBER}, selectivity {NUMBER},"
    rf" coke to burn off {NUMBER} kg C$", re.M)


END_LINE = re.compile(
    rf"^the cycle ends at {NUMBER} h, at (.*?): butadiene {NUMBER} kmol/h over the cycle,"
    rf" cumulative yield {NUMBER}, selectivity {NUMBER}, coke to burn off {NUMBER} kg C,"
    rf" the bed at most {NUMBER} K$", re.M)


def host_run(case, out_dir, *extra):
    r = subprocess.run([HOST, "reactor", "--case", str(case), "--csv", str(out_dir), *extra],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return out_dir / "outlet.csv", r.stdout


def host_outlet(case, out_dir):
    return host_run(case, out_dir)[0]


def error_estimate(stdout):
    """{label: largest relative change, or None where not a number} from the
    table --error-estimate prints."""
    lines = stdout.splitlines()
    head = [i for i, s in enumerate(lines) if s.split()[:4] == ["column", "largest", "relative", "change"]]
    assert len(head) == 1, stdout
    table = {}
    for s in lines[head[0] + 1:]:
        f = s.split()  # the label (perhaps of several words), the change, the time
        if len(f) < 3 or s.lstrip().startswith("("):
            break
        try:
            table[" ".join(f[:-2])] = float(f[-2])
        except ValueError:
            table[" ".join(f[:-2])] = None
    assert table, stdout
    return table


def judge(errs, estimate):
    """The columns over TOLERANCE, or over ten times the host's own estimate
    (its table holds every column)."""
    over = {}
    for k, v in errs.items():
        if not v <= TOLERANCE[k]:
            over[k] = f"{v:.2e} > {TOLERANCE[k]:.0e}"
        label = LABELS[k]
        assert label in estimate, (label, estimate)
        e = estimate[label]
        if e is not None and not v <= 10 * e:
            over[k] = f"{v:.2e} > 10 * {e:.2e}, ten times the estimate"
    return over


@pytest.mark.parametrize("name", CASES + CYCLE_CASES)
def test_host_meets_the_reference(name, tmp_path):
    outlet, stdout = host_run(HERE / "cases" / f"{name}.toml", tmp_path, "--error-estimate")
    errs = compare.errors(outlet, HERE / "answers" / f"{name}.csv")
    # Every column is compared: none empty in one table and not the other;
    # the production per cycle only where the case has a regeneration time.
    want = set(TOLERANCE) - ({"production_kmol_per_h"} if name in CASES else set())
    assert set(errs) == want, errs
    if name in CASES:  # the column is there, empty
        assert all(v is None for v in compare.read_table(outlet)["production_kmol_per_h"])
    over = judge(errs, error_estimate(stdout))
    assert not over, over


def sixth_digit(x):
    """Half a unit in the sixth significant digit of x, as %.6g prints it."""
    return 0.5 * 10.0 ** (math.floor(math.log10(abs(x))) - 5)


@pytest.mark.parametrize("name", CYCLE_CASES)
def test_host_finds_the_best_time_on_stream(name, tmp_path):
    case = HERE / "cases" / f"{name}.toml"
    _, stdout = host_run(case, tmp_path)
    lines = BEST_LINE.findall(stdout)
    answer = HERE / "answers" / f"{name}.best.csv"
    if not answer.exists():  # the reference finds the average rising at the end
        assert name == "cycle_rising"
        assert "best time on stream:" not in stdout, stdout
        return
    assert len(lines) == 1, stdout
    t, regeneration, production, yield_, selectivity, coke = (float(v) for v in lines[0])
    case_regeneration = re.search(r"^regeneration = (\S+)$", case.read_text(), re.M)
    assert regeneration == float(f"{float(case_regeneration.group(1)):.6g}")
    ref = {k: v[0] for k, v in compare.read_table(answer).items()}
    host = {"t_best_h": t, "production_kmol_per_h": production, "yield_cumulative": yield_,
            "selectivity_cumulative": selectivity, "coke_kg_C": coke}
    assert set(ref) == set(BEST_TOLERANCE)
    over = {k: f"{host[k]!r} against {ref[k]!r}" for k in ref
            if not abs(host[k] - ref[k]) <= BEST_TOLERANCE[k] * abs(ref[k]) + sixth_digit(ref[k])}
    assert not over, over


@pytest.mark.parametrize("name", CYCLE_CASES)
def test_host_ends_the_cycle(name, tmp_path):
    """Where and why the host ends the cycle (its coke limit, its fixed time
    on stream, else its best time), and its figures there, against the
    reference's own events on its own solution."""
    _, stdout = host_run(HERE / "cases" / f"{name}.toml", tmp_path)
    lines = END_LINE.findall(stdout)
    answer = HERE / "answers" / f"{name}.end.csv"
    if not answer.exists():  # neither a best time nor a limit reached
        assert name == "cycle_rising"
        assert not lines, stdout
        return
    assert len(lines) == 1, stdout
    t, why, production, yield_, selectivity, coke, T_max = lines[0]
    with open(answer, newline="") as f:
        (ref,) = list(csv.DictReader(f))
    ends_by = "coke_limit" if why.startswith("the coke's peak reaching") else ENDS_BY[why]
    assert ends_by == ref.pop("ends_by")
    ref = {k: float(v) for k, v in ref.items()}
    host = dict(zip(END_TOLERANCE, (float(v) for v in (t, production, yield_, selectivity, coke,
                                                        T_max))))
    assert set(ref) == set(END_TOLERANCE)
    over = {k: f"{host[k]!r} against {ref[k]!r}" for k in ref
            if not abs(host[k] - ref[k]) <= END_TOLERANCE[k] * abs(ref[k]) + sixth_digit(ref[k])}
    assert not over, over


def test_a_wrong_bed_is_seen(tmp_path):
    """The comparison sees a bed that is not the answer's: the default case
    with a void fraction of 0.404 instead of 0.4 fails on the pressure."""
    text = (HERE / "cases" / "default.toml").read_text()
    text, n = re.subn(r"^void_fraction = .*$", "void_fraction = 0.404", text, flags=re.M)
    assert n == 1
    case = tmp_path / "case.toml"
    case.write_text(text)
    errs = compare.errors(host_outlet(case, tmp_path), HERE / "answers" / "default.csv")
    assert errs["P_out_atm"] > 100 * TOLERANCE["P_out_atm"], errs


def test_compare_on_known_tables(tmp_path):
    """The error is the largest deviation over the times over the column's
    largest |value|; a column empty in either table is left out, and a value
    present in only one of them is an infinite error."""
    ref = tmp_path / "ref.csv"
    ref.write_text("t_h,a,b,c,d\n0,2,-4,,1\n1,1,1,,1\n")
    out = tmp_path / "out.csv"
    out.write_text("t_h,a,b,c,d,extra\n0,2.5,-4,7,1,9\n1,0,1.2,8,,9\n")
    errs = compare.errors(out, ref)
    assert errs == {"a": 0.5, "b": pytest.approx(0.05, rel=1e-12), "d": float("inf")}
    other = tmp_path / "times.csv"
    other.write_text("t_h,a\n0,1\n2,1\n")
    with pytest.raises(ValueError, match="output times differ"):
        compare.errors(other, ref)


@pytest.mark.parametrize("name", CYCLE_CASES)
def test_the_stored_best_time_is_the_peak(name):
    """The stored best time is the peak of the average production the
    stored outlet tabulates: above it at every output time, between the two
    output times where B(t) / (t + R) turns from rising to falling; where
    the reference has none, the average rises from the last output time but
    one to the last."""
    table = compare.read_table(HERE / "answers" / f"{name}.csv")
    t, production = table["t_h"], table["production_kmol_per_h"]
    answer = HERE / "answers" / f"{name}.best.csv"
    if not answer.exists():
        assert name == "cycle_rising"
        assert production[-1] > production[-2] > 0
        return
    best = {k: v[0] for k, v in compare.read_table(answer).items()}
    assert all(p < best["production_kmol_per_h"] for p in production)
    k = max(range(len(t)), key=production.__getitem__)
    assert t[k - 1] < best["t_best_h"] < t[k + 1]
