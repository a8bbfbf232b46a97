"""morvel-host.exe optimize under Wine: the Windows build has no optimiser
and says so, with where one is, before reading anything else; its help
says the same; sensitivity runs as on Linux, also by a point of the inlet's
course."""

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


def test_sensitivity_to_a_point_of_the_inlets_course_runs_on_windows():
    course = os.path.join(os.path.dirname(__file__), "cases", "course.toml")
    r = run("sensitivity", "--case", windows(course), "--of", "cycle_production_kmol_per_h",
            "--fields", "inlet.T@0.1775", "-j", "2", "--library", windows(LIBRARY))
    assert r.returncode == 0, r.stderr
    assert "inlet.T@0.1775 = 607 K (h 0.607)" in r.stdout, r.stdout
    assert "\ncycle_production_kmol_per_h  inlet.T@0.1775  K " in r.stdout, r.stdout
