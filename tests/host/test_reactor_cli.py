"""morvel-host as a user meets it: every write checked, outputs checked
before the solve, partial results kept, the plot drawn for any list of
times, and the small things (version, defaults, shortest decimals)."""

import os
import pty
import re
import signal
import subprocess
import time
from pathlib import Path

import pytest

HOST = os.environ["MORVEL_HOST"]
BUILD = Path(HOST).parent
FAULT_LIBRARY = os.environ["MORVEL_COKE_FAULT_LIBRARY"]
EMPTY_LIBRARY = os.environ["MORVEL_EMPTY_LIBRARY"]
CASES = Path(__file__).parent / "cases"
PNG = b"\x89PNG\r\n\x1a\n"


def host(*args, **kw):
    return subprocess.run([HOST, *args], capture_output=True, text=True, **kw)


def case_file(tmp_path, **edits):
    """The default case with `key = value` lines replaced."""
    text = host("reactor", "--print-case").stdout
    for key, value in edits.items():
        text, n = re.subn(rf"^{key} = .*$", f"{key} = {value}", text, flags=re.M)
        assert n == 1, key
    path = tmp_path / "case.toml"
    path.write_text(text)
    return str(path)


# --- refusals


@pytest.mark.parametrize(
    "args, message",
    [
        (["--case", str(CASES / "negative_mass.toml")], "negative_mass.toml: bed.mass = -1.0: "),
        (["--case", "/nonexistent/case.toml"], "--case: File does not exist: /nonexistent/case.toml"),
        (["--library", EMPTY_LIBRARY], f"library '{EMPTY_LIBRARY}' has no export 'MORVEL_PUAVMOLW'"),
        (["--cells", "0", "--print-case"], "solver.cells = 0"),
    ],
)
def test_a_refused_case_or_library_says_why(args, message):
    r = host("reactor", *args)
    assert r.returncode != 0
    assert message in r.stderr


def test_the_printed_case_reads_back_as_itself(tmp_path):
    first = host("reactor", "--print-case")
    assert first.returncode == 0, first.stderr
    path = tmp_path / "case.toml"
    path.write_text(first.stdout)
    again = host("reactor", "--case", str(path), "--print-case")
    assert again.returncode == 0, again.stderr
    assert again.stdout == first.stdout


# --- every write is checked


@pytest.mark.parametrize(
    "args, what",
    [
        (["reactor", "--print-case"], "the case"),
        (["reactor", "--case", "{short}"], "the table"),
        (["call", "MORVEL_PUGCTSL"], "the outputs"),
    ],
)
def test_a_full_stdout_is_a_failure(tmp_path, args, what):
    args = [a.replace("{short}", case_file(tmp_path, times="[0.0]")) for a in args]
    with open("/dev/full", "w") as full:
        r = subprocess.run([HOST, *args], stdout=full, stderr=subprocess.PIPE, text=True)
    assert r.returncode == 1
    assert f"cannot write {what} to standard output: No space left on device" in r.stderr


@pytest.mark.parametrize(
    "option, value, message",
    [
        ("--csv", "", "--csv: the directory name is empty"),
        ("--plot", "", "--plot: the file name is empty"),
        ("--csv", "/proc/self", "--csv /proc/self: cannot write files there"),
        ("--csv", "{file}/sub", "cannot create the directory"),
        ("--plot", "/nonexistent/dir/out.png", "the directory /nonexistent/dir does not exist"),
        ("--plot", "/proc/out.png", "--plot /proc/out.png: cannot write files in /proc"),
        ("--plot", "{dir}", "is a directory"),
    ],
)
def test_output_paths_are_refused_before_the_solve(tmp_path, option, value, message):
    (tmp_path / "file").write_text("")
    value = value.replace("{file}", str(tmp_path / "file")).replace("{dir}", str(tmp_path))
    r = host("reactor", option, value)
    assert r.returncode == 2, r.stderr
    assert message in r.stderr
    assert r.stdout == ""  # refused before any table


def test_a_plot_name_with_an_apostrophe_draws(tmp_path):
    target = tmp_path / "Bob's bed.png"
    r = host("reactor", "--case", case_file(tmp_path, times="[0.0, 0.01]"), "--plot", str(target))
    assert r.returncode == 0, r.stderr
    assert target.read_bytes().startswith(PNG)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["Bob's bed.png", "case.toml"]


# --- nothing lost


