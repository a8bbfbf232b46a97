"""morvel-host.exe reactor under Wine, as a Windows user meets it: the same
figures as the Linux build, Windows paths, and the plot through gnuplot.exe
found on PATH (a stand-in that writes a small PNG)."""

import csv
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

WINE = os.environ["MORVEL_WINE"]
HOST = os.environ["MORVEL_HOST_EXE"]
LIBRARY = os.environ["MORVEL_DLL"]
STANDIN = os.environ["MORVEL_GNUPLOT_STANDIN_DIR"]
# Our DLL with the butene coking rate r(2) (1 + 2^-40) above 1000 K.
RATE_FAULT = os.environ["MORVEL_RATE_FAULT_DLL"]
# Our DLL whose fifth viscosity call (or its loading) does what
# MORVEL_FAULT_STOP says.
STOP_FAULT = os.environ["MORVEL_STOP_FAULT_DLL"]
LINUX_HOST = Path(os.environ.get("MORVEL_LINUX_HOST", ""))
PNG = b"\x89PNG\r\n\x1a\n"

# Both builds run the same solver; only the C runtime's exp and pow differ
# (msvcrt's against glibc's, in the last bit or two), and the adaptive
# steps carry that on, up to where a step is accepted on one and refused on
# the other.  Each column's largest difference relative to its largest
# magnitude: measured 1.4e-9 at most on these cases (the coke of a bed fed
# no butene), a tenth of the solver's tolerances and below; 7.8e-8 on the
# held conversion, whose roots on the pass carry those last bits into the
# inlet temperature of every pass.
RELATIVE = 1e-7


def windows(path):
    """A Linux path as Wine's Windows programs name it: Z:\\ and backslashes."""
    return "Z:" + str(path).replace("/", "\\")


def exe(*args, path_dirs=(), **kw):
    env = dict(os.environ)
    env["WINEPATH"] = ";".join(windows(d) for d in path_dirs)
    return subprocess.run([WINE, HOST, *args, "--library", windows(LIBRARY)],
                          capture_output=True, text=True, env=env, **kw)


def linux(*args):
    return subprocess.run([str(LINUX_HOST), *args], capture_output=True, text=True)


def case_text(**edits):
    text = exe("reactor", "--print-case").stdout.replace("\r\n", "\n")
    for key, value in edits.items():
        # (A key the case leaves out is a comment in the printed case.)
        text, n = re.subn(rf"^(# )?{key}( = |: ).*$", f"{key} = {value}", text, flags=re.M)
        assert n == 1, key
    return text


CASES = {
    "default": {},
    "isothermal": {"energy": '"isothermal"', "pressure_drop": "false"},
    "no butene": {"butene": "0.0", "times": "[0.0, 0.01, 1.0]"},
    "cycle": {"regeneration": "0.25"},
    # The inlet's course over time on stream, on a 4 kg bed in cycles.
    "course": {"T": "[[0.0, 402.0], [0.05325, 434.0], [0.1775, 607.0], [0.284, 978.0], "
                    "[0.355, 980.0]]", "mass": "4.0", "regeneration": "0.3"},
    # Held to the fresh bed's conversion: a root on the pass at every pass.
    "held": {"T": '{ start = 400.0, hold = "conversion", max = 980.0 }', "mass": "4.0",
             "regeneration": "0.3"},
}


def rows(path):
    return list(csv.reader(open(path, newline="")))


def same_figures(a, b):
    """Each column within RELATIVE of its largest magnitude; the carbon
    balance is round-off in both, and is only checked to be that."""
    assert a[0] == b[0] and len(a) == len(b)
    worst = 0.0
    for j, name in enumerate(a[0]):
        x = [r[j] for r in a[1:]]
        y = [r[j] for r in b[1:]]
        assert [v == "" for v in x] == [v == "" for v in y], name
        pairs = [(float(u), float(v)) for u, v in zip(x, y) if u and v]
        if name == "carbon_balance_error":
            assert all(abs(u) < 1e-6 and abs(v) < 1e-6 for u, v in pairs)
            continue
        scale = max((abs(v) for _, v in pairs), default=0.0) or 1.0
        change = max((abs(u - v) for u, v in pairs), default=0.0) / scale
        assert change <= RELATIVE, (name, change)
        worst = max(worst, change)
    return worst


