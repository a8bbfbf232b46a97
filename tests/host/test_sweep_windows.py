"""morvel-host.exe sweep under Wine: threads through the Windows runtime,
Windows paths, the same Latin hypercube as the Linux build bitwise, and
the same figures within the two C runtimes' rounding."""

import csv
import os
import re
import subprocess
from pathlib import Path

WINE = os.environ["MORVEL_WINE"]
HOST = os.environ["MORVEL_HOST_EXE"]
LIBRARY = os.environ["MORVEL_DLL"]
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
    assert (tmp_path / "win" / "sweep.digest").read_text() == \
        (tmp_path / "lin" / "sweep.digest").read_text()
