"""morvel-host optimize on the inlet temperature's policy over a cycle: the
five points of the course in cases/policy.toml free from 400 to 980 K for the
most butadiene per hour of a cycle, without and with a limit on the bed's
hottest point, and the held conversion's one free field, each held to the
independent reference's figure for the policy it finds
(tests/reference/answers/, from tests/reference/regenerate.py on the cases
policy_optimum, policy_optimum_700 and course_held)."""

import ast
import csv
import os
import re
import subprocess
from pathlib import Path

import pytest

HOST = os.environ["MORVEL_HOST"]
HERE = Path(__file__).resolve().parent
CASE = HERE / "cases" / "policy.toml"
ANSWERS = HERE.parent / "reference" / "answers"
PRODUCTION = "cycle_production_kmol_per_h"
POINTS = ["0", "0.05", "0.18", "0.28", "0.36"]
FREE = [a for t in POINTS for a in ("--free", f"inlet.T@{t}=400:980")]
BOX700 = [a for t in POINTS for a in ("--free", f"inlet.T@{t}=400:700")]


def reference(name):
    with open(ANSWERS / f"{name}.end.csv", newline="") as f:
        (row,) = list(csv.DictReader(f))
    return row


def printed(out):
    """The optimum's block: field or figure -> its value."""
    block = out.split("optimum (")[1].split("\n\n")[0]
    return {m.group(1): float(m.group(2))
            for m in re.finditer(r"^  (\S+) +([-+0-9.e]+)", block, re.M)}


def policy(path, course):
    """The policy case with the inlet's course replaced by `course` and the
    cycle ended at its best time on stream."""
    text = CASE.read_text()
    text = re.sub(r"^T = .*$", f"T = {course}", text, flags=re.M)
    text = re.sub(r"^on_stream = .*$", "", text, flags=re.M)
    path.write_text(text)
    return path


@pytest.mark.parametrize("answer, args, limit", [
    # The free policy: every start of the Latin hypercube reaches it.
    ("policy_optimum", [*FREE, "--starts", "2"], None),
    # The bed at most 700 K: the limit is a kink (the hottest point is the
    # hottest inlet once that passes the fresh bed's hot spot), and fewer
    # than 16 starts end apart without a checked optimum.
    ("policy_optimum_700", [*FREE, "--starts", "16", "--subject-to", "T_bed_max_cycle_K<=700"], 700),
    # The same as a box: the gas cools along the bed, so its hottest point
    # is the hottest inlet, and the limit is a bound on every point.
    ("policy_optimum_700", [*BOX700, "--starts", "4", "--subject-to", "T_bed_max_cycle_K<=700"], 700),
])
def test_the_best_policy_makes_what_the_reference_makes_of_it(answer, args, limit):
    r = subprocess.run([HOST, "optimize", "--case", str(CASE), *args,
                        "--maximize", PRODUCTION, "-j", "4"], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "\noptimum (start" in r.stdout, r.stdout
    found = printed(r.stdout)
    want = reference(answer)
    assert found[PRODUCTION] == pytest.approx(float(want[PRODUCTION]), rel=0.01)
    assert found["t_end_h"] == pytest.approx(0.36)
    # The points shown (to 0.1 K) are those of the reference's case.
    case = (ANSWERS.parent / "cases" / f"{answer}.toml").read_text()
    course = ast.literal_eval(re.search(r"^T = (.*)$", case, re.M).group(1))
    for (t, kelvin), point in zip(course, POINTS):
        assert found[f"inlet.T@{point}"] == pytest.approx(kelvin, abs=0.5), (point, r.stdout)
    if limit is not None:
        assert found["T_bed_max_cycle_K"] <= limit * (1 + 1e-7)
        assert float(want["T_bed_max_cycle_K"]) <= limit * (1 + 1e-7)


def test_the_held_conversion_from_its_best_start_makes_what_the_reference_makes(tmp_path):
    case = policy(tmp_path / "held.toml", '{ start = 700.0, hold = "conversion", max = 980.0 }')
    r = subprocess.run([HOST, "optimize", "--case", str(case), "--free", "inlet.T.start=400:800",
                        "--maximize", PRODUCTION, "--starts", "4", "-j", "4"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    found = printed(r.stdout)
    assert found["inlet.T.start"] == pytest.approx(400.0)
    want = reference("course_held")
    assert found[PRODUCTION] == pytest.approx(float(want[PRODUCTION]), rel=0.01)
    assert found["t_end_h"] == pytest.approx(float(want["t_end_h"]), rel=1e-4)
    # The held policy makes as much as the best five-point course, within a
    # part in a thousand.
    assert found[PRODUCTION] == pytest.approx(float(reference("policy_optimum")[PRODUCTION]), rel=2e-3)
