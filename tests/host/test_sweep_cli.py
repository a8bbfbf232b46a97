"""morvel-host sweep as a user meets it: rows bitwise those of `reactor`
on the same cases (one that stops, one that fails), the Latin hypercube
against a second rendering of its generator, nothing lost (a killed sweep
resumed, Ctrl-C, an existing file), slices that together are the sweep,
refusals naming the option, the progress line and the picture."""

import csv
import io
import os
import re
import resource
import signal
import subprocess
import time
from pathlib import Path

import pytest

HOST = os.environ["MORVEL_HOST"]
FAULT_LIBRARY = os.environ["MORVEL_COKE_FAULT_LIBRARY"]
PNG = b"\x89PNG\r\n\x1a\n"
FIGURES = ["conversion", "yield", "selectivity", "T_in_K", "T_out_K", "P_out_atm", "coke_mean",
           "coke_max", "carbon_balance_error", "H_out_MJ_per_h", "T_bed_max_K", "T_bed_min_K",
           "coke_peak", "butadiene_made_kmol", "butene_converted_kmol", "hydrogen_made_kmol",
           "coke_kmol_C", "coke_kg_C", "conversion_cumulative", "yield_cumulative",
           "selectivity_cumulative", "production_kmol_per_h", "T_bed_max_run_K",
           "T_bed_min_run_K"]
# A case's own figures, once a row: its best time on stream and the cycle's end.
OWN = ["t_best_h", "best_production_kmol_per_h", "t_end_h", "cycle_production_kmol_per_h",
       "end_yield_cumulative", "end_selectivity_cumulative", "end_coke_kg_C", "coke_peak_cycle",
       "T_bed_max_cycle_K"]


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


def test_a_point_of_the_inlets_course_is_a_field(tmp_path):
    # inlet.T@t varies the course's temperature at its point t: each row is
    # the reactor's run with that point set, to the last bit.
    course = str(Path(__file__).parent / "cases" / "course.toml")
    out = tmp_path / "sweep"
    r = host("sweep", "--case", course, "--vary", "inlet.T@0.05325=420,480", "--at", "0.1,0.3",
             "--csv", str(out), "-j", "2")
    assert r.returncode == 0, r.stderr
    rows = by_case(table(out / "sweep.csv"))
    for i, T in enumerate(["420", "480"], start=1):
        assert rows[i]["inlet.T@0.05325"] == T
        one = tmp_path / f"one{i}"
        ref = host("reactor", "--case", course, "--set", f"inlet.T@0.05325={T}", "--csv", str(one))
        assert ref.returncode == 0, ref.stderr
        outlet = {o["t_h"]: o for o in table(one / "outlet.csv")}
        for t in ("0.1", "0.3"):
            for c in FIGURES:
                assert rows[i][f"{c}@{t}h"] == outlet[t][c], (i, t, c)
        printed = re.search(r"^best time on stream: .* butadiene (\S+) kmol/h", ref.stdout, re.M)
        assert f"{float(rows[i]['best_production_kmol_per_h']):.6g}" == printed.group(1)
    # A time the course has not is refused before any case runs.
    r = host("sweep", "--case", course, "--vary", "inlet.T@0.05=420,480", "--csv", str(out / "x"))
    assert r.returncode == 2 and not (out / "x").exists()
    assert ("--vary inlet.T@0.05=420,480: inlet.T@0.05: the inlet's course has no point at "
            "t = 0.05 h; its points are at 0, 0.05325, 0.1775, 0.284, 0.355 h") in r.stderr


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
    assert text.splitlines()[0] == ("case,solver.cells,status," + ",".join(FIGURES) +
                                    ",best_time," + ",".join(OWN) + ",calls,wall_s")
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
    assert rows["4"]["t_best_h"] == rows["4"]["best_production_kmol_per_h"] == ""
    script = (tmp_path / "kept" / "plot.gp").read_text()
    assert "title 't_best_h'" in script and "title 'best_production_kmol_per_h'" in script
    # Each row says how the search ended, and the summary counts each way:
    # still rising at the last time (a regeneration of 4 h), never above
    # zero (no butene fed), and no cycle at all (an empty field, uncounted).
    assert {k: row["best_time"] for k, row in rows.items()} == {
        "0.05": "found", "0.25": "found", "4": "still rising"}
    assert "3 ok, 0 stopped, 0 failed; best time on stream: 2 found, 1 still rising, 0 never " \
        "positive\n" in r.stdout
    cycle = case_file(tmp_path, "cycle.toml", regeneration="0.25")
    r = host("sweep", "--case", cycle, "--vary", "feed.butene=0,3", "--at", "1", "--csv",
             str(tmp_path / "butene"))
    assert r.returncode == 0, r.stderr
    assert "best time on stream: 1 found, 0 still rising, 1 never positive" in r.stdout
    assert {row["feed.butene"]: row["best_time"] for row in table(tmp_path / "butene" / "sweep.csv")} \
        == {"0": "never positive", "3": "found"}
    r = host("sweep", "--vary", "bed.mass=1,2", "--at", "1", "--csv", str(tmp_path / "none"))
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("2 of 2 cases ran") and "best time" not in r.stdout
    assert all(row["t_best_h"] == row["best_time"] == ""
               for row in table(tmp_path / "none" / "sweep.csv"))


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


