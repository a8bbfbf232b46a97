"""The Python package against the library it loads."""

import ctypes.util
import math
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import morvel

ROOT = Path(__file__).resolve().parents[2]


def rounds_to(v, ref):
    """v rounds to the decimal string ref at ref's last digit."""
    mant, _, exp = ref.lower().partition("e")
    decimals = len(mant.partition(".")[2])
    tol = 0.5 * 10 ** (int(exp or 0) - decimals) * (1 + 1e-9)
    return abs(v - float(ref)) <= tol


KINETICS = [
    # T, P, y, c, r(1..3), rc
    (900, 1, [0.01, 0.3, 0.01, 0.68], 0.01, ["0.0423082", "0.0562734", "4.30681e-5"], "0.0563165"),
    (850, 2, [0.02, 0.4, 0.02, 0.56], 0, ["-0.439843", "16.2945", "0.0215428"], "16.3160"),
    (900, 1, [0.5, 0, 0.1, 0.4], 0, ["-6.82310", "1e-20", "0.166563"], "0.166563"),
    (900, 1, [0, 0, 0, 1], 0, ["0", "1e-20", "1e-20"], "2e-20"),
]

MIXTURE = [
    # T, y, M, H, C, V
    (300, [0, 0, 0, 1], "28.013", "0.78342", "0.029178", "2.2076e-5"),
    (300, [0.25] * 4, "35.05725", "1.50791", "0.056161", "7.9655e-5"),
    (900, [0.1, 0.2, 0.1, 0.6], "33.6402", "47.3078", "0.075469", "2.0489e-5"),
]


@pytest.mark.parametrize("T, P, y, c, r, rc", KINETICS)
def test_kinetics_states(T, P, y, c, r, rc):
    k = morvel.kinetics(T, P, y, c)
    assert k.S.shape == (4,) and k.r.shape == (3,) and np.ndim(k.rc) == 0
    for got, want in zip(k.r, r):
        assert rounds_to(got, want), (got, want)
    assert rounds_to(k.rc, rc)
    # The sources are the stoichiometry of the rates.
    assert k.S[0] == k.r[0] - 0.25 * k.r[2]
    assert k.S[1] == -(k.r[0] + 0.25 * k.r[1])
    assert k.S[2] == k.r[0] and k.S[3] == 1e-20


@pytest.mark.parametrize("T, y, M, H, C, V", MIXTURE)
def test_mixture_states(T, y, M, H, C, V):
    assert rounds_to(morvel.molar_mass(y), M)
    assert rounds_to(morvel.enthalpy(T, y), H)
    assert rounds_to(morvel.heat_capacity(T, y), C)
    assert rounds_to(morvel.viscosity(T, y), V)


def test_heats_and_component_counts():
    assert list(morvel.heats()) == [162.33902, 0.12552, -162.2135]
    # n from the last axis: two components read, nothing normalised.
    assert morvel.molar_mass([0.5, 0.5]) == 0.5 * 54.092 + 0.5 * 56.108
    # n = 0: the empty sum.
    assert morvel.molar_mass(np.zeros((3, 0))).tolist() == [0, 0, 0]
    assert morvel.heat_capacity(900, []) == 0.0


def test_broadcasting_and_shapes():
    T = np.array([800.0, 850, 900])
    y = np.array([[0.01, 0.3, 0.01, 0.68], [0.1, 0.2, 0.1, 0.6]])[:, None, :]  # (2, 1, 4)
    c = np.array([0, 0.01, 0.02])
    k = morvel.kinetics(T, 1.5, y, c)
    assert k.S.shape == (2, 3, 4) and k.r.shape == (2, 3, 3) and k.rc.shape == (2, 3)
    for i in range(2):
        for j in range(3):
            one = morvel.kinetics(T[j], 1.5, y[i, 0], c[j])
            assert np.array_equal(k.S[i, j], one.S) and k.rc[i, j] == one.rc
    for f in (morvel.enthalpy, morvel.heat_capacity, morvel.viscosity):
        v = f(T[:, None], y[:, 0])  # (3, 1) against (2,) leading axes
        assert v.shape == (3, 2)
        assert v[2, 1] == f(900, y[1, 0])
    assert morvel.molar_mass(y).shape == (2, 1)


