"""morvel-host reactor against the stored reference answers.

The answers (answers/<case>.csv) come from bed_reference.py, an independent
solution of the same model with SciPy at tolerances about four orders of
magnitude tighter than the host's, settled to 11 or more digits (answers/
convergence.txt).  Every outlet column at every output time must lie within
TOLERANCE of the answer, relative to the column's largest value over the
output times.

TOLERANCE, per column, is ten times the worst error of today's host over
the cases run here, rounded up to a power of ten; every case in cases/ meets
it.  A wrong balance moves a column by far more: a void fraction of 0.404
instead of 0.4, 4 % off in the Ergun factors, moves P_out by 7e-4, 700 times
its tolerance (test_a_wrong_bed_is_seen); dropping the two coking heats from
the energy balance moves T_out by 7e-3 (the reference so changed against
its answer).  The host runs with the library beside it.
"""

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
}

# The cheap cases: the default, a cold and a pressurised inlet, and the bed
# without its energy and momentum balances.
CASES = ["default", "inlet800", "p5atm", "isothermal_no_dp"]


def host_outlet(case, out_dir):
    r = subprocess.run([HOST, "reactor", "--case", str(case), "--csv", str(out_dir)],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return out_dir / "outlet.csv"


@pytest.mark.parametrize("name", CASES)
def test_host_meets_the_reference(name, tmp_path):
    errs = compare.errors(host_outlet(HERE / "cases" / f"{name}.toml", tmp_path),
                          HERE / "answers" / f"{name}.csv")
    # Every column is compared: none empty in one table and not the other.
    assert set(errs) == set(TOLERANCE), errs
    over = {k: f"{v:.2e} > {TOLERANCE[k]:.0e}" for k, v in errs.items() if not v <= TOLERANCE[k]}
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
