"""morvel-host sensitivity as a user meets it: each derivative of the
default case with a cycle (outlet figures, the bed's hottest temperature
over the run, the cycle's production) against central differences by hand
(sweep's rows at x +- s) at three steps, to the digits its error estimate claims; the normalised
value from the derivative; and the refusals."""

import csv
import os
import re
import subprocess

import pytest

HOST = os.environ["MORVEL_HOST"]
FIGURES = ["yield", "T_out_K", "coke_kg_C", "T_bed_max_run_K", "cycle_production_kmol_per_h"]
CYCLE = ["--set", "cycle.regeneration=0.3"]
FIELDS = {"inlet.T": 900.0, "bed.mass": 2.0, "feed.nitrogen": 6.8}


def host(*args, **kw):
    return subprocess.run([HOST, *args], capture_output=True, text=True, **kw)


def last_digit(text):
    """The unit of the last digit a number is shown to: 1.0004e-07 -> 1e-11."""
    mantissa, _, exponent = text.lower().partition("e")
    decimals = len(mantissa.split(".")[1]) if "." in mantissa else 0
    return 10.0 ** (int(exponent or 0) - decimals)


def derivatives(out):
    """(figure, field) -> (d, error, normalised, its error, d's last digit)
    as printed."""
    found = {}
    for line in out.split("\n"):
        cells = line.split()
        if len(cells) == 7 and cells[0] in FIGURES:
            found[cells[0], cells[1]] = (*(float(c) for c in cells[3:]), last_digit(cells[3]))
    return found


def test_derivatives_agree_with_hand_differences_to_their_claimed_digits(tmp_path):
    r = host("sensitivity", *CYCLE, "--of", ",".join(FIGURES), "--fields", ",".join(FIELDS),
             "-j", "4")
    assert r.returncode == 0, r.stderr
    got = derivatives(r.stdout)
    assert len(got) == len(FIGURES) * len(FIELDS)
    base = dict(zip(FIGURES, (float(v) for v in
                              re.findall(r"= ([-0-9.e+]+)", r.stdout.split("\n")[1]))))
    h = 1e-3  # the command's larger step, a share of the value
    for field, x in FIELDS.items():
        # The hand differences: sweep's rows at x +- s x, for three s.
        shares = [1e-3, 5e-4, 2.5e-4]
        values = [x * (1 + k * s) for s in shares for k in (1, -1)]
        out = tmp_path / field
        sw = host("sweep", *CYCLE, "--vary", f"{field}=" + ",".join(repr(v) for v in values),
                  "--csv", str(out), "-j", "4")
        assert sw.returncode == 0, sw.stderr
        with open(out / "sweep.csv", newline="") as f:
            rows = {float(row[field]): row for row in csv.DictReader(f)}
        for figure in FIGURES:
            d, err, norm, norm_err, digit = got[figure, field]
            assert err > 0
            # The digits shown are those the estimate leaves standing: the
            # last one at most the error's first.
            assert digit <= err * 10
            for s in shares:
                a, b = x * (1 + s), x * (1 - s)
                hand = (float(rows[a][figure]) - float(rows[b][figure])) / (a - b)
                # A central difference's truncation goes as its step
                # squared; the command's estimate is that of its step h/2,
                # so a step s by hand carries 4 (s / h)^2 times it; and d is
                # shown rounded to its last digit.  The bed's hottest
                # temperature over the run carries the integration's noise,
                # some 1e-11 of itself, which the estimate must cover too.
                allowed = 2 * err * (1 + 4 * (s / h) ** 2) + digit / 2
                assert abs(hand - d) <= allowed, (figure, field, s, hand, d, err)
            assert norm == pytest.approx(d * x / base[figure], rel=1e-4, abs=2 * norm_err)
            assert norm_err == pytest.approx(err * abs(x / base[figure]), rel=0.1)


def test_a_point_of_the_inlets_course_is_a_field(tmp_path):
    # d production / d T at a point of the course, against the difference
    # of two runs with that point moved by hand.
    course = os.path.join(os.path.dirname(__file__), "cases", "course.toml")
    of = "cycle_production_kmol_per_h"
    r = host("sensitivity", "--case", course, "--of", of, "--fields", "inlet.T@0.1775", "-j", "4")
    assert r.returncode == 0, r.stderr
    d, err, _, _, digit = derivatives(r.stdout)[of, "inlet.T@0.1775"]
    assert "inlet.T@0.1775 = 607 K (h 0.607)" in r.stdout

    def production(T):
        ref = host("reactor", "--case", course, "--set", f"inlet.T@0.1775={T!r}")
        assert ref.returncode == 0, ref.stderr
        return float(re.search(r"ends at .* butadiene (\S+) kmol/h", ref.stdout).group(1))

    s = 0.607 * 2  # a step larger than the command's, which the printed six digits resolve
    hand = (production(607 + s) - production(607 - s)) / (2 * s)
    # Six digits of a production near 0.0367 over 2.4 K: 2e-8 / 2.4 of rounding.
    assert abs(hand - d) <= 2 * err + digit / 2 + 1e-7 / (2 * s) + abs(d) * 1e-3, (hand, d)
    r = host("sensitivity", "--case", course, "--of", of, "--fields", "inlet.T@0.2")
    assert r.returncode == 2
    assert "inlet.T@0.2" in r.stderr


@pytest.mark.parametrize("args, said", [
    (["--set", "inlet.T=1500", "--fields", "inlet.T"],
     r"--fields inlet.T: inlet.T = 1500: a step of 1.5 above it leaves the field's range "
     r"\(inlet.T must lie between 273.15 and 1500.0 K.*\); a central difference needs both sides"),
    (["--fields", "solver.cells"], r"solver.cells takes whole numbers only"),
    (["--set", "feed.butadiene=0", "--fields", "feed.butadiene"],
     r"feed.butadiene = 0: the step is a share of the value, and the value is zero"),
    (["--fields", "cycle.regeneration"], r"cycle.regeneration is not set in the case"),
    (["--fields", "inlet.X"], r"--fields inlet.X: 'inlet.X' is not a numeric case field"),
    (["--fields", "inlet.T", "--of", "nope"], r"--of nope: 'nope' is not a figure of the row"),
    (["--fields", "inlet.T", "--step", "0.7"], r"--step 0.7: give a share of the value above 0 "
                                               r"and below 0.5"),
])
def test_refusals_name_the_value_at_fault(args, said):
    if "--of" not in args:
        args = ["--of", "yield", *args]
    r = host("sensitivity", *args)
    assert r.returncode == 2, r.stdout + r.stderr
    assert re.search(said, r.stderr), r.stderr
    assert r.stdout == ""
