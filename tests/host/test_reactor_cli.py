"""morvel-host as a user meets it: every write checked, outputs checked
before the solve, partial results kept, the files' numbers those of the run,
the plot drawn for any list of times, and the small things (version,
defaults, shortest decimals, every message in our voice)."""

import csv
import os
import re
import resource
import signal
import subprocess
import time
from pathlib import Path

import pytest

HOST = os.environ["MORVEL_HOST"]
BUILD = Path(HOST).parent
FAULT_LIBRARY = os.environ["MORVEL_COKE_FAULT_LIBRARY"]
EMPTY_LIBRARY = os.environ["MORVEL_EMPTY_LIBRARY"]
# Our library, whose fifth viscosity call (or its loading) does what
# MORVEL_FAULT_STOP says: exit, quick_exit, pause (SIGSTOP), ...
STOP_FAULT = os.environ["MORVEL_STOP_FAULT_LIBRARY"]
CASES = Path(__file__).parent / "cases"
PNG = b"\x89PNG\r\n\x1a\n"


def host(*args, **kw):
    return subprocess.run([HOST, *args], capture_output=True, text=True, **kw)


def case_file(tmp_path, **edits):
    """The default case with `key = value` lines replaced."""
    text = host("reactor", "--print-case").stdout
    for key, value in edits.items():
        # (A key the case leaves out is a comment in the printed case.)
        text, n = re.subn(rf"^(# )?{key}( = |: ).*$", f"{key} = {value}", text, flags=re.M)
        assert n == 1, key
    path = tmp_path / "case.toml"
    path.write_text(text)
    return str(path)


# --- refusals


@pytest.mark.parametrize(
    "args, message",
    [
        (["--case", str(CASES / "negative_mass.toml")], "negative_mass.toml: bed.mass = -1.0: "),
        (["--case", "/nonexistent/case.toml"], "--case /nonexistent/case.toml: no such file"),
        (["--library", EMPTY_LIBRARY], f"library '{EMPTY_LIBRARY}' has no export 'MORVEL_PUAVMOLW'"),
        # An option's value is named as the option.
        (["--cells", "0", "--print-case"], "morvel-host: --cells 0: must lie between 1 and 100000"),
        (["--bed-rtol", "10"], "morvel-host: --bed-rtol 10: must lie between 1e-13 and 0.001"),
    ],
)
def test_a_refused_case_or_library_says_why(args, message):
    r = host("reactor", *args)
    assert r.returncode != 0
    assert message in r.stderr


@pytest.mark.parametrize("subcommand", [
    ["reactor"],
    ["sweep", "--vary", "inlet.T=600:700:2", "--csv", "{tmp}/rows"],
    ["optimize", "--free", "inlet.T=600:700", "--maximize", "yield"],
    ["sensitivity", "--fields", "inlet.T", "--of", "yield"],
])
@pytest.mark.parametrize("field", ["coke_limit=0.01", "on_stream=1"])
def test_what_ends_a_cycle_without_one_is_refused_in_the_case_s_words(tmp_path, subcommand,
                                                                        field):
    args = [a.replace("{tmp}", str(tmp_path)) for a in subcommand]
    r = host(*args, "--set", "cycle." + field)
    key = field.split("=")[0]
    assert r.returncode == 2, r.stderr
    assert r.stderr == (f"morvel-host: --set cycle.{field}: ends a cycle, and the case has none: "
                        f"set cycle.regeneration, the hours off stream, or leave {key} out\n")
    assert not (tmp_path / "rows").exists()


def test_the_command_line_mends_the_file_before_the_one_check(tmp_path):
    # Refused for the file's value alone; the option's value is the one checked.
    case = case_file(tmp_path, cells="0")
    r = host("reactor", "--case", case, "--print-case")
    assert r.returncode == 2 and "case.toml: solver.cells = 0: must lie between" in r.stderr
    r = host("reactor", "--case", case, "--cells", "10", "--print-case")
    assert r.returncode == 0, r.stderr
    assert re.search(r"^cells = 10$", r.stdout, re.M)
    # A feed of 1e-12 kmol/h allows a flows' tolerance of at most 1e-20.
    tiny = case_file(tmp_path, butadiene="0.0", butene="1e-12", hydrogen="0.0",
                     nitrogen="0.0", times="[0.0]", bed_atol="1e-14")
    r = host("reactor", "--case", tiny)
    assert r.returncode == 2 and "solver.bed_atol = 1e-14: must lie between 0.0 and 1e-20" in r.stderr
    r = host("reactor", "--case", tiny, "--bed-atol", "1e-21")
    assert r.returncode == 0, r.stderr
    r = host("reactor", "--case", tiny, "--bed-atol", "0")
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["reactor", "--cells", "x"],
        ["reactor", "--no-such-option"],
        ["reactor", "--cells", "0"],
        ["call"],
        ["call", "MORVEL_PUGCTSL", "--T", "abc"],
        ["call", "NOPE"],
    ],
)
def test_every_message_carries_the_prefix(args):
    r = host(*args)
    assert r.returncode == 2
    lines = r.stderr.splitlines()
    assert lines
    for line in lines:
        assert line.startswith(("morvel-host: ", "  MORVEL_")), line


@pytest.mark.parametrize(
    "y, message",
    [
        ("1,,1", "--y '1,,1': value 2 of 3 is empty"),
        ("", "--y '': no mole fraction given"),
        (",", "--y ',': value 1 of 2 is empty"),
        ("0.5,", "--y '0.5,': value 2 of 2 is empty"),
        ("0.1,x,0.3", "--y '0.1,x,0.3': value 2 of 3, 'x', is not a number"),
        ("0.1,0.2,0.3,0.2,0.2", "--y '0.1,0.2,0.3,0.2,0.2': 5 values given"),
    ],
)
def test_call_refuses_an_empty_or_malformed_mole_fraction(y, message):
    r = host("call", "MORVEL_PUAVMOLW", "--y", y)
    assert r.returncode == 2
    assert f"morvel-host: {message}" in r.stderr
    assert r.stdout == ""


def test_call_takes_each_mole_fraction_in_its_place():
    # Butadiene and hydrogen, half each: (54.092 + 2.016) / 2.
    r = host("call", "MORVEL_PUAVMOLW", "--y", "0.5,0,0.5")
    assert r.returncode == 0, r.stderr
    assert re.search(r"^M += 28\.054 ", r.stdout, re.M), r.stdout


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
        (["--help"], "the help"),
        (["reactor", "--help"], "the help"),
        (["--version"], "the version"),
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
        ("--csv", "{dir}/held", "held/outlet.csv: is a directory"),
        ("--csv", "{dir}/locked", "locked/profiles.csv: the file is read-only"),
        ("--plot", "{dir}/locked.png", "locked.png: the file is read-only"),
        ("--plot", "{dir}/p.svg", "p.svg: the figure is drawn as PNG only"),
        ("--plot", "{dir}/p", "the figure is drawn as PNG only"),
    ],
)
def test_output_paths_are_refused_before_the_solve(tmp_path, option, value, message):
    (tmp_path / "file").write_text("")
    (tmp_path / "held" / "outlet.csv").mkdir(parents=True)
    (tmp_path / "locked").mkdir()
    for locked in [tmp_path / "locked" / "profiles.csv", tmp_path / "locked.png"]:
        locked.write_text("an earlier run")
        locked.chmod(0o444)
    value = value.replace("{file}", str(tmp_path / "file")).replace("{dir}", str(tmp_path))
    r = host("reactor", option, value)
    assert r.returncode == 2, r.stderr
    assert message in r.stderr
    assert r.stdout == ""  # refused before any table
    for locked in [tmp_path / "locked" / "profiles.csv", tmp_path / "locked.png"]:
        assert locked.stat().st_mode & 0o777 == 0o444
        assert locked.read_text() == "an earlier run"