def test_non_finite_values_go_through():
    k = morvel.kinetics([math.nan, 900], 1, [0.01, 0.3, 0.01, 0.68], [0, math.inf])
    assert np.isnan(k.r[0]).all()
    assert k.r[1, 0] == 0.0  # infinite coke: the deactivation factor is 0
    assert math.isinf(morvel.viscosity(0.0, [0.2, 0.3, 0.1, 0.4]))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: morvel.kinetics(900, 1, 0.5, 0), "y: needs a component axis"),
        (lambda: morvel.kinetics(900, 1, [0.1, 0.9], 0), "y: the kinetics take four"),
        (lambda: morvel.viscosity(900, [0.2] * 5), "y: 5 components"),
        (lambda: morvel.kinetics([1, 2, 3], 1, np.zeros((2, 4)), 0), r"T \(3,\).*do not broadcast"),
        (lambda: morvel.enthalpy(np.ones(2), np.zeros((3, 4))), "do not broadcast"),
        (lambda: morvel.kinetics("hot", 1, [0.1] * 4, 0), "T: expected real numbers"),
        (lambda: morvel.kinetics(900, None, [0.1] * 4, 0), "P: expected real numbers"),
        (lambda: morvel.molar_mass(["a", "b"]), "y: expected real numbers"),
        (lambda: morvel.heat_capacity(900 + 1j, [0.1] * 4), "T: expected real numbers"),
    ],
)
def test_bad_arguments_name_the_argument(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_a_missing_library_is_an_oserror_naming_the_file(tmp_path):
    missing = tmp_path / "libmorvel.so"
    with pytest.raises(OSError, match=re.escape(str(missing))):
        morvel.kinetics(900, 1, [0.1] * 4, 0, library=missing)


def test_a_library_without_the_exports_is_refused():
    libm = ctypes.util.find_library("m")
    with pytest.raises(RuntimeError, match=f"'{re.escape(libm)}' has no export 'MORVEL_PUAVMOLW'"):
        morvel.Library(libm)


def test_where_the_library_is_looked_for(tmp_path):
    # The file name by platform; the Windows branch is checked by its logic
    # alone, as no Windows Python runs here.
    assert morvel.library_file_name("win32") == "morvel.dll"
    assert morvel.library_file_name("linux") == "libmorvel.so"
    checkout = tmp_path / "src"
    (checkout / "frame").mkdir(parents=True)
    (checkout / "frame" / "exports.txt").write_text("MORVEL_PUGCTSL\n")
    (checkout / "CMakeLists.txt").write_text("project(morvel VERSION 9.9.9)\n")
    package = checkout / "python" / "morvel"
    package.mkdir(parents=True)
    assert morvel.candidate_paths("win32", package) == [
        package / "morvel.dll",
        checkout / "build" / "windows" / "morvel.dll",
    ]
    assert morvel.candidate_paths("linux", package)[1] == checkout / "build" / "default" / "libmorvel.so"
    # A path given wins over the environment, which wins over the search.
    env = {"MORVEL_LIBRARY": str(tmp_path / "env.so")}
    assert morvel.find_library("given.dll", "win32", package, env) == Path("given.dll")
    assert morvel.find_library(None, "win32", package, env) == tmp_path / "env.so"
    with pytest.raises(OSError, match=r"morvel\.dll.*MORVEL_LIBRARY"):
        morvel.find_library(None, "win32", package, {})
    (package / "morvel.dll").write_text("")
    assert morvel.find_library(None, "win32", package, {}) == package / "morvel.dll"


def host_outputs(*args):
    host = os.environ.get("MORVEL_HOST", str(ROOT / "build" / "default" / "morvel-host"))
    if not Path(host).is_file():
        pytest.skip(f"no morvel-host at {host}")
    cmd = [host, "call", *args, "--library", str(morvel.find_library())]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return [float(m) for m in re.findall(r"^\S+\s+=\s+(\S+)", out, re.M)]


@pytest.mark.parametrize("T, P, y, c, _r, _rc", KINETICS)
def test_kinetics_equal_the_reference_host_bit_for_bit(T, P, y, c, _r, _rc):
    k = morvel.kinetics(T, P, y, c)
    want = host_outputs("MORVEL_PUGCTSL", "--T", repr(float(T)), "--P", repr(float(P)),
                        "--y", ",".join(map(repr, y)), "--c", repr(float(c)))
    assert [*k.S, *k.r, k.rc] == want


@pytest.mark.parametrize("T, y", [case[:2] for case in MIXTURE])
def test_mixture_equals_the_reference_host_bit_for_bit(T, y):
    args = ["--T", repr(float(T)), "--y", ",".join(map(repr, y))]
    for fn, export in [
        (lambda: morvel.molar_mass(y), "MORVEL_PUAVMOLW"),
        (lambda: morvel.enthalpy(T, y), "MORVEL_PUGENTHM"),
        (lambda: morvel.heat_capacity(T, y), "MORVEL_PUGHCAPMCV"),
        (lambda: morvel.viscosity(T, y), "MORVEL_PUGVISC"),
    ]:
        assert [fn()] == host_outputs(export, *args), export
    assert list(morvel.heats()) == host_outputs("MORVEL_PUGCTHT")


def test_version_is_the_projects():
    text = (ROOT / "CMakeLists.txt").read_text()
    assert morvel.__version__ == re.search(r"project\(morvel VERSION ([0-9.]+)", text).group(1)
