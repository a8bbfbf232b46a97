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


def derivatives(out, anything=False):
    """(figure, field) -> (d, error, normalised, its error, d's last digit)
    as printed, for FIGURES or any figure."""
    found = {}
    for line in out.split("\n"):
        cells = line.split()
        if len(cells) == 7 and (cells[0] in FIGURES or anything and cells[0] != "figure"):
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
    assert r.stderr.startswith("morvel-host: --fields inlet.T@0.2: inlet.T@0.2: the inlet's course "
                               "has no point at t = 0.2 h; its points are at ")


@pytest.mark.parametrize("args, said", [
    (["--set", "inlet.T=1500", "--fields", "inlet.T"],
     r"--fields inlet.T: inlet.T = 1500: a step of 1.5 above it leaves the field's range "
     r"\(inlet.T must lie between 273.15 and 1500.0 K.*\); a central difference needs both sides"),
    (["--fields", "solver.cells"], r"solver.cells takes whole numbers only"),
    (["--set", "feed.butadiene=0", "--fields", "feed.butadiene"],
     r"feed.butadiene = 0: the step is a share of the value, and the value is zero"),
    (["--fields", "cycle.regeneration"], r"cycle.regeneration is not set in the case"),
    (["--fields", "inlet.T@0.05"], r"--fields inlet.T@0.05: inlet.T@0.05: the case's inlet "
                                   r"temperature is a constant, with no course over time on stream"),
    (["--fields", "inlet.X"], r"--fields inlet.X: 'inlet.X' is not a numeric case field"),
    (["--fields", "inlet.T", "--of", "nope"], r"--of nope: 'nope' is not a figure of the row"),
    (["--fields", "inlet.T", "--step", "0.7"], r"--step 0.7: give a share of the value above 0 "
                                               r"and below 0.5"),
    # A step that moves a field by nothing, or by a few units in its last
    # place: the smallest that resolves every field (bed.mass = 2 has the
    # finer ulps for its size) is named.
    (["--fields", "inlet.T,bed.mass", "--step", "1e-300"],
     r"--step 1e-300: too small to resolve inlet.T = 900: its half step moves it by fewer than "
     r"4 units in its last place.*the smallest step that resolves every field is \S+$"),
    (["--fields", "inlet.T", "--step", "1e-16"],
     r"--step 1e-16: too small to resolve inlet.T = 900: .*resolves it is \S+$"),
    # A figure of a cycle for a case without one, before the first case.
    (["--of", "yield,t_best_h", "--fields", "inlet.T"],
     r"--of t_best_h: t_best_h is a figure of a regeneration cycle, and the case has none"),
])
def test_refusals_name_the_value_at_fault(args, said):
    if "--of" not in args:
        args = ["--of", "yield", *args]
    r = host("sensitivity", *args)
    assert r.returncode == 2, r.stdout + r.stderr
    assert re.search(said, r.stderr), r.stderr
    assert r.stdout == ""


def test_the_smallest_step_named_is_taken_and_one_below_it_refused():
    r = host("sensitivity", "--of", "yield", "--fields", "inlet.T,bed.mass", "--step", "1e-16")
    assert r.returncode == 2
    least = float(re.search(r"the smallest step that resolves every field is (\S+)$",
                            r.stderr.strip())[1])
    assert 1e-15 < least < 2e-15
    r = host("sensitivity", "--of", "yield", "--fields", "inlet.T,bed.mass", "--step", repr(least))
    assert r.returncode == 0, r.stderr
    r = host("sensitivity", "--of", "yield", "--fields", "inlet.T,bed.mass", "--step",
             repr(0.95 * least))
    assert r.returncode == 2 and f"is {least!r}" in r.stderr


