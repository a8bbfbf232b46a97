"""The Python package against the library it loads."""

import ctypes.util
import math
import os
import re
import shutil
import subprocess
from concurrent.futures import ThreadPoolExecutor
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
    # ctest passes the CMake project version as CMake itself reads it.
    if "MORVEL_VERSION" not in os.environ:
        pytest.skip("MORVEL_VERSION (the CMake project version) not set")
    assert morvel.__version__ == os.environ["MORVEL_VERSION"]


# --- the C loop against the export called once per state


@pytest.fixture(scope="module")
def lib():
    return morvel.Library()


def one_state_at_a_time(lib, export, frames, m, nin, kin, kout):
    """The export called by ctypes once per state, as a host calls it:
    frames holds one state's XIN per row; returns YOUT per row."""
    fn = lib.routines[export]
    frames = np.ascontiguousarray(frames, dtype=np.float64)
    out = np.empty((len(frames), m))
    nin, nout, kin, kout = (np.array(v, dtype=np.int64) for v in (nin, [0], kin, kout))
    for x, y in zip(frames, out):
        fn(x.ctypes.data, nin.ctypes.data, y.ctypes.data, nout.ctypes.data,
           kin.ctypes.data, kout.ctypes.data, None)
    return out


def random_states(n, seed):
    """T 273.15-1500 K, P 0.1-10 atm, c 0-0.05, y random with a tenth of
    the components absent; T reversed, y column-major and c every other
    element of its array, so that the loop meets negative, unit and
    larger steps."""
    rng = np.random.default_rng(seed)
    T = rng.uniform(273.15, 1500, n)[::-1]
    P = rng.uniform(0.1, 10, n)
    y = rng.dirichlet(np.ones(4), n)
    y[rng.random((n, 4)) < 0.1] = 0
    c = np.repeat(rng.uniform(0, 0.05, n), 2)[::2]
    return T, P, np.asfortranarray(y), c


def same_bits(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


def test_kinetics_equal_single_calls_on_random_states(lib):
    T, P, y, c = random_states(10**4, seed=1)
    k = morvel.kinetics(T, P, y, c, library=lib)
    got = np.column_stack([k.S, k.r, k.rc])
    frames = np.column_stack([T, P, y, c])
    assert same_bits(got, one_state_at_a_time(lib, "MORVEL_PUGCTSL", frames, 8, [4],
                                              [1, 2, 3, 7], [1, 5, 8]))
    assert same_bits(morvel.heats(library=lib),
                     one_state_at_a_time(lib, "MORVEL_PUGCTHT", np.zeros((1, 2)), 3, [0],
                                         [1, 2], [1])[0])


@pytest.mark.parametrize("n", range(5))
def test_mixture_equals_single_calls_on_random_states(lib, n):
    T, _, y, _ = random_states(10**4, seed=2 + n)
    y = y[:, :n]
    frames = np.column_stack([T, np.zeros_like(T), y])  # T, the unread input 2, y(1..n)
    for f, export in [
        (morvel.enthalpy, "MORVEL_PUGENTHM"),
        (morvel.heat_capacity, "MORVEL_PUGHCAPMCV"),
        (morvel.viscosity, "MORVEL_PUGVISC"),
    ]:
        want = one_state_at_a_time(lib, export, frames, 1, [n], [1, 2, 3], [1])[:, 0]
        assert same_bits(f(T, y, library=lib), want), export
    frames = y if n else np.zeros((len(y), 1))
    want = one_state_at_a_time(lib, "MORVEL_PUAVMOLW", frames, 1, [n], [1], [1])[:, 0]
    assert same_bits(morvel.molar_mass(y, library=lib), want)


def test_threads_give_the_results_of_one(lib):
    # The loop runs without the interpreter lock: eight threads at once,
    # each on its own states, must get what one thread gets.
    work = [random_states(10**4, seed=100 + i) for i in range(8)]

    def run(states):
        k = morvel.kinetics(*states, library=lib)
        return np.column_stack([k.S, k.r, k.rc]), morvel.viscosity(states[0], states[2], library=lib)

    serial = [run(w) for w in work]
    with ThreadPoolExecutor(8) as pool:
        parallel = list(pool.map(run, work))
    for (k1, v1), (k2, v2) in zip(serial, parallel):
        assert same_bits(k1, k2) and same_bits(v1, v2)


# --- zero-length arrays: empty results of the broadcast shape

Y4 = [0.01, 0.3, 0.01, 0.68]


@pytest.mark.parametrize(
    "call, shapes",
    [
        (lambda: morvel.kinetics(np.array([]), 1, Y4, 0.01), [(0, 4), (0, 3), (0,)]),
        (lambda: morvel.kinetics(np.zeros((2, 0)), 1, Y4, 0.01), [(2, 0, 4), (2, 0, 3), (2, 0)]),
        (lambda: morvel.kinetics(900, 1, np.zeros((0, 4)), 0), [(0, 4), (0, 3), (0,)]),
        (lambda: morvel.kinetics(np.zeros((3, 1)), 1, np.zeros((0, 4)), [0]), [(3, 0, 4), (3, 0, 3), (3, 0)]),
        (lambda: morvel.molar_mass(np.zeros((0, 4))), [(0,)]),
        (lambda: morvel.molar_mass(np.zeros((0, 0))), [(0,)]),
        (lambda: morvel.molar_mass(np.zeros((2, 0, 3))), [(2, 0)]),
        (lambda: morvel.enthalpy([], []), [(0,)]),
        (lambda: morvel.heat_capacity(np.zeros(0), Y4), [(0,)]),
        (lambda: morvel.viscosity(np.zeros((0, 5)), np.zeros((5, 4))), [(0, 5)]),
        (lambda: morvel.viscosity(900, np.zeros((1, 0, 2))), [(1, 0)]),
    ],
)
def test_zero_length_arrays_give_empty_results(call, shapes):
    got = call()
    got = list(got) if isinstance(got, morvel.Kinetics) else [got]
    assert [g.shape for g in got] == shapes
    assert all(g.dtype == np.float64 for g in got)


# --- naming the library


@pytest.mark.parametrize("empty", ["", "  "])
def test_an_empty_library_name_is_refused(empty, monkeypatch):
    with pytest.raises(ValueError, match=r"library=.* names no file"):
        morvel.kinetics(900, 1, Y4, 0, library=empty)
    monkeypatch.setenv("MORVEL_LIBRARY", empty)
    with pytest.raises(ValueError, match="MORVEL_LIBRARY is set but empty"):
        morvel.Library()


def test_a_bare_name_in_the_current_directory_means_that_file(tmp_path, monkeypatch):
    shutil.copyfile(morvel.find_library(), tmp_path / "mine.so")
    monkeypatch.chdir(tmp_path)
    lib = morvel.Library("mine.so")
    assert list(morvel.heats(library=lib)) == [162.33902, 0.12552, -162.2135]
    # The copy here, not a file of that name on the system's library path.
    assert str(tmp_path / "mine.so") in Path("/proc/self/maps").read_text()
    # Without a file here the name goes to the system's search, and fails.
    with pytest.raises(OSError, match="cannot load the morvel library 'other.so'"):
        morvel.Library("other.so")