# Two sweeps started at once into one folder, as an overlapping requeue of
# a job does: one owns the folder, the other is refused before it writes.
# (MORVEL_SWEEP_RACES=20 runs each race twenty times.)
RACES = int(os.environ.get("MORVEL_SWEEP_RACES", "3"))


@pytest.mark.parametrize("mode", ["--force", "--resume"])
def test_two_sweeps_into_one_folder_one_owns_it(tmp_path, mode):
    # Some 150 cases on two threads each: a second or so, far longer than
    # a start.
    base = case_file(tmp_path, times="[0.0, 0.003]", cells="6")
    sweeps = {"a": ["--vary", "inlet.T=850:950:30", "--vary", "bed.mass=0.5:3:5"],
              "b": ["--vary", "inlet.T=850:950:30", "--vary", "bed.mass=0.5:3:5"] if mode ==
              "--resume" else ["--vary", "bed.mass=0.5:3:5", "--vary", "inlet.T=850:950:30"]}
    out = tmp_path / "out"

    def sweep(name, *more):
        return [HOST, "sweep", "--case", base, *sweeps[name], "--csv", str(out), "-j", "2", *more]

    r = host(*sweep("a")[1:])
    assert r.returncode == 0, r.stderr
    whole = without_wall(table(out / "sweep.csv"))
    assert len(whole) == 150
    lines = (out / "sweep.csv").read_text().splitlines(keepends=True)
    for race in range(RACES):
        if mode == "--resume":  # a third done, the rest for the two to run
            (out / "sweep.csv").write_text("".join(lines[:51]))
        runs = [subprocess.Popen(sweep(name, mode), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for name in ("a", "b")]
        ends = [(p.wait(timeout=120), *p.communicate()) for p in runs]
        assert sorted(code for code, _, _ in ends) == [0, 2], (race, ends)
        won = [code for code, _, _ in ends].index(0)
        _, _, said = ends[1 - won]
        assert said == (f"morvel-host: --csv {out}: another sweep is writing into this "
                        f"directory (it holds {out / 'sweep.csv'}); let it finish, or use "
                        "another --csv directory\n")
        # One sweep's rows, each case once, and resumable: nothing is left.
        got = table(out / "sweep.csv")
        assert len(got) == 150 and len({row["case"] for row in got}) == 150, race
        if mode == "--resume":
            assert without_wall(got) == whole
        again = host(*sweep("ab"[won], "--resume")[1:])
        assert again.returncode == 0, again.stderr
        assert again.stdout.startswith("0 of 0 cases ran"), again.stdout


def test_two_sweeps_into_a_new_folder_one_owns_it(tmp_path):
    # The one that creates the file waits a moment before it locks it
    # (MORVEL_ROWS_RACE_MS), as the system may make it wait: the other, that
    # found the empty file there, takes it, and only the first is refused.
    # Cases of some tenths of a second on one thread: the owner runs on
    # well past the other's start.
    base = case_file(tmp_path, times="[0.0, 1.0]", cells="400")
    for race in range(max(RACES, 10)):
        out = tmp_path / f"new{race}"
        args = [HOST, "sweep", "--case", base, "--vary", "inlet.T=850:950:10", "--csv", str(out),
                "-j", "1"]
        env = dict(os.environ, MORVEL_ROWS_RACE_MS="50") if race % 2 else None
        runs = [subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env=env) for _ in range(2)]
        ends = [(p.wait(timeout=120), *p.communicate()) for p in runs]
        assert sorted(code for code, _, _ in ends) == [0, 2], (race, ends)
        # Refused by the lock, or (if the owner had written its header
        # before the other looked) by the file being there.
        _, _, said = ends[[code for code, _, _ in ends].index(2)]
        assert said in [f"morvel-host: --csv {out}: another sweep is writing into this "
                        f"directory (it holds {out / 'sweep.csv'}); let it finish, or use "
                        "another --csv directory\n",
                        f"morvel-host: --csv {out}: {out / 'sweep.csv'} exists; --resume runs "
                        "the cases it lacks, --force replaces it\n"], race
        assert len(table(out / "sweep.csv")) == 10
    # An empty file left by a run that was killed is no sweep's rows.
    (out / "sweep.csv").write_text("")
    r = host(*args[1:])
    assert r.returncode == 0, r.stderr
    assert len(table(out / "sweep.csv")) == 10


