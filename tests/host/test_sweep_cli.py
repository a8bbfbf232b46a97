"""morvel-host sweep as a user meets it: rows bitwise those of `reactor`
on the same cases (one that stops, one that fails), the Latin hypercube
against a second rendering of its generator, nothing lost (a killed sweep
resumed, Ctrl-C, an existing file), slices that together are the sweep,
refusals naming the option, the progress line and the picture."""

import csv
import io
import os
import re
import signal
import subprocess
import time
from pathlib import Path

import pytest

HOST = os.environ["MORVEL_HOST"]
FAULT_LIBRARY = os.environ["MORVEL_COKE_FAULT_LIBRARY"]
PNG = b"\x89PNG\r\n\x1a\n"
FIGURES = ["conversion", "yield", "selectivity", "T_out_K", "P_out_atm", "coke_mean",
           "coke_max", "carbon_balance_error", "H_out_MJ_per_h", "T_bed_max_K", "T_bed_min_K",
           "coke_peak", "butadiene_made_kmol", "butene_converted_kmol", "hydrogen_made_kmol",
           "coke_kmol_C", "coke_kg_C", "conversion_cumulative", "yield_cumulative",
           "selectivity_cumulative", "production_kmol_per_h", "T_bed_max_run_K",
           "T_bed_min_run_K"]
# A case's own figures, once a row: its best time on stream and the cycle's end.
OWN = ["t_best_h", "best_production_kmol_per_h", "t_end_h", "cycle_production_kmol_per_h",
       "end_yield_cumulative", "end_selectivity_cumulative", "end_coke_kg_C", "T_bed_max_cycle_K"]


def host(*args, **kw):
    return subprocess.run([HOST, *args], capture_output=True, text=True, **kw)


def case_file(tmp_path, name="case.toml", **edits):
    """The default case with `key = value` lines replaced."""
    text = host("reactor", "--print-case").stdout
    for key, value in edits.items():
        # (A key the case leaves out is a comment in the printed case.)
        text, n = re.subn(rf"^(# )?{key}( = |: ).*$", f"{key} = {value}", text, flags=re.M)
        assert n == 1, key
    path = tmp_path / name
    path.write_text(text)
    return str(path)