def test_a_missing_gnuplot_is_found_before_the_solve(tmp_path):
    r = host("reactor", "--plot", str(tmp_path / "p.png"), env=dict(os.environ, PATH="/nonexistent"))
    assert r.returncode == 2
    assert "morvel-host: --plot needs gnuplot, which is not on PATH" in r.stderr
    assert "sudo apt install gnuplot-nox" in r.stderr
    assert r.stdout == ""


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
    # Both tables, the outlet's and the one over the run, to the same time.
    outlet, over_run = r.stdout.split("over the run")
    for table in (outlet, over_run):
        rows = [l.split()[0] for l in table.splitlines() if re.match(r"^ +[0-9.e-]+ +-?[0-9]", l)]
        assert rows == ["0", "0.0001", "0.0003", "0.001"]
    assert len((out / "outlet.csv").read_text().splitlines()) == 1 + 4
    assert (out / "p.png").read_bytes().startswith(PNG)


def test_a_run_that_fails_before_any_row_says_which_files_are_old(tmp_path):
    out = tmp_path / "out"
    env = dict(os.environ, PATH=f"{Path(__file__).parent / 'doubles'}:{os.environ['PATH']}",
               MORVEL_GNUPLOT_KEEP=str(tmp_path / "kept"))
    first = host("reactor", "--case", case_file(tmp_path, times="[0.0]"), "--csv", str(out),
                 "--plot", str(out / "p.png"), env=env)
    assert first.returncode == 0, first.stderr
    # At 0.01 atm Ergun empties the bed at the first time on stream.
    r = host("reactor", "--case", case_file(tmp_path, P="0.01", times="[0.0]"),
             "--csv", str(out), "--plot", str(out / "p.png"), env=env)
    assert r.returncode == 1
    assert (f"no file was written, and {out}/outlet.csv, {out}/profiles.csv and {out}/p.png "
            "are left from an earlier run") in r.stderr
    r = host("reactor", "--case", case_file(tmp_path, P="0.01", times="[0.0]"),
             "--csv", str(tmp_path / "new"))
    assert r.returncode == 1
    assert r.stderr.rstrip().endswith("; no file was written")


def test_a_csv_write_that_fails_part_way_is_a_failure(tmp_path):
    # A file-size limit cuts profiles.csv short: neither file replaces the
    # earlier run's, and no temporary file stays.
    out = tmp_path / "out"
    first = host("reactor", "--case", case_file(tmp_path, times="[0.0]"), "--csv", str(out))
    assert first.returncode == 0, first.stderr
    earlier = {f: (out / f).read_bytes() for f in ["outlet.csv", "profiles.csv"]}

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))

    r = subprocess.run([HOST, "reactor", "--csv", str(out)], capture_output=True, text=True,
                       preexec_fn=limit)
    assert r.returncode == 1, r.stderr
    assert (f"morvel-host: --csv cannot write {out}/profiles.csv: File too large; "
            f"{out}/outlet.csv and {out}/profiles.csv were left as they were") in r.stderr
    assert "wrote" not in r.stdout
    assert {f.name: f.read_bytes() for f in out.iterdir()} == earlier
    # Into a new folder: nothing written, and the folder made for it gone.
    r = subprocess.run([HOST, "reactor", "--csv", str(tmp_path / "new" / "out")],
                       capture_output=True, text=True, preexec_fn=limit)
    assert r.returncode == 1
    assert r.stderr.rstrip().endswith("File too large; no file was written")
    assert not (tmp_path / "new").exists()


@pytest.mark.parametrize(
    "how, message",
    [
        ("exit", "library '{lib}' ended the process during a solve: the run did not finish"),
        ("quick_exit", "library '{lib}' ended the process during a solve: the run did not finish"),
        ("load-exit", "library '{lib}' ended the process while loading: the run did not finish"),
    ],
)
def test_a_library_that_ends_the_process_ends_the_run_as_a_failure(tmp_path, how, message):
    # exit(0) from an export would otherwise be the run's status: 0, with
    # nothing written.
    out = tmp_path / "out"
    r = host("reactor", "--library", STOP_FAULT, "--csv", str(out),
             env=dict(os.environ, MORVEL_FAULT_STOP=how))
    assert r.returncode == 1, r.stderr
    assert f"morvel-host: {message.format(lib=STOP_FAULT)}\n" in r.stderr
    assert "wrote" not in r.stdout
    assert not out.exists()  # the directory it made goes with the run


def stopped_in_its_solve(args, tmp_path):
    """A run of the library that stops itself (SIGSTOP) in its solve, after
    the outputs were checked; returns the process, stopped."""
    p = subprocess.Popen([HOST, "reactor", "--library", STOP_FAULT, *args],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         env=dict(os.environ, MORVEL_FAULT_STOP="pause"))
    _, status = os.waitpid(p.pid, os.WUNTRACED)
    assert os.WIFSTOPPED(status), status
    return p


@pytest.mark.parametrize(
    "becomes, message, left",
    [
        # Neither file replaced: the outlet's is committed first.
        ("outlet.csv/", "cannot replace {out}/outlet.csv: is a directory; {out}/outlet.csv and "
         "{out}/profiles.csv were left as they were", ["outlet.csv"]),
        ("outlet.csv", "cannot replace {out}/outlet.csv: the file is read-only; ", ["outlet.csv"]),
        ("profiles.csv/", "cannot replace {out}/profiles.csv: is a directory; {out}/outlet.csv is "
         "this run's, {out}/profiles.csv was left as it was", ["outlet.csv", "profiles.csv"]),
    ],
)
def test_an_output_that_turns_unreplaceable_during_the_solve_is_a_failure(tmp_path, becomes,
                                                                          message, left):
    # The checks before the solve passed; at the end the rename is refused.
    out = tmp_path / "out"
    p = stopped_in_its_solve(["--csv", str(out)], tmp_path)
    target = out / becomes.rstrip("/")
    if becomes.endswith("/"):
        target.mkdir()
    else:
        target.write_text("written meanwhile")
        target.chmod(0o444)
    os.kill(p.pid, signal.SIGCONT)
    stdout, stderr = p.communicate(timeout=120)
    assert p.returncode == 1, stderr
    assert f"morvel-host: --csv {message.format(out=out)}" in stderr
    assert "wrote" not in stdout
    assert sorted(f.name for f in out.iterdir()) == left  # no temporary file
    if not becomes.endswith("/"):
        assert target.read_text() == "written meanwhile"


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
        # (A sanitizer's runtime may keep files of its own there too.)
        ours = lambda: [f for f in scratch.iterdir() if f.name.startswith("morvel-")]
        while p.poll() is None and not ours():
            time.sleep(0.001)
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGINT)
            p.wait()
            break
    else:
        pytest.fail("the plot never started")
    assert p.returncode == -signal.SIGINT
    assert ours() == []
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


