"""morvel-host.exe optimize under Wine: the Windows build has no optimiser
and says so, with where one is, before reading anything else; its help
says the same; sensitivity runs as on Linux."""

import os
import subprocess

WINE = os.environ["MORVEL_WINE"]
HOST = os.environ["MORVEL_HOST_EXE"]
LIBRARY = os.environ["MORVEL_DLL"]


def windows(path):
    return "Z:" + str(path).replace("/", "\\")


def run(*args):
    return subprocess.run([WINE, HOST, *args], capture_output=True, text=True)


def test_optimize_says_this_build_has_no_optimiser():
    said = ("morvel-host: optimize: this build has no optimiser: NLopt is not built for Windows "
            "here.  `optimize` runs in the Linux build's morvel-host (the Linux tarball, which "
            "carries NLopt, or the .deb)")
    r = run("optimize", "--free", "inlet.T=650:980", "--maximize", "yield",
            "--library", windows(LIBRARY))
    assert r.returncode == 2
    assert r.stderr.startswith(said), r.stderr
    assert r.stdout == ""
    h = run("optimize", "--help")
    assert h.returncode == 0
    assert "This build: this build has no optimiser" in " ".join(h.stdout.split())


def test_sensitivity_runs_on_windows():
    r = run("sensitivity", "--of", "yield", "--fields", "inlet.T", "-j", "2",
            "--library", windows(LIBRARY))
    assert r.returncode == 0, r.stderr
    assert "\nyield   inlet.T  K " in r.stdout, r.stdout