# A finished sweep of four cases and its rows' lines, for --resume to meet
# as a user or an editor left them.
def finished(tmp_path):
    out = tmp_path / "done"
    args = ["sweep", "--case", case_file(tmp_path, times="[0.0, 0.001]", cells="4"), "--vary",
            "inlet.T=850,900", "--vary", "bed.mass=1,2", "--csv", str(out)]
    r = host(*args)
    assert r.returncode == 0, r.stderr
    return args, out / "sweep.csv", (out / "sweep.csv").read_text().splitlines(keepends=True)


def with_field(line, column, value):
    fields = line.rstrip("\n").split(",")
    fields[column] = value
    return ",".join(fields) + "\n"


@pytest.mark.parametrize("edit, said", [
    (lambda h, r: [h, with_field(r[0], 1, "875"), *r[1:]],
     "line 2: case {c} has inlet.T = 875, and this sweep's case {c} has {T}"),
    (lambda h, r: [h, ",".join(r[0].split(",")[:5]) + "\n", *r[1:]],
     "line 2: 5 fields where the header has {n}"),
    (lambda h, r: [h, r[0], *r[1:], r[0]], "line 6: case {c} is there twice"),
    (lambda h, r: [h, with_field(r[0], 0, "5"), *r[1:]],
     "line 2: '5' is not a case of this sweep (1 to 4)"),
    (lambda h, r: [h, with_field(r[0], 3, "fine"), *r[1:]],
     "line 2: the status 'fine' is none of ok, stopped: <reason>, failed: <reason>"),
    (lambda h, r: [h, with_field(r[0], 4, "1,5"), *r[1:]],
     "line 2: {n1} fields where the header has {n}"),
    (lambda h, r: [h.replace("yield", "Yield"), *r],
     "line 1 is another header than this sweep's rows have"),
], ids=["values", "cut to 5 fields", "twice", "no such case", "status", "a comma", "header"])
def test_resume_refuses_rows_edited_by_hand(tmp_path, edit, said):
    args, rows, lines = finished(tmp_path)
    header, first = lines[0], lines[1].split(",")
    text = "".join(edit(header, lines[1:]))
    rows.write_text(text)
    r = host(*args, "--resume")
    assert r.returncode == 2, r.stderr
    assert r.stderr == (f"morvel-host: --resume: {rows} "
                        + said.format(c=first[0], T=first[1], n=len(header.split(",")),
                                      n1=len(header.split(",")) + 1)
                        + "; mend the file, or --force to start over\n")
    assert rows.read_text() == text


@pytest.mark.parametrize("edit", [
    lambda lines: "".join(lines)[:20],  # a cut header: no row to keep
    lambda lines: "",  # an empty file
    lambda lines: "".join(lines[:3]) + lines[3][:40],  # a cut last row
    lambda lines: "".join(line.replace("\n", "\r\n") for line in lines[:3]),  # CRLF
    lambda lines: "".join(line.replace("\n", "\r\n") for line in lines[:3]) + lines[3][:9],
    # longer than the rows that take its place: cut off, not written over
    lambda lines: "".join(lines[:3]) + lines[3][:-1] + "5" * 1000,
], ids=["cut header", "empty", "cut last row", "CRLF", "CRLF, cut last row",
        "a long unfinished last row"])