# --- the files hold the run's numbers


def rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def printed_table(stdout):
    """The outlet table's rows, each by its columns' labels (the header row)."""
    lines = stdout.splitlines()
    at = next(i for i, l in enumerate(lines) if l.split()[:2] == ["t/h", "X(C4H8)"])
    labels = lines[at].split()
    table = []
    for line in lines[at + 1:]:
        if not line.strip():
            break
        table.append(dict(zip(labels, line.split(), strict=True)))
    return table


def enthalpy(T, F):
    """The library's molar enthalpy of flows F at T, kJ/mol, through `call`."""
    y = ",".join(repr(x / sum(F)) for x in F)
    out = host("call", "MORVEL_PUGENTHM", "--T", repr(T), "--y", y).stdout
    return float(re.search(r"^H += (\S+)", out, re.M).group(1))


def test_the_csv_columns_are_the_runs_figures(tmp_path):
    out = tmp_path / "out"
    r = host("reactor", "--case", case_file(tmp_path, times="[0.0, 0.01, 1.0]"), "--csv", str(out))
    assert r.returncode == 0, r.stderr
    feed, T_in, P_in, mass = [0.1, 3.0, 0.1, 6.8], 900.0, 1.2, 2.0
    # The enthalpy flow in: kmol/h times kJ/mol is MJ/h.
    H_in = float(re.search(r"enthalpy flow in (\S+) MJ/h", r.stdout).group(1))
    assert H_in == pytest.approx(sum(feed) * enthalpy(T_in, feed), rel=1e-5)
    table = printed_table(r.stdout)
    outlet, profiles = rows(out / "outlet.csv"), rows(out / "profiles.csv")
    assert [o["t_h"] for o in outlet] == ["0", "0.01", "1"]
    for o, printed in zip(outlet, table):
        nodes = [p for p in profiles if p["t_h"] == o["t_h"]]
        assert len(nodes) == 41
        first, last = nodes[0], nodes[-1]
        # The inlet node is the feed; the last node is the outlet.
        assert [float(first[f"F{i}_kmol_per_h"]) for i in range(1, 5)] == feed
        assert (float(first["W_kg"]), float(first["T_K"]), float(first["P_atm"])) == (0, T_in, P_in)
        assert float(last["W_kg"]) == mass
        F = [float(last[f"F{i}_kmol_per_h"]) for i in range(1, 5)]
        assert o["T_out_K"] == last["T_K"] and o["P_out_atm"] == last["P_atm"]
        # The same operations on the same doubles: equal to the last bit, as
        # every field reads back to the double the run computed.
        X, Y = (feed[1] - F[1]) / feed[1], (F[0] - feed[0]) / feed[1]
        assert float(o["conversion"]) == X
        assert float(o["yield"]) == Y
        assert float(o["selectivity"]) == Y / X
        coke = [float(n["coke"]) for n in nodes]
        assert coke[0] == coke[1]  # the inlet node holds the first cell's coke
        assert float(o["coke_max"]) == max(coke[1:])
        assert float(o["coke_mean"]) == pytest.approx(sum(coke[1:]) / 40, rel=1e-13)
        carbon = 4 * (feed[0] + feed[1]) - 4 * (F[0] + F[1])
        coke_rate = carbon / (1 + float(o["carbon_balance_error"]))
        assert coke_rate > 0
        H_out = sum(F) * enthalpy(float(last["T_K"]), F)
        assert float(o["H_out_MJ_per_h"]) == pytest.approx(H_out, rel=1e-13)
        # The table shows the same numbers, rounded.
        assert printed["t/h"] == ("0" if o["t_h"] == "0" else o["t_h"])
        assert float(printed["T_out/K"]) == round(float(o["T_out_K"]), 3)
        assert float(printed["P_out/atm"]) == round(float(o["P_out_atm"]), 5)
        assert float(printed["H_out"]) == float(f"{float(o['H_out_MJ_per_h']):.5g}")
        assert printed["X(C4H8)"] == f"{X:.6f}" and printed["S(C4H6)"] == f"{Y / X:.6f}"


def test_the_inlet_course_is_the_inlet_at_each_time(tmp_path):
    # The course's temperature at each output time, linear between its
    # points and constant after the last; the pass there starts from it.
    course = [(0.0, 420.0), (0.05, 600.0), (0.1, 500.0)]
    text = "[" + ", ".join(f"[{t!r}, {T!r}]" for t, T in course) + "]"
    case = case_file(tmp_path, T=text, times="[0.0, 0.025, 0.05, 0.07, 0.2]")
    out = tmp_path / "out"
    r = host("reactor", "--case", case, "--csv", str(out))
    assert r.returncode == 0, r.stderr
    assert ("kmol/h (butadiene butene hydrogen nitrogen), 420 K at t = 0 to 500 K at 0.1 h, "
            "a course of 3 points, 1.2 atm;") in r.stdout
    assert "enthalpy flow in " in r.stdout and " MJ/h (relative to 273.15 K), at t = 0\n" in r.stdout

    def inlet(t):
        if t >= course[-1][0]:
            return course[-1][1]
        (a, Ta), (b, Tb) = next((p, q) for p, q in zip(course, course[1:]) if p[0] <= t < q[0])
        return Ta + (Tb - Ta) * ((t - a) / (b - a))

    outlet, profiles = rows(out / "outlet.csv"), rows(out / "profiles.csv")
    assert [float(o["T_in_K"]) for o in outlet] == [420.0, 510.0, 600.0, inlet(0.07), 500.0]
    for o, printed in zip(outlet, printed_table(r.stdout)):
        first = next(p for p in profiles if p["t_h"] == o["t_h"])
        assert first["T_K"] == o["T_in_K"]
        assert printed["T_in/K"] == f"{float(o['T_in_K']):.3f}"
    # The refined run of the error estimate keeps the course.
    r = host("reactor", "--case", case, "--error-estimate")
    assert r.returncode == 0, r.stderr
    assert re.search(r"^ *T_out/K +[0-9.e+-]+ ", r.stdout.split("error estimate:")[1], re.M)
    # A course written back reads back as itself.
    printed = host("reactor", "--case", case, "--print-case").stdout
    assert f"T = {text}\n" in printed