def test_a_later_failure_keeps_the_rows_computed(tmp_path):
    # The fault library's kinetics turn NaN past a coke content reached
    # after 0.001 h on stream.
    out = tmp_path / "out"
    r = host("reactor", "--library", FAULT_LIBRARY, "--csv", str(out), "--plot", str(out / "p.png"))
    assert r.returncode == 1
    assert "the 4 of 10 output times up to t = 0.001 h are complete and written to" in r.stderr
    assert "the later ones are missing" in r.stderr
    rows = [l.split()[0] for l in r.stdout.splitlines() if re.match(r"^ +[0-9.e-]+ +[0-9]", l)]
    assert rows == ["0", "0.0001", "0.0003", "0.001"]
    assert len((out / "outlet.csv").read_text().splitlines()) == 1 + 4
    assert (out / "p.png").read_bytes().startswith(PNG)


def test_a_reader_that_goes_away_does_not_lose_the_files(tmp_path):
    out = tmp_path / "out"
    p = subprocess.Popen([HOST, "reactor", "--csv", str(out)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    p.stdout.close()  # as `| true` does
    err = p.stderr.read()
    assert p.wait() == 1
    assert "standard output: Broken pipe" in err
    assert len((out / "outlet.csv").read_text().splitlines()) == 1 + 10
    assert len((out / "profiles.csv").read_text().splitlines()) == 1 + 10 * 41


def test_ctrl_c_while_plotting_leaves_no_scratch_behind(tmp_path):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    times = "[" + ", ".join(str(i / 1000) for i in range(200)) + "]"
    case = case_file(tmp_path, times=times, cells="5")
    target = tmp_path / "p.png"
    env = dict(os.environ, TMPDIR=str(scratch))
    for _ in range(5):  # the plot lasts a fraction of a second: catch it
        p = subprocess.Popen([HOST, "reactor", "--case", case, "--plot", str(target)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             env=env, start_new_session=True)
        while p.poll() is None and not any(scratch.iterdir()):
            time.sleep(0.001)
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGINT)
            p.wait()
            break
    else:
        pytest.fail("the plot never started")
    assert p.returncode == -signal.SIGINT
    assert list(scratch.iterdir()) == []
    # gnuplot may finish its picture before the interrupt takes effect: the
    # file is then whole, never a part.
    assert not target.exists() or target.read_bytes().startswith(PNG)
    assert [f.name for f in tmp_path.iterdir() if f.name.startswith(".")] == []


# --- the plot


@pytest.mark.parametrize(
    "times",
    ["[0.5]", "[0.0]", "[0.001, 0.01, 0.1, 1.0]",
     "[" + ", ".join(str(i / 100) for i in range(100)) + "]"],
)
def test_the_plot_draws_for_any_list_of_times(tmp_path, times):
    target = tmp_path / "p.png"
    r = host("reactor", "--case", case_file(tmp_path, times=times, cells="5"), "--plot", str(target))
    assert r.returncode == 0, r.stderr
    assert target.read_bytes().startswith(PNG)
    assert "Warning" not in r.stderr


def test_no_butene_shows_undefined_figures(tmp_path):
    out = tmp_path / "out"
    r = host("reactor", "--case", case_file(tmp_path, butene="0.0", times="[0.0, 1.0]"),
             "--csv", str(out), "--plot", str(out / "p.png"))
    assert r.returncode == 0, r.stderr
    assert "inf" not in r.stdout and "nan" not in r.stdout.lower().replace("n/a", "")
    assert re.search(r"^ +0 +n/a +n/a +n/a ", r.stdout, re.M)
    row = (out / "outlet.csv").read_text().splitlines()[1].split(",")
    assert row[1:4] == ["", "", ""]


# --- small things


def test_version_help_and_exit_codes():
    # The CMake project version, which ctest passes.
    assert host("--version").stdout.strip() == f"morvel-host {os.environ['MORVEL_VERSION']}"
    h = host("reactor", "--help").stdout
    for default in ["--cells INT=40", "--bed-rtol FLOAT=1e-06", "--bed-atol FLOAT=1e-14",
                    "--time-rtol FLOAT=1.5e-06", "--time-atol FLOAT=1e-12",
                    "273.15 to 1500 K", "Exit codes: 0 done; 1 "]:
        assert default in h
    assert host("reactor", "--no-such-option").returncode == 2
    assert host("reactor", "--cells", "x").returncode == 2


def test_call_prints_the_shortest_decimal_that_reads_back():
    out = host("call", "MORVEL_PUGCTHT").stdout
    assert re.search(r"^dH\(2\) += 0\.12552 ", out, re.M)
    assert re.search(r"^dH\(3\) += -162\.2135 ", out, re.M)
    out = host("call", "MORVEL_PUGCTSL").stdout
    assert re.search(r"^S\(4\) += 1e-20 ", out, re.M)
    assert re.search(r"^rc += 0\.05631649767969457 ", out, re.M)


def test_a_bare_library_name_in_the_current_directory_is_that_file(tmp_path):
    r = host("call", "MORVEL_PUGCTHT", "--library", "libmorvel.so", cwd=BUILD)
    assert r.returncode == 0, r.stderr
    r = host("call", "MORVEL_PUGCTHT", "--library", "libmorvel.so", cwd=tmp_path)
    assert r.returncode == 1
    assert "cannot load library 'libmorvel.so'" in r.stderr


def test_the_progress_line_never_goes_backwards(tmp_path):
    leader, follower = pty.openpty()
    times = "[" + ", ".join(str(i / 10) for i in range(11)) + "]"
    p = subprocess.Popen([HOST, "reactor", "--case", case_file(tmp_path, times=times, cells="4000")],
                         stdout=subprocess.DEVNULL, stderr=follower)
    os.close(follower)
    seen = b""
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    assert p.wait() == 0
    shown = [float(t) for t in re.findall(rb"time on stream ([0-9.e+-]+) of", seen)]
    assert shown, seen
    assert shown == sorted(shown)


def test_error_estimate_reports_every_column():
    r = host("reactor", "--error-estimate")
    assert r.returncode == 0, r.stderr
    block = r.stdout.split("error estimate:")[1]
    for column in ["X(C4H8)", "Y(C4H6)", "S(C4H6)", "T_out/K", "P_out/atm", "c_mean", "c_max", "H_out"]:
        assert re.search(rf"^ *{re.escape(column)} +[0-9.e+-]+ ", block, re.M), column


# --- what the plot hands gnuplot (a stand-in that keeps the script and data)


def plotted(tmp_path, scratch=None, **edits):
    """Runs a plot through the stand-in gnuplot; returns the outlet data rows
    and the script it was given."""
    keep = tmp_path / "kept"
    env = dict(os.environ, PATH=f"{Path(__file__).parent / 'doubles'}:{os.environ['PATH']}",
               MORVEL_GNUPLOT_KEEP=str(keep))
    if scratch:
        scratch.mkdir()
        env["TMPDIR"] = str(scratch)
    target = tmp_path / "p.png"
    r = host("reactor", "--case", case_file(tmp_path, cells="5", **edits), "--plot", str(target),
             env=env)
    assert r.returncode == 0, r.stderr
    assert target.read_bytes().startswith(PNG)
    return (keep / "outlet.dat").read_text().splitlines(), (keep / "plot.gp").read_text()


def test_every_output_time_reaches_the_plot(tmp_path):
    # The first time, whether 0 or not, is a point of the outlet panels.
    rows, script = plotted(tmp_path, times="[0.001, 0.01, 0.1, 1.0]")
    assert len(rows) == 4 and rows[0].startswith("0.001 ")
    assert "every" not in script and "xtics add" not in script
    # t = 0 sits half a decade left of the first later time, labelled 0.
    rows, script = plotted(tmp_path, times="[0.0, 0.0001, 1.0]")
    assert len(rows) == 3
    assert float(rows[0].split()[0]) == pytest.approx(1e-4 / 10 ** 0.5, rel=1e-9)
    assert "set xtics add ('0' " in script


@pytest.mark.parametrize("t", ["0.0", "0.5"])
def test_a_single_time_still_makes_a_plot_command(tmp_path, t):
    rows, script = plotted(tmp_path, times=f"[{t}]")
    assert len(rows) == 1
    assert "plot for [i=0:0]" in script


def test_many_times_share_one_colour_scale(tmp_path):
    times = "[" + ", ".join(str(i / 100) for i in range(100)) + "]"
    _, script = plotted(tmp_path, times=times)
    assert "set colorbox" in script and "lc palette cb" in script
    assert "title sprintf" not in script
    _, script = plotted(tmp_path, times="[0.0, 0.1, 1.0]")
    assert "title sprintf('t = %s h'" in script and "unset colorbox" in script


def test_paths_reach_gnuplot_quoted(tmp_path):
    _, script = plotted(tmp_path, scratch=tmp_path / "it's", times="[0.0, 1.0]")
    assert re.search(r"^set output '.*/it''s/.*\.png'$", script, re.M), script
    assert re.search(r"^plot '.*/it''s/.*outlet\.dat' using", script, re.M), script


def test_a_plot_name_with_a_control_character_is_refused(tmp_path):
    r = host("reactor", "--plot", str(tmp_path / "two\nlines.png"))
    assert r.returncode == 2
    assert "control characters" in r.stderr