def test_resume_keeps_what_is_whole_and_runs_the_rest(tmp_path, edit):
    args, rows, lines = finished(tmp_path)
    expected = without_wall(table(rows))
    kept = edit(lines)
    rows.write_bytes(kept.encode())
    r = host(*args, "--resume")
    assert r.returncode == 0, r.stderr
    whole = kept.count("\n")
    ran = 4 if whole == 0 else 4 - (whole - 1)
    assert r.stdout.startswith(f"{ran} of {ran} cases ran"), r.stdout
    text = rows.read_bytes().decode()
    assert without_wall(table(rows)) == expected
    # The whole lines kept as they were, the rest whole rows in the same
    # line ends.
    assert text.startswith(kept[:kept.rfind("\n") + 1])
    end = "\r\n" if "\r\n" in kept else "\n"
    assert text.count(end) == 5 and text.endswith(end)


def test_resume_names_the_library_and_the_base_case(tmp_path):
    args, rows, lines = finished(tmp_path)
    library = Path(HOST).parent / "libmorvel.so"
    r = host(*args, "--resume", "--library", FAULT_LIBRARY)
    assert r.returncode == 2
    assert f"were computed with another library (library " in r.stderr
    assert f" {library}; this run loads library " in r.stderr
    assert r.stderr.endswith(f" {FAULT_LIBRARY}); give that --library, use another --csv "
                             "directory, or --force to start over\n")
    # The same library under another name is the same library.
    copy = tmp_path / "copy of it.so"
    copy.write_bytes(library.read_bytes())
    rows.write_text("".join(lines[:3]))
    r = host(*args, "--resume", "--library", str(copy))
    assert r.returncode == 0, r.stderr
    assert "2 of 2 cases ran" in r.stdout
    # A base case one field apart is another sweep.
    i = args.index("--case")
    other = case_file(tmp_path, "other.toml", times="[0.0, 0.001]", cells="4",
                      particle_diameter="0.0030000000000000005")
    r = host(*args[:i + 1], other, *args[i + 2:], "--resume")
    assert r.returncode == 2
    assert "belongs to another sweep" in r.stderr


def test_the_digest_is_replaced_whole(tmp_path):
    # A hard link to the digest keeps the old one: the new file is renamed
    # over the name, never written through it.
    args, rows, lines = finished(tmp_path)
    digest = rows.parent / "sweep.digest"
    old = digest.read_text()
    os.link(digest, tmp_path / "linked")
    r = host(*args[:-2], "--vary", "feed.nitrogen=5", *args[-2:], "--force")
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "linked").read_text() == old
    assert digest.read_text() != old and digest.stat().st_nlink == 1
    assert sorted(p.name for p in rows.parent.iterdir()) == ["sweep.csv", "sweep.digest"]