@pytest.mark.skipif(not LINUX_HOST.is_file(), reason="no Linux build to compare with")
@pytest.mark.parametrize("name", list(CASES))
def test_the_same_figures_as_the_linux_build(tmp_path, name):
    # A case file and an output folder with a space in the name, given as
    # Windows paths.
    folder = tmp_path / "my runs"
    folder.mkdir()
    case = folder / "case one.toml"
    case.write_text(case_text(**CASES[name]))
    w = exe("reactor", "--case", windows(case), "--csv", windows(folder / "win out"))
    assert w.returncode == 0, w.stderr
    l = linux("reactor", "--case", str(case), "--csv", str(folder / "linux out"))
    assert l.returncode == 0, l.stderr
    for f in ["outlet.csv", "profiles.csv"]:
        worst = same_figures(rows(folder / "win out" / f), rows(folder / "linux out" / f))
        print(f"{name} {f}: largest relative difference {worst:.3g}")
    # The table the same line for line but the calls' wall time, and the
    # report names the files as the user gave them.
    wt = [x for x in w.stdout.splitlines() if "wall time" not in x and "wrote" not in x]
    lt = [x for x in l.stdout.splitlines() if "wall time" not in x and "wrote" not in x]
    assert len(wt) == len(lt)
    assert wt[:3] == lt[:3]  # the case line, the enthalpy flow in, the header
    # The best time on stream and its figures, to the digits shown but the
    # last.
    wb = [x for x in wt if x.startswith("best time on stream")]
    lb = [x for x in lt if x.startswith("best time on stream")]
    assert len(wb) == len(lb) == (1 if name in ("cycle", "course", "held") else 0)
    for a, b in zip(wb, lb):
        numbers = r"[-+]?[0-9.]+(?:e[-+]?[0-9]+)?"
        for u, v in zip(re.findall(numbers, a), re.findall(numbers, b), strict=True):
            assert float(u) == pytest.approx(float(v), rel=2e-5), (a, b)
    assert f"wrote {windows(folder / 'win out')}\\outlet.csv" in w.stdout


def estimate(stdout):
    """{column label: largest relative change} of `--error-estimate`."""
    after = stdout.split("\nerror estimate: ", 1)[1]
    return {m[1]: float(m[2]) for m in re.finditer(r"^ *(\S+) +(\d\.\d\de[-+]\d+)", after, re.M)}


def labels(stdout):
    """The printed tables' column labels, in the order of outlet.csv's
    columns: the outlet table's, then the run table's after its t/h."""
    headers = [l.split() for l in stdout.splitlines() if l.split()[:1] == ["t/h"]]
    return headers[0] + (headers[1][1:] if len(headers) > 1 else [])


# Hot and lean in nitrogen, with a cycle: of a sweep of 221 cases (inlet.T
# 800 to 950 K, feed.nitrogen 2 to 10 kmol/h) the one whose figures the
# two builds give furthest apart, the best time on stream 4.6e-7.
HOT_CYCLE = {"T": "937.5", "nitrogen": "3.5", "regeneration": "0.25"}
ESTIMATE_SHARE = 3


@pytest.mark.skipif(not LINUX_HOST.is_file(), reason="no Linux build to compare with")
@pytest.mark.parametrize("edits", [CASES["default"], CASES["isothermal"], HOT_CYCLE],
                         ids=["default", "isothermal", "hot cycle"])
def test_the_builds_agree_within_the_runs_own_error_estimate(tmp_path, edits):
    # The two C runtimes' exp and pow differ in the last bit, the adaptive
    # steps follow that, and the call counts differ: what the figures share
    # is their accuracy.  Every estimated column of the Windows run lies
    # within a few times (ESTIMATE_SHARE) the Linux run's own estimate of
    # its error, relative to the column's largest magnitude as the estimate
    # is; the best time on stream (from a sweep's row, at full precision)
    # likewise.  An estimate from a refined run is itself an estimate: the
    # coke at the inlet, a point of its own integrated in time, moves less
    # under refinement (4e-9) than the builds' steps move it (9e-9).
    name = "-".join(edits) or "default"
    case = tmp_path / "case.toml"
    case.write_text(case_text(**edits))
    l = linux("reactor", "--case", str(case), "--csv", str(tmp_path / "linux"), "--error-estimate")
    assert l.returncode == 0, l.stderr
    w = exe("reactor", "--case", windows(case), "--csv", windows(tmp_path / "win"))
    assert w.returncode == 0, w.stderr
    error = estimate(l.stdout)
    a, b = rows(tmp_path / "win" / "outlet.csv"), rows(tmp_path / "linux" / "outlet.csv")
    assert a[0] == b[0] and len(a) == len(b)
    compared = 0
    # The printed tables leave out a column the case has no value of (the
    # production without a cycle); outlet.csv holds it empty.
    shown = [c for j, c in enumerate(b[0]) if any(r[j] for r in b[1:])]
    for name_csv, label in zip(shown, labels(l.stdout)):
        if label not in error:
            continue
        j = a[0].index(name_csv)
        pairs = [(float(u[j]), float(v[j])) for u, v in zip(a[1:], b[1:]) if u[j] and v[j]]
        scale = max(abs(v) for _, v in pairs) or 1.0
        change = max(abs(u - v) for u, v in pairs) / scale
        print(f"{name} {label}: {change:.2g} apart, estimate {error[label]:.2g}")
        assert change <= ESTIMATE_SHARE * error[label], (label, change, error[label])
        compared += 1
    assert compared == len(error) - ("t_best" in error)
    if "t_best" in error:
        # One case as a sweep's row: t_best_h and the production at it.
        sweep = ["sweep", "--case", str(case), "--vary", f"cycle.regeneration={edits['regeneration']}"]
        l = linux(*sweep, "--csv", str(tmp_path / "linux sweep"))
        w = exe(*[windows(case) if a == str(case) else a for a in sweep],
                "--csv", windows(tmp_path / "win sweep"))
        assert l.returncode == w.returncode == 0, l.stderr + w.stderr
        lr = next(csv.DictReader(open(tmp_path / "linux sweep" / "sweep.csv", newline="")))
        wr = next(csv.DictReader(open(tmp_path / "win sweep" / "sweep.csv", newline="")))
        for column, label in [("t_best_h", "t_best"), ("best_production_kmol_per_h", "cycle/kmol/h")]:
            u, v = float(wr[column]), float(lr[column])
            print(f"{name} {column}: {abs(u - v) / v:.2g} apart, estimate {error[label]:.2g}")
            assert abs(u - v) / v <= ESTIMATE_SHARE * error[label], (column, u, v, error[label])