# The solver's tolerances scaled: a tenth and a hundredth of the defaults
# (the default case's flows' tolerance is 1e-10 of its feed, 10 kmol/h).
def tolerances(share):
    return ["--set", f"solver.bed_rtol={1e-6 * share!r}",
            "--set", f"solver.time_rtol={1.5e-6 * share!r}",
            "--set", f"solver.bed_atol={1e-9 * share!r}",
            "--set", f"solver.time_atol={1e-10 * share!r}"]


@pytest.mark.parametrize("args", [
    # docs/optimize.md's table, with the best time and the coke's peak.
    [*CYCLE, "--of", "yield,T_out_K,T_bed_max_run_K,cycle_production_kmol_per_h,t_best_h,"
     "coke_peak", "--fields", "inlet.T,bed.mass,feed.nitrogen"],
    # Its Python example, at the limited optimum.
    [*CYCLE, "--set", "inlet.T=650", "--set", "bed.mass=3.130102064953731",
     "--of", "best_production_kmol_per_h,coke_kg_C,t_best_h,coke_peak,T_bed_max_cycle_K",
     "--fields", "inlet.T,bed.mass"],
])
def test_each_error_covers_the_derivative_at_finer_tolerances(args):
    """The integration's tolerances move a derivative far more than its
    truncation: each error shown covers the same derivative with every
    tolerance a tenth, and a hundredth, but for the digits each is rounded
    to."""
    r = host("sensitivity", *args, "-j", "4")
    assert r.returncode == 0, r.stderr
    got = derivatives(r.stdout, anything=True)
    assert len(got) >= 10
    for share in (0.1, 0.01):
        fine = host("sensitivity", *args, *tolerances(share), "-j", "4")
        assert fine.returncode == 0, fine.stderr
        finer = derivatives(fine.stdout, anything=True)
        for key, (d, err, _, _, digit) in got.items():
            f, _, _, _, f_digit = finer[key]
            assert abs(d - f) <= err + (digit + f_digit) / 2, (key, share, d, err, f)


def test_a_kink_is_said_with_both_one_sided_slopes(tmp_path):
    """The coke limit ends the cycle just before its best time: t_end_h by
    the limit rises on one side and stops on the other.  The table says
    kink, and the slopes are those of sweep's rows at tolerances a tenth,
    each of second order from its own side."""
    x = 0.0135
    r = host("sensitivity", *CYCLE, "--set", f"cycle.coke_limit={x}", "--of", "t_end_h,yield",
             "--fields", "cycle.coke_limit", "-j", "4")
    assert r.returncode == 0, r.stderr
    rows = [line.split() for line in r.stdout.split("\n")]
    assert ["t_end_h", "cycle.coke_limit", "kmol", "C/kg", "cat", "kink"] in rows
    # yield at the last output time does not depend on the limit.
    said = re.search(r"kink: t_end_h is not differentiable by cycle.coke_limit here: its slope is "
                     r"(\S+) on the left and (\S+) on the right", r.stdout)
    assert said, r.stdout
    assert r.stdout.count("kink:") == 1
    left, right = float(said[1]), float(said[2])
    h = 1e-3 * x
    points = [x, x - h, x - h / 2, x + h / 2, x + h]
    out = tmp_path / "kink"
    sw = host("sweep", *CYCLE, *tolerances(0.1), "--vary",
              "cycle.coke_limit=" + ",".join(repr(v) for v in points), "--csv", str(out), "-j", "4")
    assert sw.returncode == 0, sw.stderr
    with open(out / "sweep.csv", newline="") as f:
        t = {float(row["cycle.coke_limit"]): float(row["t_end_h"]) for row in csv.DictReader(f)}
    f0, m1, m2, p2, p1 = (t[v] for v in points)
    assert left == pytest.approx((3 * f0 - 4 * m2 + m1) / h, rel=1e-5)
    assert right == pytest.approx((-3 * f0 + 4 * p2 - p1) / h, rel=1e-5)
    # The limit ends the cycle below the best time and not above it.
    assert left > 50 and abs(right) < left / 1.5