def test_a_full_disk_leaves_whole_rows(tmp_path):
    # A file-size limit as a full disk: a write stops part-way, the file is
    # cut back to its last whole row, and --resume runs the rest.
    args, rows, lines = finished(tmp_path)
    limit = len(lines[0]) + len(lines[1]) + len(lines[2]) // 2
    r = subprocess.run([HOST, *args, "--force"], capture_output=True, text=True,
                       preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
    assert r.returncode == 1
    assert f"morvel-host: cannot write {rows}: File too large; the file is cut back to its " \
           "last whole row; --resume runs the rest\n" in r.stderr
    text = rows.read_text()
    assert text.endswith("\n") and text.count("\n") == 2
    assert r.stdout.startswith("1 of 4 cases ran")
    r = host(*args, "--resume")
    assert r.returncode == 0, r.stderr
    assert "3 of 3 cases ran" in r.stdout and len(table(rows)) == 4


def test_the_threads_are_the_cores_this_process_may_use(tmp_path):
    r = subprocess.run([HOST, *sweep_args(tmp_path, tmp_path / "one")], capture_output=True,
                       text=True, preexec_fn=lambda: os.sched_setaffinity(0, {0}))
    assert r.returncode == 0, r.stderr
    assert re.match(r"30 of 30 cases ran in \S+ s on 1 thread \(", r.stdout), r.stdout
    r = host(*sweep_args(tmp_path, tmp_path / "two", "-j", "3"))
    assert re.match(r"30 of 30 cases ran in \S+ s on 3 threads \(", r.stdout), r.stdout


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
    assert stderr.startswith("morvel-host: interrupted: no further case starts, the cases under "
                             "way finish (Ctrl-C again ends at once)\n")
    assert "interrupted: " in stderr and "--resume runs them" in stderr
    done = table(rows)
    assert 3 <= len(done) < 200
    assert all(r["status"] == "ok" and r["calls"] for r in done)
    assert rows.read_text().endswith("\n")
    assert f"{len(done)} of 200 cases ran" in stdout


    # A second Ctrl-C ends it at once, by the interrupt, as the help says,
    # while cases of a tenth of a second are under way.  It comes once the
    # first was seen, as a user's does: two sent together may arrive as one.
    slow = case_file(tmp_path, "slow.toml", times="[0.0, 1.0]", cells="400")
    p = subprocess.Popen([HOST, "sweep", "--case", slow, "--vary", "inlet.T=800:950:20",
                          "--csv", str(tmp_path / "twice"), "-j", "2"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    rows = tmp_path / "twice" / "sweep.csv"
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not (rows.exists() and rows.read_text().count("\n") > 2):
        time.sleep(0.01)
    p.send_signal(signal.SIGINT)
    assert p.stderr.readline() == ("morvel-host: interrupted: no further case starts, the cases "
                                   "under way finish (Ctrl-C again ends at once)\n")
    p.send_signal(signal.SIGINT)
    assert p.wait(timeout=60) == -signal.SIGINT
    p.stderr.close()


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
        (["--set", "bed.mass=3", "--vary", "inlet.P=1,2", "--vary", "bed.mass=1,2"],
         "--vary bed.mass=1,2: bed.mass is also set (--set bed.mass=3), whose value this would "
         "replace unseen: give the field to one option only"),
        (["--vary", "inlet.T=800", "--set", "cycle.coke_limit=0.01"],
         "--set cycle.coke_limit=0.01: ends a cycle, and the case has none: set "
         "cycle.regeneration"),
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
    assert not out.exists()


def test_a_sweep_that_writes_nothing_leaves_no_folder(tmp_path):
    # Refused after the folders were made (the plot's target, checked
    # after them), or unable to load its library: what it made goes again.
    for args, status, said in [
            (["--plot", str(tmp_path / "none" / "p.png")], 2, "--plot"),
            (["--library", str(tmp_path / "none.so")], 1, "none.so")]:
        r = host("sweep", "--vary", "inlet.T=800", "--csv", str(tmp_path / "a" / "b" / "c"), *args)
        assert r.returncode == status, r.stderr
        assert said in r.stderr
        assert sorted(p.name for p in tmp_path.iterdir()) == [], args


def test_the_directory_is_checked_before_the_first_case(tmp_path):
    (tmp_path / "file").write_text("")
    r = host("sweep", "--vary", "inlet.T=800", "--csv", str(tmp_path / "file"))
    assert r.returncode == 2
    assert f"--csv {tmp_path / 'file'}: cannot create the directory" in r.stderr
    (tmp_path / "d" / "sweep.csv").mkdir(parents=True)
    r = host("sweep", "--vary", "inlet.T=800", "--csv", str(tmp_path / "d"))
    assert r.returncode == 2
    assert "sweep.csv: is a directory" in r.stderr


def test_help_says_what_an_existing_file_needs_and_lists_every_column(tmp_path):
    r = host("sweep", "--help")
    assert r.returncode == 0
    text = " ".join(r.stdout.split())
    assert "An existing sweep.csv is refused unless --resume" in text
    assert "solver.cells" in text and "inlet.T" in text
    r = host("sweep", "--vary", "cycle.regeneration=1", "--at", "1", "--csv", str(tmp_path))
    header = (tmp_path / "sweep.csv").read_text().splitlines()[0].split(",")
    assert [c for c in header if not re.search(rf"(?<![\w.]){re.escape(c)}(?![\w.])", text)] \
        == []
    assert "a second Ctrl-C ends the program at once, as an interrupt ends any (a shell shows " \
        "130)" in text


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


def stand_in(tmp_path):
    """The environment of a run whose gnuplot is the stand-in, keeping its
    script and data in tmp_path/kept."""
    return dict(os.environ, PATH=f"{Path(__file__).parent / 'doubles'}:{os.environ['PATH']}",
                MORVEL_GNUPLOT_KEEP=str(tmp_path / "kept"))


def test_a_sample_beyond_the_limit_is_quoted_as_typed(tmp_path):
    r = host("sweep", "--vary", "inlet.T=800:900:3", "--sample", "lhs:100000000000000000000",
             "--csv", str(tmp_path / "s"))
    assert r.returncode == 2
    assert ("--sample lhs:100000000000000000000: the number of points must be from 1 to "
            "100000000") in r.stderr


def test_a_best_time_no_case_can_have_is_refused_before_the_first_case(tmp_path):
    out = tmp_path / "s"
    r = host("sweep", "--vary", "bed.mass=1,2", "--csv", str(out), "--plot",
             str(tmp_path / "p.png"), "--plot-figures", "yield,t_best_h")
    assert r.returncode == 2, r.stderr
    assert ("--plot-figures yield,t_best_h: t_best_h is a best time on stream, which only a "
            "case with a cycle has, and no case of this sweep has one") in r.stderr
    assert not (out / "sweep.csv").exists()


@pytest.mark.parametrize(
    "args, code, said, drawn, left_out",
    [
        # No best time found (the production still rises at 1 h): drawn
        # without it.
        (["--vary", "cycle.regeneration=4,5", "--at", "1", "--plot-figures", "yield,t_best_h"],
         0, "no row has a value of t_best_h, which the picture leaves out", ["yield"],
         ["t_best_h"]),
        # Every case stopped at the pressure floor: nothing to draw.
        (["--vary", "inlet.P=0.01,0.02"], 1,
         "no row has a value of conversion, yield, selectivity, nothing to draw", None, None),
    ],
)
def test_what_no_row_has_a_value_of_is_said_not_drawn(tmp_path, args, code, said, drawn,
                                                      left_out):
    base = case_file(tmp_path, times="[0.0, 0.01, 1.0]", cells="6")
    png = tmp_path / "p.png"
    r = host("sweep", "--case", base, *args, "--csv", str(tmp_path / "s"), "--plot", str(png),
             env=stand_in(tmp_path))
    assert r.returncode == code, r.stderr
    assert f"--plot {png}: {said}" in r.stderr
    if drawn is None:
        assert not png.exists()
        return
    script = (tmp_path / "kept" / "plot.gp").read_text()
    assert all(f"title '{f}'" in script for f in drawn)
    assert not any(f"title '{f}'" in script for f in left_out)


def test_a_best_time_map_is_not_titled_with_the_reported_time(tmp_path):
    base = case_file(tmp_path, times="[0.0, 0.01, 1.0]", cells="6")
    r = host("sweep", "--case", base, "--vary", "cycle.regeneration=0.05:0.25:3", "--vary",
             "bed.mass=1,2", "--at", "1", "--csv", str(tmp_path / "s"), "--plot",
             str(tmp_path / "p.png"), "--plot-figures", "t_best_h", env=stand_in(tmp_path))
    assert r.returncode == 0, r.stderr
    script = (tmp_path / "kept" / "plot.gp").read_text()
    assert "set title 't_best_h'\n" in script
    assert "h on stream" not in script
    r = host("sweep", "--case", base, "--vary", "bed.mass=1,2", "--vary", "inlet.T=850,900",
             "--at", "0.01", "--csv", str(tmp_path / "o"), "--plot", str(tmp_path / "o.png"),
             env=stand_in(tmp_path))
    assert r.returncode == 0, r.stderr
    script = (tmp_path / "kept" / "plot.gp").read_text()
    assert "set title 'yield at t = 0.01 h on stream'\n" in script


@pytest.mark.parametrize(
    "base_cycle, varies, drawn",
    [
        # A case with a cycle is judged by the cycle's end: its production
        # and when it ends, against one field; its production on a map.
        ("0.25", ["--vary", "bed.mass=1:2:3"], ["cycle_production_kmol_per_h", "t_end_h"]),
        ("0.25", ["--vary", "bed.mass=1,2", "--vary", "inlet.T=850,900"],
         ["cycle_production_kmol_per_h"]),
        # Varying the regeneration gives every case a cycle.
        (None, ["--vary", "cycle.regeneration=0.2,0.3"],
         ["cycle_production_kmol_per_h", "t_end_h"]),
        # Without a cycle, the outlet's fractions and yield.
        (None, ["--vary", "bed.mass=1:2:3"], ["conversion", "yield", "selectivity"]),
        (None, ["--vary", "bed.mass=1,2", "--vary", "inlet.T=850,900"], ["yield"]),
    ],
)
def test_the_figures_drawn_by_default_follow_the_cycle(tmp_path, base_cycle, varies, drawn):
    edits = {"regeneration": base_cycle} if base_cycle else {}
    base = case_file(tmp_path, times="[0.0, 0.01, 0.1, 1.0]", cells="6", **edits)
    r = host("sweep", "--case", base, *varies, "--csv", str(tmp_path / "s"), "--plot",
             str(tmp_path / "p.png"), env=stand_in(tmp_path))
    assert r.returncode == 0, r.stderr
    script = (tmp_path / "kept" / "plot.gp").read_text()
    if len(drawn) == 1:
        assert re.search(rf"^set title '{drawn[0]}( at t = 1 h on stream)?'$", script, re.M)
    else:
        assert re.findall(r"title '([a-z_]+)'", script) == drawn
    # The data drawn are the rows' values of those figures.
    rows = table(tmp_path / "s" / "sweep.csv")
    k = len([v for v in varies if v == "--vary"])
    want = sorted(tuple(float(row[c]) for c in [*row.keys()][1:1 + k]) +
                  tuple(float(row[f]) for f in drawn) for row in rows)
    got = sorted(tuple(float(v) for v in line.split())
                 for line in (tmp_path / "kept" / "sweep.dat").read_text().splitlines() if line)
    assert got == want


def test_the_ticks_of_a_figure_that_barely_moves_are_told_apart(tmp_path):
    # The mean coke moves in its sixth digit over these flows of nitrogen:
    # ticks a tenth of its range apart still read differently.
    base = case_file(tmp_path, times="[0.0, 0.01]", cells="6")
    r = host("sweep", "--case", base, "--vary", "feed.nitrogen=6.8:6.80004:5", "--csv",
             str(tmp_path / "s"), "--plot", str(tmp_path / "p.png"), "--plot-figures",
             "yield,coke_mean", env=stand_in(tmp_path))
    assert r.returncode == 0, r.stderr
    script = (tmp_path / "kept" / "plot.gp").read_text()
    formats = re.findall(r"^set format y '(%\.\d+g)'$", script, re.M)
    assert len(formats) == 2  # the fractions' panel, the coke's
    coke = [float(line.split()[2]) for line in
            (tmp_path / "kept" / "sweep.dat").read_text().splitlines()]
    lo, hi = min(coke), max(coke)
    ticks = [lo + (hi - lo) * k / 10 for k in range(11)]
    assert len({f"{t:g}" for t in ticks}) < 11  # six digits repeat a label
    labels = [formats[1] % t for t in ticks]
    assert len(set(labels)) == 11, labels


@pytest.mark.parametrize("how, when", [("exit", "during a solve"), ("load-exit", "while loading")])
def test_a_library_that_ends_the_process_ends_the_sweep_as_a_failure(tmp_path, how, when):
    # exit(0) from an export would otherwise be the sweep's status: 0, with
    # no row written and nothing said.
    lib = os.environ["MORVEL_STOP_FAULT_LIBRARY"]
    r = host("sweep", "--library", lib, "--vary", "inlet.T=850,900", "--csv", str(tmp_path / "s"),
             env=dict(os.environ, MORVEL_FAULT_STOP=how))
    assert r.returncode == 1, r.stderr
    assert f"morvel-host: library '{lib}' ended the process {when}: the run did not finish\n" \
        in r.stderr
    assert "wrote" not in r.stdout