def table(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def by_case(rows):
    return {int(r["case"]): r for r in rows}


def without_wall(rows):
    return sorted(tuple(v for k, v in r.items() if k != "wall_s") for r in rows)


# --- the rows are the reactor's


def test_rows_are_the_reactors_figures_bitwise(tmp_path):
    # Three times on stream: quick.  0.01 atm stops the gas at the pressure
    # floor; the fault library's kinetics turn NaN after 0.001 h.
    base = case_file(tmp_path, times="[0.0, 0.001, 0.01]", cells="10")
    out = tmp_path / "sweep"
    r = host("sweep", "--case", base, "--vary", "inlet.T=850,925", "--vary", "inlet.P=1.2,0.01",
             "--at", "0.001,0.01", "--csv", str(out), "-j", "3")
    assert r.returncode == 1, r.stderr  # a case stopped short
    assert "2 cases stopped short and 0 failed" in r.stderr
    rows = by_case(table(out / "sweep.csv"))
    assert sorted(rows) == [1, 2, 3, 4]
    for i, (T, P) in enumerate([(850, 1.2), (850, 0.01), (925, 1.2), (925, 0.01)], start=1):
        row = rows[i]
        assert (row["inlet.T"], row["inlet.P"]) == (str(T), str(P))
        one = tmp_path / f"one{i}"
        ref = host("reactor", "--case",
                   case_file(tmp_path, f"c{i}.toml", times="[0.0, 0.001, 0.01]", cells="10",
                             T=f"{T}.0", P=str(P)), "--csv", str(one))
        if P == 0.01:
            assert ref.returncode == 1
            said = ref.stderr.strip().removeprefix("morvel-host: ")
            assert said == row["status"].removeprefix("stopped: ") + "; no file was written"
            assert row["status"].startswith("stopped: the pressure drop exceeds the inlet "
                                            "pressure at W = ")
            assert all(row[f"{c}@{t}h"] == "" for c in FIGURES for t in ("0.001", "0.01"))
            continue
        assert ref.returncode == 0, ref.stderr
        assert row["status"] == "ok"
        calls = re.search(r"export calls (\d+)", ref.stdout).group(1)
        assert row["calls"] == calls
        outlet = {r["t_h"]: r for r in table(one / "outlet.csv")}
        for t in ("0.001", "0.01"):
            for c in FIGURES:
                assert row[f"{c}@{t}h"] == outlet[t][c], (i, t, c)

    # A failure part-way: the times computed are kept, the later empty.
    out = tmp_path / "fault"
    r = host("sweep", "--library", FAULT_LIBRARY, "--vary", "bed.mass=2",
             "--at", "0.001,1", "--csv", str(out))
    assert r.returncode == 1
    [row] = table(out / "sweep.csv")
    ref = host("reactor", "--library", FAULT_LIBRARY, "--csv", str(tmp_path / "ref"))
    assert ref.returncode == 1
    assert row["status"].startswith("failed: the ")
    assert row["status"].removeprefix("failed: ") in ref.stderr
    outlet = {r["t_h"]: r for r in table(tmp_path / "ref" / "outlet.csv")}
    for c in FIGURES:
        assert row[f"{c}@0.001h"] == outlet["0.001"][c], c
        assert row[f"{c}@1h"] == ""


def test_one_time_keeps_the_outlet_names_and_the_cells_are_whole(tmp_path):
    out = tmp_path / "s"
    base = case_file(tmp_path, times="[0.0, 0.01]")
    r = host("sweep", "--case", base, "--vary", "solver.cells=4:12:3", "--csv", str(out))
    assert r.returncode == 0, r.stderr
    text = (out / "sweep.csv").read_text()
    assert text.splitlines()[0] == ("case,solver.cells,status," + ",".join(FIGURES + OWN) +
                                    ",calls,wall_s")
    assert sorted(r["solver.cells"] for r in table(out / "sweep.csv")) == ["12", "4", "8"]
    assert (out / "sweep.digest").read_text().startswith("morvel-host sweep ")


def test_the_best_time_on_stream_across_a_case_study(tmp_path):
    # Each case's best time and production are the reactor's for that case
    # (its line shows six digits); no cycle, or none found, leaves them empty.
    out = tmp_path / "s"
    r = host("sweep", "--vary", "cycle.regeneration=0.05,0.25,4", "--at", "1", "--csv", str(out),
             "--plot", str(out / "best.png"), "--plot-figures", "t_best_h,best_production_kmol_per_h",
             env=dict(os.environ, PATH=f"{Path(__file__).parent / 'doubles'}:{os.environ['PATH']}",
                      MORVEL_GNUPLOT_KEEP=str(tmp_path / "kept")))
    assert r.returncode == 0, r.stderr
    rows = {row["cycle.regeneration"]: row for row in table(out / "sweep.csv")}
    for regeneration in ("0.05", "0.25"):
        line = host("reactor", "--case", case_file(tmp_path, regeneration=regeneration)).stdout
        m = re.search(r"^best time on stream: (\S+) h .* butadiene (\S+) kmol/h", line, re.M)
        row = rows[regeneration]
        assert f"{float(row['t_best_h']):.6g}" == m.group(1)
        assert f"{float(row['best_production_kmol_per_h']):.6g}" == m.group(2)
        assert float(row["production_kmol_per_h"]) <= float(row["best_production_kmol_per_h"])
    assert rows["4"]["t_best_h"] == rows["4"]["best_production_kmol_per_h"] == ""  # still rising
    script = (tmp_path / "kept" / "plot.gp").read_text()
    assert "title 't_best_h'" in script and "title 'best_production_kmol_per_h'" in script
    r = host("sweep", "--vary", "bed.mass=1,2", "--at", "1", "--csv", str(tmp_path / "none"))
    assert r.returncode == 0, r.stderr
    assert all(row["t_best_h"] == "" for row in table(tmp_path / "none" / "sweep.csv"))


# --- the Latin hypercube


M = (1 << 64) - 1


def xoshiro(seed):
    """splitmix64 seeding xoshiro256**, as Blackman and Vigna give them."""
    s = []
    for _ in range(4):
        seed = (seed + 0x9E3779B97F4A7C15) & M
        z = seed
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M
        s.append(z ^ (z >> 31))
    rotl = lambda x, k: ((x << k) | (x >> (64 - k))) & M
    while True:
        r = (rotl((s[1] * 5) & M, 7) * 9) & M
        t = (s[1] << 17) & M
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = rotl(s[3], 45)
        yield r


def lhs(n, ranges, seed):
    """The design as the help describes it: per field a shuffle of the n
    strata (Fisher-Yates from the top, unbiased draws below m), then a
    uniform offset (the top 53 bits) in each."""
    g = xoshiro(seed)

    def below(b):
        while True:
            x = next(g)
            if x >= (1 << 64) % b:
                return x % b

    def edge(a, b, k):
        return a if k == 0 else b if k == n else a + (b - a) * k / n

    points = [[None] * len(ranges) for _ in range(n)]
    for j, (a, b) in enumerate(ranges):
        strata = list(range(n))
        for m in range(n, 1, -1):
            r = below(m)
            strata[m - 1], strata[r] = strata[r], strata[m - 1]
        for i in range(n):
            u = (next(g) >> 11) * 2.0**-53
            lo, hi = edge(a, b, strata[i]), edge(a, b, strata[i] + 1)
            points[i][j] = min(max(lo + (hi - lo) * u, min(lo, hi)), max(lo, hi))
    return points


def test_the_latin_hypercube_is_its_generators(tmp_path):
    out = tmp_path / "lhs"
    base = case_file(tmp_path, times="[0.0]", cells="4")
    r = host("sweep", "--case", base, "--vary", "inlet.T=800:950:2", "--vary",
             "feed.nitrogen=20:1:2", "--sample", "lhs:40", "--seed", "12345", "--csv", str(out))
    assert r.returncode == 0, r.stderr
    rows = by_case(table(out / "sweep.csv"))
    expected = lhs(40, [(800, 950), (20, 1)], 12345)
    assert len(rows) == 40
    for i, (T, N2) in enumerate(expected, start=1):
        assert float(rows[i]["inlet.T"]) == T and float(rows[i]["feed.nitrogen"]) == N2, i
    # Each of the 40 strata of each field holds one point.
    for name, a, b in (("inlet.T", 800, 950), ("feed.nitrogen", 20, 1)):
        strata = sorted(int((float(r[name]) - a) / (b - a) * 40) for r in rows.values())
        assert strata == list(range(40)), name


# --- nothing lost


def sweep_args(tmp_path, out, *more):
    base = case_file(tmp_path, times="[0.0, 0.003]", cells="6")
    return ["sweep", "--case", base, "--vary", "inlet.T=850:950:6", "--vary",
            "bed.mass=0.5:3:5", "--csv", str(out), *more]


def test_a_killed_sweep_resumed_has_the_rows_of_one_that_ran_through(tmp_path):
    whole = tmp_path / "whole"
    r = host(*sweep_args(tmp_path, whole, "-j", "2"))
    assert r.returncode == 0, r.stderr
    expected = without_wall(table(whole / "sweep.csv"))
    assert len(expected) == 30

    cut = tmp_path / "cut"
    p = subprocess.Popen([HOST, *sweep_args(tmp_path, cut, "-j", "2")],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    rows = cut / "sweep.csv"
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if rows.exists() and rows.read_text().count("\n") >= 8:
            break
        time.sleep(0.005)
    p.kill()
    p.wait()
    text = rows.read_text()
    lines = text.count("\n")
    assert 8 <= lines < 31, lines
    # Whatever the kill cut, every whole line is a whole row.
    assert all(len(r) == len(expected[0]) + 1 for r in table(rows))

    # A mistyped command may not lose it.
    r = host(*sweep_args(tmp_path, cut))
    assert r.returncode == 2
    assert "sweep.csv exists; --resume runs the cases it lacks, --force replaces it" in r.stderr
    assert rows.read_text() == text
    # Nor may another sweep add to it.
    r = host(*sweep_args(tmp_path, cut, "--resume", "--vary", "feed.nitrogen=5,6"))
    assert r.returncode == 2
    assert "belongs to another sweep" in r.stderr
    r = host(*sweep_args(tmp_path, cut, "--resume", "--shard", "1/2"))
    assert r.returncode == 2

    r = host(*sweep_args(tmp_path, cut, "--resume"))
    assert r.returncode == 0, r.stderr
    assert f"were done before" in r.stdout
    assert without_wall(table(rows)) == expected
    # Resumed when done: nothing left to run.
    r = host(*sweep_args(tmp_path, cut, "--resume"))
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("0 of 0 cases ran")
    assert without_wall(table(rows)) == expected
    r = host(*sweep_args(tmp_path, cut, "--force", "--shard", "2/3"))
    assert r.returncode == 0, r.stderr
    assert len(table(rows)) == 10


def test_the_slices_together_are_the_sweep(tmp_path):
    whole = tmp_path / "whole"
    assert host(*sweep_args(tmp_path, whole)).returncode == 0
    parts = []
    for k in (1, 2, 3, 4):
        out = tmp_path / f"part{k}"
        r = host(*sweep_args(tmp_path, out, "--shard", f"{k}/4", "-j", "2"))
        assert r.returncode == 0, r.stderr
        part = table(out / "sweep.csv")
        assert all((int(row["case"]) - 1) % 4 == k - 1 for row in part)
        parts += part
    assert without_wall(parts) == without_wall(table(whole / "sweep.csv"))


def test_ctrl_c_lets_the_cases_under_way_finish(tmp_path):
    out = tmp_path / "int"
    base = case_file(tmp_path, times="[0.0, 0.03]", cells="10")
    p = subprocess.Popen([HOST, "sweep", "--case", base, "--vary", "inlet.T=800:950:200",
                          "--csv", str(out), "-j", "2"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    rows = out / "sweep.csv"
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not (rows.exists() and rows.read_text().count("\n") > 3):
        time.sleep(0.01)
    p.send_signal(signal.SIGINT)
    stdout, stderr = p.communicate(timeout=60)
    assert p.returncode == 1
    assert "interrupted: " in stderr and "--resume runs them" in stderr
    done = table(rows)
    assert 3 <= len(done) < 200
    assert all(r["status"] == "ok" and r["calls"] for r in done)
    assert rows.read_text().endswith("\n")
    assert f"{len(done)} of 200 cases ran" in stdout


# --- refusals


@pytest.mark.parametrize(
    "args, message",
    [
        (["--vary", "inlet.T=200:900:3"],
         "--vary inlet.T=200:900:3: inlet.T = 200.0: must lie between 273.15 and 1500.0 K"),
        (["--vary", "bed.mass=-1,2"], "--vary bed.mass=-1,2: bed.mass = -1.0: the catalyst mass"),
        (["--vary", "inlet.temperature=800"], "'inlet.temperature' is not a numeric case field"),
        (["--vary", "solver.cells=10:15:3"], "solver.cells takes whole numbers, and this gives 12.5"),
        (["--vary", "inlet.T=800,900", "--vary", "inlet.T=850"], "inlet.T is varied twice"),
        ([], "give at least one --vary FIELD=VALUES"),
        (["--vary", "inlet.T=800:900:3", "--sample", "lhs:0"], "--sample lhs:0: give lhs:N"),
        (["--vary", "inlet.T=800,900", "--sample", "lhs:5"], "draws over a range A:B:N, not a list"),
        (["--vary", "inlet.T=800", "--seed", "3"], "--seed 3: a seed is for --sample lhs:N"),
        (["--vary", "inlet.T=800", "--sample", "lhs:3", "--seed", "-3"], "--seed -3: must be a whole number"),
        (["--vary", "inlet.T=800", "--at", "1,x"], "--at 1,x: 'x' is not a time on stream"),
        (["--vary", "inlet.T=800", "--at", "1.0000000001"], "--at 1.0000000001: with these times added, run.times"),
        (["--vary", "inlet.T=800", "--shard", "3/2"], "--shard 3/2: give K/N"),
        (["--vary", "inlet.T=800", "-j", "0"], "-j"),
        (["--vary", "inlet.T=800", "--resume", "--force"], "keep the rows or replace them, not both"),
        (["--vary", "inlet.T=800", "--plot-figures", "yield"], "give --plot FILE.png"),
        (["--vary", "inlet.T=800", "--plot", "x.png", "--plot-figures", "speed"],
         "'speed' is not a figure; the figures are conversion, yield"),
        (["--vary", "inlet.T=800", "--vary", "bed.mass=1,2", "--plot", "x.png",
          "--plot-figures", "yield,conversion"], "a map of two varied fields shows one figure"),
    ],
)
def test_refusals_name_the_option(tmp_path, args, message):
    out = tmp_path / "out"
    r = host("sweep", *args, "--csv", str(out))
    assert r.returncode == 2, r.stderr
    assert message in r.stderr
    assert not (out / "sweep.csv").exists()


def test_the_directory_is_checked_before_the_first_case(tmp_path):
    (tmp_path / "file").write_text("")
    r = host("sweep", "--vary", "inlet.T=800", "--csv", str(tmp_path / "file"))
    assert r.returncode == 2
    assert f"--csv {tmp_path / 'file'}: cannot create the directory" in r.stderr
    (tmp_path / "d" / "sweep.csv").mkdir(parents=True)
    r = host("sweep", "--vary", "inlet.T=800", "--csv", str(tmp_path / "d"))
    assert r.returncode == 2
    assert "sweep.csv: is a directory" in r.stderr


def test_help_says_what_an_existing_file_needs():
    r = host("sweep", "--help")
    assert r.returncode == 0
    text = " ".join(r.stdout.split())
    assert "An existing sweep.csv is refused unless --resume" in text
    assert "solver.cells" in text and "inlet.T" in text


# --- on a terminal, and the picture


def test_the_progress_line(tmp_path, on_terminal):
    # Long enough for the first line, shown after 0.2 s, on a fast machine:
    # some 1.5 s of cases.
    base = case_file(tmp_path, times="[0.0, 1.0]", cells="40")
    status, seen = on_terminal([HOST, "sweep", "--case", base, "--vary", "inlet.T=800:950:200",
                                "--csv", str(tmp_path / "p"), "-j", "2"])
    assert status == 0
    text = seen.decode()
    lines = re.findall(r"(\d+) of 200 cases, (\d+) failed, ([0-9.e+]+) cases/s, (\S+ \S+) left", text)
    assert lines, text
    done = [int(d) for d, *_ in lines]
    assert done == sorted(done)
    assert text.endswith("\r\x1b[K")


def test_pictures_of_one_and_two_fields_and_none_of_three(tmp_path):
    base = case_file(tmp_path, times="[0.0, 0.003]", cells="6")
    one = tmp_path / "one.png"
    r = host("sweep", "--case", base, "--vary", "bed.mass=0.1:10:4:log", "--csv",
             str(tmp_path / "a"), "--plot", str(one), "--plot-figures", "yield,T_out_K")
    assert r.returncode == 0, r.stderr
    assert one.read_bytes().startswith(PNG)
    two = tmp_path / "two.png"
    r = host("sweep", "--case", base, "--vary", "bed.mass=0.5:3:3", "--vary",
             "inlet.T=850:950:3", "--csv", str(tmp_path / "b"), "--plot", str(two))
    assert r.returncode == 0, r.stderr
    assert two.read_bytes().startswith(PNG)
    three = tmp_path / "three.png"
    r = host("sweep", "--case", base, "--vary", "bed.mass=1", "--vary", "inlet.T=900",
             "--vary", "feed.nitrogen=6", "--csv", str(tmp_path / "c"), "--plot", str(three))
    assert r.returncode == 1
    assert "a picture shows one or two varied fields, and this sweep varies 3" in r.stderr
    assert len(table(tmp_path / "c" / "sweep.csv")) == 1
    assert not three.exists()