def test_csv_numbers_are_the_shortest_that_read_back(tmp_path):
    # A feed flow of -0.0 is zero; it is written 0.
    out = tmp_path / "out/"
    r = host("reactor", "--case", case_file(tmp_path, hydrogen="-0.0", times="[0.0, 0.0003]"),
             "--csv", str(out) + "/")
    assert r.returncode == 0, r.stderr
    assert f"wrote {out}/outlet.csv and {out}/profiles.csv\n" in r.stdout
    def digits(text):  # the significant digits of a decimal
        return text.split("e")[0].replace("-", "").replace(".", "").strip("0")

    fields = 0
    for name in ["outlet.csv", "profiles.csv"]:
        lines = (out / name).read_text().splitlines()
        for field in ",".join(lines[1:]).split(","):
            if field:
                # Python's repr is the shortest decimal that reads back.
                assert field != "-0" and digits(field) == digits(repr(float(field))), field
                fields += 1
    assert fields > 700
    assert (out / "outlet.csv").read_text().splitlines()[2].startswith("0.0003,")
    inlets = [l.split(",") for l in (out / "profiles.csv").read_text().splitlines()[1:]
              if l.split(",")[1] == "0"]
    assert len(inlets) == 2 and all(n[4] == "0" for n in inlets)


@pytest.mark.parametrize(
    "edits, row, figures",
    [
        # A conversion of 6e-13 is rounding: no X, and no S from it.
        ({"times": "[1e10]"}, "1e+10", ["n/a", "n/a", "n/a"]),
        # At 1e6 atm the hydrogenation forms butene: X < 0 has no selectivity.
        ({"P": "1e6", "times": "[1.0]", "cells": "5"}, "1", ["-5", "-8", "n/a"]),
    ],
)
def test_figures_within_rounding_or_without_conversion_are_na(tmp_path, edits, row, figures):
    r = host("reactor", "--case", case_file(tmp_path, **edits))
    assert r.returncode == 0, r.stderr
    line = next(l.split() for l in r.stdout.splitlines() if l.split()[:1] == [row])
    for shown, want in zip(line[1:4], figures):
        assert shown == want if want == "n/a" else shown.startswith(want), line
    assert "n/a: undefined: " in r.stdout and "1e-09 of the flow" in r.stdout


# --- small things