@pytest.mark.skipif(not LINUX_HOST.is_file(), reason="no Linux build to compare with")
def test_a_stop_on_the_pressure_floor_says_the_same(tmp_path):
    case = tmp_path / "case.toml"
    case.write_text(case_text(area="0.002", times="[0.0, 0.01]"))
    w = exe("reactor", "--case", windows(case))
    l = linux("reactor", "--case", str(case))
    assert w.returncode == l.returncode == 1
    assert "the pressure drop exceeds the inlet pressure at W = 0.00409407 kg" in w.stderr
    assert w.stderr.replace("\r\n", "\n") == l.stderr


def test_the_plot_through_gnuplot_on_path(tmp_path):
    folder = tmp_path / "plots here"
    folder.mkdir()
    case = folder / "case.toml"
    case.write_text(case_text(times="[0.0, 0.01]", cells="5"))
    target = folder / "bed figure.png"
    keep = tmp_path / "script.gp"
    os.environ["MORVEL_GNUPLOT_KEEP"] = windows(keep)
    try:
        r = exe("reactor", "--case", windows(case), "--plot", windows(target),
                path_dirs=[STANDIN])
    finally:
        del os.environ["MORVEL_GNUPLOT_KEEP"]
    assert r.returncode == 0, r.stderr
    assert target.read_bytes().startswith(PNG)
    script = keep.read_text()
    assert "set terminal pngcairo" in script and "plot.png'" in script
    # Installed beside the target through a temporary file: nothing else left.
    assert sorted(p.name for p in folder.iterdir()) == ["bed figure.png", "case.toml"]


def test_without_gnuplot_the_plot_is_refused_before_the_solve(tmp_path):
    r = exe("reactor", "--plot", windows(tmp_path / "p.png"))
    assert r.returncode == 2
    assert "--plot needs gnuplot, which is not on PATH" in r.stderr
    assert "gnuplot.info" in r.stderr
    assert r.stdout == ""  # refused before any table


def test_folders_named_in_any_script(tmp_path):
    # The wide command line reaches every open: a case, CSV files and a plot
    # in folders a narrow code page cannot name.
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
    for name in ["Düsseldorf", "東京 データ"]:
        folder = tmp_path / name
        folder.mkdir()
        case = folder / "fall ü.toml"
        case.write_text(case_text(times="[0.0, 0.01]", cells="5"))
        r = subprocess.run(
            [WINE, HOST, "reactor", "--case", windows(case), "--csv", windows(folder / "out"),
             "--plot", windows(folder / "bild ß.png"), "--library", windows(LIBRARY)],
            capture_output=True, encoding="utf-8", errors="replace",
            env=dict(env, WINEPATH=windows(STANDIN)))
        assert r.returncode == 0, r.stderr
        assert f"wrote {windows(folder / 'out')}\\outlet.csv and " in r.stdout
        assert f"wrote {windows(folder / 'bild ß.png')}" in r.stdout
        assert len(rows(folder / "out" / "outlet.csv")) == 1 + 2
        assert (folder / "bild ß.png").read_bytes().startswith(PNG)
        assert sorted(p.name for p in folder.iterdir()) == ["bild ß.png", "fall ü.toml", "out"]
        # A refusal names the path as given.
        r = subprocess.run([WINE, HOST, "reactor", "--case", windows(folder / "none.toml"),
                            "--library", windows(LIBRARY)],
                           capture_output=True, encoding="utf-8", errors="replace", env=env)
        assert r.returncode == 2
        assert f"--case {windows(folder / 'none.toml')}: no such file" in r.stderr


