"""morvel-host.exe sweep under Wine: threads through the Windows runtime,
Windows paths, the same Latin hypercube as the Linux build bitwise, and
the same figures within the two C runtimes' rounding."""

import csv
import os
import re
import subprocess
import time
from pathlib import Path

WINE = os.environ["MORVEL_WINE"]
HOST = os.environ["MORVEL_HOST_EXE"]
LIBRARY = os.environ["MORVEL_DLL"]
# The real library with a fault on demand (doubles/compare_fault_library.cpp):
# here the one that holds a run in its solve until the test lets it go.
STOP_FAULT = os.environ["MORVEL_STOP_FAULT_DLL"]
LINUX_HOST = Path(os.environ.get("MORVEL_LINUX_HOST", ""))
# As test_reactor_windows.py: msvcrt's exp and pow against glibc's.
RELATIVE = 1e-7


def windows(path):
    return "Z:" + str(path).replace("/", "\\")


def rows(path):
    with open(path, newline="") as f:
        return {r["case"]: r for r in csv.DictReader(f)}


def test_the_windows_sweep_is_the_linux_one(tmp_path):
    assert LINUX_HOST.exists(), "scripts/test builds the Linux host first"
    args = ["sweep", "--vary", "inlet.T=800:950:2", "--vary", "feed.nitrogen=2:10:2",
            "--sample", "lhs:6", "--seed", "99", "--at", "0.001", "-j", "3"]
    base = tmp_path / "base.toml"
    text = subprocess.run([str(LINUX_HOST), "reactor", "--print-case"], capture_output=True,
                          text=True).stdout
    base.write_text(re.sub(r"^times = .*$", "times = [0.0, 0.001]", text, flags=re.M))
    win = subprocess.run([WINE, HOST, *args, "--case", windows(base), "--csv",
                          windows(tmp_path / "win"), "--library", windows(LIBRARY)],
                         capture_output=True, text=True)
    assert win.returncode == 0, win.stderr
    lin = subprocess.run([str(LINUX_HOST), *args, "--case", str(base), "--csv",
                          str(tmp_path / "lin")], capture_output=True, text=True)
    assert lin.returncode == 0, lin.stderr
    a, b = rows(tmp_path / "win" / "sweep.csv"), rows(tmp_path / "lin" / "sweep.csv")
    assert sorted(a) == sorted(b) == [str(i) for i in range(1, 7)]
    for case in a:
        assert a[case]["inlet.T"] == b[case]["inlet.T"]
        assert a[case]["feed.nitrogen"] == b[case]["feed.nitrogen"]
        assert a[case]["status"] == b[case]["status"] == "ok"
        for name in ("conversion", "yield", "T_out_K", "coke_mean"):
            x, y = float(a[case][name]), float(b[case][name])
            assert abs(x - y) <= RELATIVE * abs(y), (case, name, x, y)
    # The same sweep; each line names its own library.
    [wd, wl] = (tmp_path / "win" / "sweep.digest").read_text().splitlines()
    [ld, ll] = (tmp_path / "lin" / "sweep.digest").read_text().splitlines()
    assert wd == ld
    assert wl.startswith("library ") and wl.endswith(" " + windows(LIBRARY))
    assert ll.startswith("library ") and ll != wl


def test_a_point_of_the_inlets_course_sweeps_as_on_linux(tmp_path):
    # inlet.T@t varied on a case whose inlet has a course.
    args = ["sweep", "--vary", "inlet.T@0.05325=420,480", "--at", "0.1,0.3", "-j", "2"]
    course = Path(__file__).parent / "cases" / "course.toml"
    win = subprocess.run([WINE, HOST, *args, "--case", windows(course), "--csv",
                          windows(tmp_path / "win"), "--library", windows(LIBRARY)],
                         capture_output=True, text=True)
    assert win.returncode == 0, win.stderr
    lin = subprocess.run([str(LINUX_HOST), *args, "--case", str(course), "--csv",
                          str(tmp_path / "lin")], capture_output=True, text=True)
    assert lin.returncode == 0, lin.stderr
    a, b = rows(tmp_path / "win" / "sweep.csv"), rows(tmp_path / "lin" / "sweep.csv")
    assert sorted(a) == sorted(b) == ["1", "2"]
    for case in a:
        assert a[case]["inlet.T@0.05325"] == b[case]["inlet.T@0.05325"]
        for name in ("yield@0.3h", "T_in_K@0.1h", "T_bed_max_run_K@0.3h",
                     "best_production_kmol_per_h", "T_bed_max_cycle_K"):
            x, y = float(a[case][name]), float(b[case][name])
            assert abs(x - y) <= RELATIVE * abs(y), (case, name, x, y)


def test_folders_named_in_any_script_and_one_sweep_at_a_time(tmp_path):
    # The wide command line reaches every path of a sweep: the case, the
    # rows and the digest in folders a narrow code page cannot name.
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
    text = subprocess.run([WINE, HOST, "reactor", "--print-case"], capture_output=True,
                          text=True).stdout.replace("\r\n", "\n")

    def sweep(case, out, *more, library=LIBRARY, hold=None):
        held = dict(MORVEL_FAULT_STOP="hold", MORVEL_FAULT_HOLD=windows(hold)) if hold else {}
        return subprocess.Popen(
            [WINE, HOST, "sweep", "--case", windows(case), "--vary", "inlet.T=800:950:20",
             "--csv", windows(out), "--library", windows(library), "-j", "2", *more],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, encoding="utf-8", errors="replace",
            env=dict(env, **held))

    for name in ["Düsseldorf", "東京 データ"]:
        folder = tmp_path / name
        folder.mkdir()
        case = folder / "fall ü.toml"
        case.write_text(re.sub(r"^times = .*$", "times = [0.0, 0.001]", text, flags=re.M))
        out = folder / "läufe"
        p = sweep(case, out)
        stdout, stderr = p.communicate(timeout=300)
        assert p.returncode == 0, stderr
        assert f"wrote {windows(out)}\\sweep.csv" in stdout
        assert sorted(rows(out / "sweep.csv")) == sorted(str(i) for i in range(1, 21))
        assert sorted(p.name for p in folder.iterdir()) == ["fall ü.toml", "läufe"]
        assert sorted(p.name for p in out.iterdir()) == ["sweep.csv", "sweep.digest"]

    # While one runs the folder is its own (LockFileEx): a second is refused
    # at once, and the rows stay one sweep's, resumable.  The first is held
    # in its first case's solve, the folder locked, until the second has
    # been refused: the library says when it holds, and the test lets it go.
    hold = tmp_path / "hold"
    hold.write_text("")
    out = folder / "zwei"
    first = sweep(case, out, library=STOP_FAULT, hold=hold)
    try:
        held = tmp_path / "hold.held"
        deadline = time.monotonic() + 120
        while not held.exists() and first.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        assert held.exists(), "the first sweep did not reach its hold"
        second = sweep(case, out, "--resume", library=STOP_FAULT)
        _, said = second.communicate(timeout=300)
    finally:
        hold.unlink()  # the first goes on, whatever came of the second
    assert second.returncode == 2, said
    assert f"--csv {windows(out)}: another sweep is writing into this directory" in said
    stdout, stderr = first.communicate(timeout=300)
    assert first.returncode == 0, stderr
    assert sorted(rows(out / "sweep.csv")) == sorted(str(i) for i in range(1, 21))
    again = sweep(case, out, "--resume", library=STOP_FAULT)
    stdout, stderr = again.communicate(timeout=300)
    assert again.returncode == 0, stderr
    assert stdout.startswith("0 of 0 cases ran"), stdout