def test_version_help_and_exit_codes():
    # The CMake project version, which ctest passes.
    assert host("--version").stdout.strip() == f"morvel-host {os.environ['MORVEL_VERSION']}"
    h = host("reactor", "--help").stdout
    for default in ["--cells INT=40", "--bed-rtol FLOAT=1e-06", "--bed-atol FLOAT=0",
                    "--time-rtol FLOAT=1.5e-06", "--time-atol FLOAT=1e-10",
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


def test_the_progress_line_never_goes_backwards(tmp_path, on_terminal):
    times = "[" + ", ".join(str(i / 10) for i in range(11)) + "]"
    status, seen = on_terminal(
        [HOST, "reactor", "--case", case_file(tmp_path, times=times, cells="4000")])
    assert status == 0
    shown = [float(t) for t in re.findall(rb"time on stream ([0-9.e+-]+) of", seen)]
    assert shown, seen
    assert shown == sorted(shown)


def test_error_estimate_reports_every_column():
    r = host("reactor", "--error-estimate")
    assert r.returncode == 0, r.stderr
    block = r.stdout.split("error estimate:")[1]
    assert block.startswith(" the run repeated with 80 cells, bed rtol 1e-07, atol 1e-10, "
                            "time rtol 1.5e-07, atol 1e-11\n")
    for column in ["X(C4H8)", "Y(C4H6)", "S(C4H6)", "T_out/K", "P_out/atm", "c_mean", "c_max", "H_out"]:
        change = re.search(rf"^ *{re.escape(column)} +([0-9.e+-]+) ", block, re.M)
        # A refined run that refines nothing changes nothing.
        assert change and 0 < float(change.group(1)) < 0.01, column


def test_error_estimate_at_the_finest_settings(tmp_path):
    short = case_file(tmp_path, times="[0.0, 0.01]", cells="5")
    r = host("reactor", "--case", short, "--bed-atol", "1e-30", "--time-atol", "1e-30",
             "--error-estimate")
    assert r.returncode == 0, r.stderr
    assert "10 cells, bed rtol 1e-07, atol 1e-30, time rtol 1.5e-07, atol 1e-30" in r.stdout
    assert "(bed_atol, time_atol already at the finest allowed, kept" in r.stdout
    r = host("reactor", "--case", short, "--cells", "100000", "--bed-rtol", "1e-13",
             "--time-rtol", "1e-13", "--bed-atol", "1e-30", "--time-atol", "1e-30",
             "--error-estimate")
    assert r.returncode == 2 and r.stdout == ""
    assert "--error-estimate: nothing to refine" in r.stderr


def test_error_estimate_of_a_run_that_fails_says_so():
    r = host("reactor", "--library", FAULT_LIBRARY, "--error-estimate")
    assert r.returncode == 1
    assert r.stderr.rstrip().endswith(
        "morvel-host: --error-estimate: not made, as the run did not reach its last output time")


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
    assert "set colorbox" in script and "lc palette notitle" in script
    assert "title sprintf" not in script
    # Labelled at both ends: t = 0 (on the log axis, half a decade left of
    # the first later time) and the last time.
    assert re.search(r"^set cbtics \('0' 0\.00316227766[0-9]*, .*'0\.99' 0\.99\)$", script, re.M)
    # A subset of profiles, spread over the scale, the first and the last
    # among them; each panel reads them in one pass.
    blocks = (tmp_path / "kept" / "profiles.dat").read_text().split("\n\n\n")[:-1]
    assert 10 <= len(blocks) <= 24
    shown = [float(b.split()[0]) for b in blocks]
    assert shown[0] == 0 and shown[-1] == 0.99 and shown == sorted(set(shown))
    assert all(len(b.splitlines()) == 6 for b in blocks)  # 5 cells, 6 nodes
    assert "for [" not in script and script.count("profiles.dat' using") == 5
    _, script = plotted(tmp_path, times="[0.0, 0.1, 1.0]")
    assert "title sprintf('t = %s h'" in script and "unset colorbox" in script


def test_the_panels(tmp_path):
    # Outlet figures, T and coke, pressure at the outlet and along the bed;
    # keys below their panels, clear of the curves.
    _, script = plotted(tmp_path, times="[0.0, 1.0]")
    assert "set multiplot layout 3,3 " in script
    assert re.search(r"^set title 'inlet and outlet temperature, mean coke'\nset ylabel 'T / K'\n"
                     r"(?:set .*\n)*plot .*using 1:6 .*title 'T_\{out\}', '' using 1:5 .*dashtype 2 "
                     r"title 'T_\{in\}'", script, re.M)
    for title, using in [("outlet", "using 1:2 "), ("outlet pressure", "using 1:7 "),
                         ("pressure along the bed", "using 2:8 "), ("coke along the bed", "using 2:9 ")]:
        assert re.search(rf"^set title '{title}'\nset ylabel .*\nplot .*{using}", script, re.M), title
    assert "set key below" in script and "set key left" not in script
    # No butene: the flows, the diluent on an axis of its own.
    _, script = plotted(tmp_path, butene="0.0", times="[0.0, 1.0]")
    assert "title 'butene conversion'" not in script
    assert re.search(r"using 1:29 axes x1y2 with linespoints title 'nitrogen \(right\)'", script)
    # An empty bed: no profile panels on an empty W axis.
    _, script = plotted(tmp_path, mass="0.0", times="[0.0, 1.0]")
    assert "set multiplot layout 1,4 " in script and "along the bed" not in script
    assert "an empty bed" in script and "using 1:26 " in script  # its outlet flows


def test_the_panel_over_the_run(tmp_path):
    # The run's figures from t = 0; with a cycle its production on the right
    # and the best time on stream marked where it lies.
    _, script = plotted(tmp_path, times="[0.0, 0.01, 1.0]")
    panel = script.split("set title 'over the run, from t = 0'\n")[1].split("set title")[0]
    assert "using 1:20 with linespoints title 'conversion'" in panel
    assert "using 1:21 " in panel and "using 1:22 " in panel and "x1y2" not in panel
    rows, script = plotted(tmp_path, times="[0.0, 0.01, 0.1, 1.0]", regeneration="0.25")
    panel = script.split("set title 'over the run, from t = 0'\n")[1].split("set title")[0]
    best = float(re.search(r"set arrow 1 from ([0-9.e-]+), graph 0", panel).group(1))
    assert 0.01 < best < 1 and f"best time on stream {best:.6g} h" in panel
    assert "using 1:23 axes x1y2" in panel
    # The production column of the data is B / (t + regeneration).
    for row in rows[1:]:
        v = [float(x) for x in row.split()]
        assert v[22] == v[14] / (v[0] + 0.25)
    # Without butene, the amounts made; at t = 0 alone, no such panel.
    _, script = plotted(tmp_path, butene="0.0", times="[0.0, 1.0]")
    assert "title 'butadiene made'" in script
    _, script = plotted(tmp_path, times="[0.0]")
    assert "over the run" not in script


def test_paths_reach_gnuplot_quoted(tmp_path):
    _, script = plotted(tmp_path, scratch=tmp_path / "it's", times="[0.0, 1.0]")
    assert re.search(r"^set output '.*/it''s/.*\.png'$", script, re.M), script
    assert re.search(r"^plot '.*/it''s/.*outlet\.dat' using", script, re.M), script


def test_a_plot_name_with_a_control_character_is_refused(tmp_path):
    r = host("reactor", "--plot", str(tmp_path / "two\nlines.png"))
    assert r.returncode == 2
    assert "control characters" in r.stderr


# --- files whole or not at all


def test_two_runs_into_one_folder_each_leave_whole_files(tmp_path):
    # Two cases as long to solve and to write, whose files differ in every
    # row: a file that holds rows of both, or a part of one, matches
    # neither run's.
    times = "[" + ", ".join(str(i / 100) for i in range(100)) + "]"
    cases = [case_file(tmp_path / T, times=times, T=T)
             for T in ["900.0", "900.5"] if (tmp_path / T).mkdir() is None]
    whole = []
    for i, case in enumerate(cases):
        r = host("reactor", "--case", case, "--csv", str(tmp_path / f"alone{i}"))
        assert r.returncode == 0, r.stderr
        whole.append({f: (tmp_path / f"alone{i}" / f).read_bytes()
                      for f in ["outlet.csv", "profiles.csv"]})
    shared = tmp_path / "shared"
    for _ in range(16):
        runs = [subprocess.Popen([HOST, "reactor", "--case", case, "--csv", str(shared)],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                for case in cases]
        for p in runs:
            assert p.wait(timeout=120) == 0, p.stderr.read()
        for f in ["outlet.csv", "profiles.csv"]:
            assert (shared / f).read_bytes() in (whole[0][f], whole[1][f]), f
        assert sorted(p.name for p in shared.iterdir()) == ["outlet.csv", "profiles.csv"]


def test_a_full_disk_at_close_leaves_no_part_file(tmp_path):
    # 1 KiB allowed: profiles.csv of ten cells at one time (1 222 bytes) sits
    # in the stream's buffer until it is flushed, and only the flush fails.
    out = tmp_path / "out"
    out.mkdir()

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (1024, 1024))

    r = subprocess.run([HOST, "reactor", "--case", case_file(tmp_path, times="[0.0]", cells="10"),
                        "--csv", str(out)], capture_output=True, text=True, preexec_fn=limit)
    assert r.returncode == 1, r.stderr
    assert f"cannot write {out}/profiles.csv: File too large; no file was written" in r.stderr
    assert "wrote" not in r.stdout
    assert list(out.iterdir()) == []
    # Without the limit the same file is that size, so the limit cut it.
    r = host("reactor", "--case", case_file(tmp_path, times="[0.0]", cells="10"), "--csv", str(out))
    assert r.returncode == 0
    # Larger than the 1 KiB limit, smaller than stdio's buffer: it is cut only at
    # the close, the write the check must not drop.
    assert 1024 < (out / "profiles.csv").stat().st_size < 4096


def test_a_refused_or_failed_run_removes_the_folder_it_made(tmp_path):
    new = tmp_path / "new"
    r = host("reactor", "--csv", str(new / "deeper"), "--plot", str(tmp_path / "p.svg"))
    assert r.returncode == 2 and "drawn as PNG only" in r.stderr
    assert not new.exists()
    # At 0.01 atm Ergun empties the bed at the first time on stream.
    r = host("reactor", "--case", case_file(tmp_path, P="0.01", times="[0.0]"),
             "--csv", str(new))
    assert r.returncode == 1
    assert not new.exists()
    # A folder that was there stays, empty or not.
    new.mkdir()
    r = host("reactor", "--case", case_file(tmp_path, P="0.01", times="[0.0]"),
             "--csv", str(new))
    assert r.returncode == 1 and new.is_dir()


@pytest.mark.parametrize(
    "args, message",
    [
        (["--csv", "{dir}"], "{dir}/outlet.csv: is not a regular file"),
        (["--plot", "{dir}/fifo.png"], "fifo.png: is not a regular file"),
        (["--case", "{dir}/outlet.csv"], "outlet.csv: is not a regular file"),
        (["--case", "/dev/zero"], "--case /dev/zero: is not a regular file"),
        (["--case", "{dir}/big.toml"], "big.toml: is larger than 1 MiB"),
        (["--case", "{dir}"], "is a directory, not a case file"),
    ],
)
def test_what_is_not_a_regular_file_is_refused_before_it_blocks(tmp_path, args, message):
    os.mkfifo(tmp_path / "outlet.csv")
    os.mkfifo(tmp_path / "fifo.png")
    (tmp_path / "big.toml").write_text("#" * (1 << 20) + "\n")
    args = [a.replace("{dir}", str(tmp_path)) for a in args]
    r = host("reactor", *args, timeout=60)
    assert r.returncode == 2, r.stderr
    assert message.replace("{dir}", str(tmp_path)) in r.stderr
    assert r.stdout == ""
    # A case of exactly 1 MiB is read.
    text = host("reactor", "--print-case").stdout
    (tmp_path / "big.toml").write_text(text + "#" * ((1 << 20) - len(text) - 1) + "\n")
    assert host("reactor", "--case", str(tmp_path / "big.toml"), "--print-case").returncode == 0


# --- every number read strictly


@pytest.mark.parametrize(
    "args, message",
    [
        (["call", "MORVEL_PUGVISC", "--T", ""], "--T '': no number given"),
        (["call", "MORVEL_PUGVISC", "--T", "1e400"], "--T '1e400': too large"),
        (["call", "MORVEL_PUGVISC", "--T", "1e-400"], "--T '1e-400': too small"),
        (["call", "MORVEL_PUGVISC", "--T", "1e-310"], "--T '1e-310': too small"),
        (["call", "MORVEL_PUGVISC", "--T", " 900"], "--T ' 900': not a number"),
        (["call", "MORVEL_PUGVISC", "--T", "900 "], "--T '900 ': not a number"),
        (["call", "MORVEL_PUGVISC", "--T", "0x10"], "--T '0x10': not a number"),
        (["call", "MORVEL_PUGVISC", "--P", "inf"], "--P 'inf': must be a finite number"),
        (["call", "MORVEL_PUGVISC", "--c", "nan"], "--c 'nan': must be a finite number"),
        (["call", "MORVEL_PUAVMOLW", "--n", "9223372036854775808"],
         "--n '9223372036854775808': beyond the 64-bit whole numbers"),
        (["call", "MORVEL_PUGISOPP", "--m", "3.5"], "--m '3.5': must be a whole number"),
        (["call", "MORVEL_PUGISOPP", "--m", "2000000"],
         "--m '2000000': must lie between -1000000 and 1000000"),
        (["call", "MORVEL_PUAVMOLW", "--y", "0.5,1e400"],
         "--y '0.5,1e400': value 2 of 2, '1e400', is too large"),
        (["reactor", "--bed-rtol", ""], "--bed-rtol '': no number given"),
        (["reactor", "--time-atol", "1e-400"], "--time-atol '1e-400': too small"),
        (["reactor", "--cells", "1.5"], "--cells '1.5': must be a whole number"),
        (["reactor", "--cells", "9223372036854775808"], "--cells '9223372036854775808': beyond"),
        (["reactor", "--cells", "40x"], "--cells '40x': not a number"),
        (["reactor", "--solver", "cvode"], "--solver cvode: must be auto or explicit"),
    ],
)
def test_a_number_is_read_whole_finite_and_as_given(args, message):
    r = host(*args)
    assert r.returncode == 2, r.stdout
    assert f"morvel-host: {message}" in r.stderr
    assert r.stdout == ""


def test_numbers_that_are_numbers_are_taken():
    # A sign and the smallest normal double are numbers; a count beyond any
    # bed is taken as written, to be refused by the case's check.
    assert host("call", "MORVEL_PUGVISC", "--T", "+900").stdout == \
        host("call", "MORVEL_PUGVISC", "--T", "900").stdout
    assert host("call", "MORVEL_PUGVISC", "--c", "2.2250738585072014e-308").returncode == 0
    r = host("reactor", "--cells", "9223372036854775807", "--print-case")
    assert r.returncode == 2
    assert "--cells 9223372036854775807: must lie between 1 and 100000" in r.stderr
    r = host("reactor", "--solver", "Explicit", "--print-case")
    assert r.returncode == 0, r.stderr


def test_a_case_file_count_is_shown_as_written(tmp_path):
    r = host("reactor", "--case", case_file(tmp_path, cells="9223372036854775807"))
    assert r.returncode == 2
    assert "solver.cells = 9223372036854775807: must lie between 1 and 100000" in r.stderr


def test_toml_integers_read_as_floats(tmp_path):
    r = host("reactor", "--case", case_file(tmp_path, T="900", butene="3", mass="2"),
             "--print-case")
    assert r.returncode == 0, r.stderr
    for line in ["T = 900.0", "butene = 3.0", "mass = 2.0"]:
        assert re.search(rf"^{re.escape(line)}$", r.stdout, re.M), line
    assert r.stdout == host("reactor", "--print-case").stdout


def test_the_subcommand_named_gets_its_options_wherever_it_stands():
    # Only the subcommand among the arguments is given its options: after a
    # global option, as an option's value (then not run), or not at all.
    r = host("--library", str(BUILD / "libmorvel.so"), "reactor", "--cells", "4", "--print-case")
    assert r.returncode == 0, r.stderr
    assert re.search(r"^cells = 4$", r.stdout, re.M)
    r = host("--library", "reactor", "call", "MORVEL_PUGVISC")
    assert r.returncode == 1
    assert "cannot load library 'reactor'" in r.stderr
    r = host("call", "MORVEL_PUGVISC", "--cells", "4")
    assert r.returncode == 2
    assert "not expected: 4 --cells" in r.stderr
    top = host("--help").stdout
    for name in ["call", "compare", "reactor", "sweep"]:
        assert re.search(rf"^  {name} +[a-z]", top, re.M), top


def test_help_shows_the_choices_and_the_limits():
    h = host("reactor", "--help").stdout
    assert "--solver {auto,explicit}" in h
    assert "at most 1 MiB" in h
    assert host("call", "--help").stdout.count("Exit codes: ") == 1


# --- numbers that mislead


def test_a_butene_only_feed_shows_no_yield_from_rounding(tmp_path):
    # All the butene goes at t = 0: the butadiene out is the last bits of
    # a flow that was never there (Y = -1.3e-17), not a yield.
    out = tmp_path / "out"
    r = host("reactor", "--case", case_file(tmp_path, butadiene="0.0", hydrogen="0.0",
                                            nitrogen="0.0", times="[0.0, 0.001]"),
             "--csv", str(out))
    assert r.returncode == 0, r.stderr
    first, later = printed_table(r.stdout)
    assert (first["X(C4H8)"], first["Y(C4H6)"], first["S(C4H6)"]) == ("1.000000", "n/a", "n/a")
    assert later["Y(C4H6)"] != "n/a" and float(later["Y(C4H6)"]) > 0.01
    row = rows(out / "outlet.csv")[0]
    assert (row["yield"], row["selectivity"]) == ("", "")


def test_an_empty_bed_balances_its_carbon_exactly(tmp_path):
    out = tmp_path / "out"
    r = host("reactor", "--case", case_file(tmp_path, mass="0.0", times="[0.0, 1.0]"),
             "--csv", str(out))
    assert r.returncode == 0, r.stderr
    assert [t["C_bal_err"] for t in printed_table(r.stdout)] == ["0.0e+00"] * 2
    assert [o["carbon_balance_error"] for o in rows(out / "outlet.csv")] == ["0"] * 2


def test_a_zero_written_negative_is_shown_as_zero(tmp_path):
    r = host("reactor", "--case", case_file(tmp_path, hydrogen="-0.0", times="[0.0]"))
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("feed 0.1 3 0 6.8 kmol/h")
    r = host("reactor", "--case", case_file(tmp_path, hydrogen="-0.0"), "--print-case")
    assert re.search(r"^hydrogen = 0\.0$", r.stdout, re.M)


@pytest.mark.parametrize("name", [".png", ".PNG", "sub/.png"])
def test_a_plot_name_that_is_only_an_extension_is_refused(tmp_path, name):
    (tmp_path / "sub").mkdir()
    r = host("reactor", "--plot", str(tmp_path / name))
    assert r.returncode == 2
    assert f"{tmp_path / name}: the file has no name before its extension .png" in r.stderr


def test_the_outlet_panel_draws_the_runs_figures(tmp_path):
    # With butene fed, the first panel draws conversion, yield and
    # selectivity from the columns that hold them, the CSV's numbers.
    keep = tmp_path / "kept"
    env = dict(os.environ, PATH=f"{Path(__file__).parent / 'doubles'}:{os.environ['PATH']}",
               MORVEL_GNUPLOT_KEEP=str(keep))
    out = tmp_path / "out"
    r = host("reactor", "--case", case_file(tmp_path, cells="5", times="[0.0, 0.01, 1.0]"),
             "--csv", str(out), "--plot", str(tmp_path / "p.png"), env=env)
    assert r.returncode == 0, r.stderr
    script = (keep / "plot.gp").read_text()
    assert re.search(r"^set title 'outlet'\nset ylabel 'fraction of butene fed'\n"
                     r"plot '[^']*outlet\.dat' using 1:2 with linespoints title 'butene conversion', "
                     r"'' using 1:3 with linespoints title 'butadiene yield', "
                     r"'' using 1:4 with linespoints title 'selectivity'$", script, re.M), script
    data = [l.split() for l in (keep / "outlet.dat").read_text().splitlines()]
    csv_rows = rows(out / "outlet.csv")
    assert len(data) == len(csv_rows) == 3
    for d, o in zip(data, csv_rows):
        assert [float(x) for x in d[1:4]] == [float(o[k]) for k in ["conversion", "yield", "selectivity"]]
        assert 0 < float(d[1]) < 1


# --- the cycle: what a run makes over its time on stream


def outlet_rows(path):
    with open(path, newline="") as f:
        return [{k: float(v) if v else None for k, v in row.items()} for row in csv.DictReader(f)]


BEST = re.compile(r"^best time on stream( before the run ended)?: (\S+) h \(regeneration (\S+) h\): "
                  r"butadiene (\S+) kmol/h over the cycle, cumulative yield (\S+), "
                  r"selectivity (\S+), coke to burn off (\S+) kg C$", re.M)


def test_the_run_integrals_are_those_of_the_outlet(tmp_path):
    # 1000 output times: the trapezoids over the outlet's own flows come
    # within their own error (about 1e-5 here) of the integrals carried in
    # the time integration; every derived column is its formula of them.
    times = [0.0] + [10 ** (-6 + 6 * i / 999) for i in range(1000)]
    case = case_file(tmp_path, times="[" + ", ".join(repr(t) for t in times) + "]",
                     regeneration="0.25")
    r = host("reactor", "--case", case, "--csv", str(tmp_path / "out"))
    assert r.returncode == 0, r.stderr
    rows = outlet_rows(tmp_path / "out" / "outlet.csv")
    with open(tmp_path / "out" / "profiles.csv", newline="") as f:
        outlet_nodes = [row for row in csv.DictReader(f) if float(row["W_kg"]) == 2.0]
    F1_in, F2_in, F3_in, mass, regeneration = 0.1, 3.0, 0.1, 2.0, 0.25
    made = {"butadiene_made_kmol": [float(n["F1_kmol_per_h"]) - F1_in for n in outlet_nodes],
            "butene_converted_kmol": [F2_in - float(n["F2_kmol_per_h"]) for n in outlet_nodes],
            "hydrogen_made_kmol": [float(n["F3_kmol_per_h"]) - F3_in for n in outlet_nodes]}
    for name, rate in made.items():
        trapezoid = 0.0
        for i, row in enumerate(rows):
            if i:
                trapezoid += 0.5 * (rate[i] + rate[i - 1]) * (row["t_h"] - rows[i - 1]["t_h"])
            scale = max(abs(x[name]) for x in rows)
            assert abs(row[name] - trapezoid) <= 3e-5 * scale, (name, row["t_h"])
    for row in rows:
        t, B, X = row["t_h"], row["butadiene_made_kmol"], row["butene_converted_kmol"]
        assert row["coke_kmol_C"] == mass * row["coke_mean"]
        assert row["coke_kg_C"] == 12.011 * mass * row["coke_mean"]
        assert row["production_kmol_per_h"] == B / (t + regeneration)
        if t == 0:  # the limits: the outlet's figures
            assert (B, X) == (0, 0)
            for f in ("conversion", "yield", "selectivity"):
                assert row[f + "_cumulative"] == row[f]
        else:
            assert row["conversion_cumulative"] == X / (F2_in * t)
            assert row["yield_cumulative"] == B / (F2_in * t)
            assert row["selectivity_cumulative"] == row["yield_cumulative"] / row["conversion_cumulative"]
    # The best time on stream: the highest production over a cycle, which
    # no output time beats, and where the outlet's excess butadiene times
    # the cycle equals B (the average's derivative is zero).
    m = BEST.search(r.stdout)
    assert m and not m.group(1), r.stdout
    t_best, production = float(m.group(2)), float(m.group(4))
    top = max(range(len(rows)), key=lambda i: rows[i]["production_kmol_per_h"])
    assert rows[top - 1]["t_h"] < t_best < rows[top + 1]["t_h"]
    assert rows[top]["production_kmol_per_h"] <= production * (1 + 5e-6)  # six digits
    assert production == pytest.approx(rows[top]["production_kmol_per_h"], rel=5e-6)
    r = host("reactor", "--case", case_file(tmp_path, times=f"[0.0, {t_best!r}]",
                                            regeneration="0.25"), "--csv", str(tmp_path / "at"))
    assert r.returncode == 0, r.stderr
    at = outlet_rows(tmp_path / "at" / "outlet.csv")[1]
    excess = at["yield"] * F2_in * (t_best + regeneration)
    assert excess == pytest.approx(at["butadiene_made_kmol"], rel=1e-5)
    assert float(m.group(5)) == pytest.approx(at["yield_cumulative"], rel=1e-5)
    assert float(m.group(6)) == pytest.approx(at["selectivity_cumulative"], rel=1e-5)
    assert float(m.group(7)) == pytest.approx(at["coke_kg_C"], rel=1e-5)


@pytest.mark.parametrize(
    "edits, code, says, lacks",
    [
        # Refused: a cycle without time off stream means nothing.
        ({"regeneration": "0.0"}, 2, "case.toml: cycle.regeneration = 0.0: must be a positive "
         "number of hours off stream; leave the key out for no cycle", None),
        ({"regeneration": "-0.5"}, 2, "cycle.regeneration = -0.5: must be a positive", None),
        ({"regeneration": '"0.25"'}, 2, "cycle.regeneration: must be a number", None),
        # No cycle: no production, no best time.
        ({}, 0, "over the run, from t = 0:", "cycle/kmol/h"),
        # Nothing to integrate at t = 0 alone.
        ({"times": "[0.0]", "regeneration": "0.25"}, 0, "export calls", "over the run"),
        ({"times": "[0.0, 0.001, 0.01]", "regeneration": "0.25"}, 0,
         "no best time on stream within the run (regeneration 0.25 h): the average production "
         "over a cycle still rises at t = 0.01 h; add later output times to run.times", None),
        # The default feed loses butadiene at first.
        ({"times": "[0.0, 0.0001, 0.0002]", "regeneration": "0.25"}, 0,
         "no best time on stream (regeneration 0.25 h): the butadiene made over a cycle never "
         "rises above zero by t = 0.0002 h", None),
    ],
)
def test_the_cycle_s_edges(tmp_path, edits, code, says, lacks):
    r = host("reactor", "--case", case_file(tmp_path, **edits), "--csv", str(tmp_path / "out"))
    assert r.returncode == code, r.stderr
    assert says in (r.stdout if code == 0 else r.stderr)
    if lacks:
        assert lacks not in r.stdout
    if code == 0:
        assert "best time on stream:" not in r.stdout
        rows = outlet_rows(tmp_path / "out" / "outlet.csv")
        if "regeneration" not in edits:
            assert all(row["production_kmol_per_h"] is None for row in rows)
        if edits.get("times") == "[0.0]":
            assert rows[0]["butadiene_made_kmol"] is None and rows[0]["yield_cumulative"] is None


@pytest.mark.parametrize("sets, why", [
    # Over 1e10 h the butadiene made is below the figures' resolution of
    # what was fed.
    (["cycle.on_stream=1e10"],
     "n/a: undefined: the cumulative yield where the butadiene made over the time on stream is "
     "1e-09 of the butadiene or the butene fed or less, which is rounding; the selectivity "
     "where the yield is n/a or no butene is converted\n"),
    (["cycle.on_stream=1", "feed.butene=0"],
     "n/a: undefined: the cumulative yield and selectivity without butene in the feed\n"),
])
def test_a_cycle_s_undefined_figure_is_n_a_with_its_reason(sets, why):
    args = ["reactor", "--set", "cycle.regeneration=0.3"]
    for s in sets:
        args += ["--set", s]
    r = host(*args)
    assert r.returncode == 0, r.stderr
    assert "nan" not in r.stdout.lower()
    m = re.search(r"^the cycle ends at (\S+) h, at its fixed time on stream: butadiene (\S+) "
                  r"kmol/h over the cycle, cumulative yield n/a, selectivity n/a, .*\n(.*\n)",
                  r.stdout, re.M)
    assert m, r.stdout
    assert m.group(3) == why
    t, production = float(m.group(1)), float(m.group(2))
    if "feed.butene=0" not in sets:
        # B / (F2 t), the yield, is within the resolution of the feed.
        assert abs(production * (t + 0.3)) / (3.0 * t) <= 1e-9


def test_a_best_time_found_before_the_run_ended_is_said_so(tmp_path):
    # A light bed fed no butadiene peaks at once; the fault library's
    # kinetics fail later, at a coke content reached after about 0.0016 h.
    case = case_file(tmp_path, butadiene="0.0", mass="0.05", regeneration="1e-05")
    whole = BEST.search(host("reactor", "--case", case).stdout)
    r = host("reactor", "--case", case, "--library", FAULT_LIBRARY)
    assert r.returncode == 1 and "the later ones are missing" in r.stderr
    part = BEST.search(r.stdout)
    assert part and part.group(1) == " before the run ended"
    assert part.groups()[1:] == whole.groups()[1:]
    # None found before the end: said of the last time reached.
    r = host("reactor", "--case", case_file(tmp_path, regeneration="4.0"), "--library", FAULT_LIBRARY)
    assert r.returncode == 1
    assert ("no best time on stream before the run ended (regeneration 4 h): the average "
            "production over a cycle still rises at t = 0.001 h, the last time reached") in r.stdout


def test_the_error_estimate_covers_the_run_and_the_best_time(tmp_path):
    r = host("reactor", "--case", case_file(tmp_path, regeneration="0.25"), "--error-estimate")
    assert r.returncode == 0, r.stderr
    estimate = r.stdout.split("error estimate:")[1]
    for label in ["C4H6/kmol", "C4H8/kmol", "H2/kmol", "coke/kg", "X_run", "Y_run", "S_run",
                  "cycle/kmol/h", "t_best"]:
        m = re.search(rf"^ *{re.escape(label)} +([0-9.e+-]+)", estimate, re.M)
        assert m and 0 <= float(m.group(1)) < 1e-4, label


def test_profiles_are_kept_only_for_the_files_and_the_plot(tmp_path):
    # 1000 cells at 1000 output times: 64 MB of profiles for --csv, none
    # without; a case whose profiles would pass 2 GB is refused only where
    # they would be kept.
    times = "[" + ", ".join(repr(i * 1e-3) for i in range(1000)) + "]"
    case = case_file(tmp_path, cells="1000", times=times)
    peak = """
import resource, subprocess, sys
r = subprocess.run(sys.argv[1:], capture_output=True)
assert r.returncode == 0, r.stderr
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
"""
    def peak_kib(*args):
        r = subprocess.run(["/usr/bin/python3", "-c", peak, HOST, "reactor", "--case", case, *args],
                           capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        return int(r.stdout)
    without, with_csv = peak_kib(), peak_kib("--csv", str(tmp_path / "out"))
    # (Under the sanitizers the run itself takes some 43 MB.)
    assert without < 64_000 < with_csv, (without, with_csv)
    huge = case_file(tmp_path, cells="100000", times="[" + ", ".join(["0.0"] + [repr(1e-3 * (i + 1))
                                                                               for i in range(400)]) + "]")
    r = host("reactor", "--case", huge, "--print-case")
    assert r.returncode == 0, r.stderr
    r = host("reactor", "--case", huge, "--csv", str(tmp_path / "huge"), "--print-case")
    assert r.returncode == 2
    assert "the profiles along the bed of 100000 cells at 401 output times would take 2.57 GB" in r.stderr


@pytest.mark.parametrize("edits, passes", [({"times": "[0.0]"}, 1), ({"mass": "0.0"}, 0)])
def test_the_passes_of_the_gas_are_counted(tmp_path, edits, passes):
    # One pass for the outlet at t = 0 alone; none through an empty bed.
    r = host("reactor", "--case", case_file(tmp_path, **edits))
    assert r.returncode == 0, r.stderr
    assert re.search(rf"^export calls \d+, passes of the gas {passes}, wall time ", r.stdout, re.M)