def test_compare_in_folders_named_in_any_script(tmp_path):
    # Both libraries, each in a process of its own, and the differences
    # file, in folders a narrow code page cannot name.
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
    for name in ["Düsseldorf", "東京 データ"]:
        folder = tmp_path / name
        folder.mkdir()
        ours, other = folder / "unsere ü.dll", folder / "andere ß.dll"
        shutil.copy(LIBRARY, ours)
        shutil.copy(RATE_FAULT, other)
        diffs = folder / "Abweichungen ü.csv"
        r = subprocess.run([WINE, HOST, "compare", windows(other), "--states", "2000",
                            "--csv", windows(diffs), "--library", windows(ours)],
                           capture_output=True, encoding="utf-8", errors="replace", env=env)
        assert r.returncode == 1, r.stderr
        assert f"ours:  {windows(ours)}\nother: {windows(other)}\n" in r.stdout.replace("\r\n", "\n")
        assert "differs: MORVEL_PUGCTSL r(2) by " in r.stdout
        assert "note:" not in r.stdout  # two files, loaded apart
        with open(diffs, newline="") as f:
            lines = list(csv.DictReader(f))
        assert lines and {(l["export"], l["output"]) for l in lines} == {("MORVEL_PUGCTSL", "r(2)")}
        assert all(float(l["T"]) > 1000 for l in lines)
        assert sorted(p.name for p in folder.iterdir()) == sorted([ours.name, other.name, diffs.name])


@pytest.mark.parametrize("how, doing", [("exit", "during a solve"), ("load-exit", "while loading")])
def test_a_library_that_ends_the_process_ends_the_run_as_a_failure(tmp_path, how, doing):
    r = subprocess.run([WINE, HOST, "reactor", "--library", windows(STOP_FAULT),
                        "--csv", windows(tmp_path / "out")], capture_output=True, text=True,
                       env=dict(os.environ, MORVEL_FAULT_STOP=how))
    assert r.returncode == 1, r.stderr
    assert (f"morvel-host: library '{windows(STOP_FAULT)}' ended the process {doing}: "
            "the run did not finish") in r.stderr
    assert not (tmp_path / "out" / "outlet.csv").exists()


def test_a_read_only_file_is_refused_before_the_solve(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    locked = out / "profiles.csv"
    locked.write_text("an earlier run")
    locked.chmod(0o444)
    r = exe("reactor", "--csv", windows(out))
    assert r.returncode == 2, r.stderr
    assert "profiles.csv: the file is read-only" in r.stderr
    assert r.stdout == ""
    assert locked.read_text() == "an earlier run"
    assert sorted(p.name for p in out.iterdir()) == ["profiles.csv"]


def test_a_second_run_replaces_the_files_whole(tmp_path):
    # The rename over an earlier file, as Windows does it.
    out = tmp_path / "out"
    for times in ["[0.0, 0.01, 1.0]", "[0.0]"]:
        case = tmp_path / "case.toml"
        case.write_text(case_text(times=times, cells="5"))
        r = exe("reactor", "--case", windows(case), "--csv", windows(out))
        assert r.returncode == 0, r.stderr
    assert len(rows(out / "outlet.csv")) == 1 + 1
    assert sorted(p.name for p in out.iterdir()) == ["outlet.csv", "profiles.csv"]


def test_the_system_says_which_library_it_could_not_load(tmp_path):
    bogus = tmp_path / "not a library.dll"
    bogus.write_text("not a DLL")
    r = subprocess.run([WINE, HOST, "call", "MORVEL_PUGCTHT", "--library", windows(bogus)],
                       capture_output=True, text=True)
    assert r.returncode == 1
    assert f"cannot load library '{windows(bogus)}': error " in r.stderr
    assert "%1" not in r.stderr


def test_an_unknown_solver_is_named_in_our_words():
    r = exe("reactor", "--solver", "cvode")
    assert r.returncode == 2
    assert "morvel-host: --solver cvode: must be auto or explicit" in r.stderr


@pytest.mark.parametrize("subcommand", [["reactor"], ["sweep", "--vary", "inlet.T=600,700"]])
def test_what_ends_a_cycle_without_one_is_refused_in_the_case_s_words(tmp_path, subcommand):
    r = exe(*subcommand, "--csv", windows(tmp_path / "out"), "--set", "cycle.coke_limit=0.01")
    assert r.returncode == 2
    assert ("morvel-host: --set cycle.coke_limit=0.01: ends a cycle, and the case has none: set "
            "cycle.regeneration, the hours off stream, or leave coke_limit out") in r.stderr
    assert not (tmp_path / "out").exists()
