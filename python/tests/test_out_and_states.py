"""out= arrays, the single-state path and input layouts: each gives, bit
for bit, what a contiguous array gives."""

from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

import morvel

ROOT = Path(__file__).resolve().parents[2]


def same_bits(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


def states(n, seed):
    rng = np.random.default_rng(seed)
    T = rng.uniform(300, 1400, n)
    P = rng.uniform(0.1, 10, n)
    y = rng.dirichlet(np.ones(4), n)
    c = rng.uniform(0, 0.05, n)
    return T, P, y, c


def flat_kinetics(k):
    """S, r and rc of every state side by side."""
    return np.concatenate([k.S, k.r, np.asarray(k.rc)[..., None]], axis=-1)


def test_the_export_list_is_the_frames():
    listed = [line.strip() for line in (ROOT / "frame" / "exports.txt").read_text().splitlines()
              if line.strip() and not line.startswith("#")]
    assert list(morvel.EXPORTS) == listed


# --- the layout of the inputs


def packed(values, dtype=np.dtype([("a", "i4"), ("v", "f8")], align=False)):
    """values as the field of a packed structured array: a 12-byte stride,
    every other element off an 8-byte boundary."""
    a = np.zeros(values.shape, dtype)
    a["v"] = values
    return a["v"]


def test_strided_packed_and_reversed_inputs_give_the_contiguous_values():
    T, P, y, c = states(1001, seed=5)
    want = morvel.kinetics(T, P, y, c)
    wanted_mu = morvel.viscosity(T, y)
    assert packed(T).strides == (12,)
    layouts = {
        "packed fields": (packed(T), packed(P), np.stack([packed(y[:, i]) for i in range(4)], -1), packed(c)),
        "every other": (np.repeat(T, 2)[::2], np.repeat(P, 2)[::2], np.repeat(y, 2, axis=0)[::2], np.repeat(c, 2)[::2]),
        "reversed": (T[::-1].copy()[::-1], P, np.asfortranarray(y), c[::-1].copy()[::-1]),
    }
    for name, (t, p, yy, cc) in layouts.items():
        assert np.array_equal(t, T) and np.array_equal(yy, y)
        assert same_bits(flat_kinetics(morvel.kinetics(t, p, yy, cc)), flat_kinetics(want)), name
        assert same_bits(morvel.viscosity(t, yy), wanted_mu), name
        assert same_bits(morvel.molar_mass(yy), morvel.molar_mass(y)), name


# --- out=


def test_out_is_filled_and_returned_with_the_values_of_a_call_without():
    T, P, y, c = states(500, seed=6)
    shape = (20, 25)
    T, P, y, c = T.reshape(shape), P.reshape(shape), y.reshape(shape + (4,)), c.reshape(shape)
    want = morvel.kinetics(T, P, y, c)
    out = morvel.Kinetics(np.full(shape + (4,), np.nan), np.full(shape + (3,), np.nan), np.full(shape, np.nan))
    got = morvel.kinetics(T, P, y, c, out=out)
    assert got is out
    assert same_bits(flat_kinetics(got), flat_kinetics(want))
    # A tuple serves as well, returned as a Kinetics of its arrays.
    tup = (np.empty(shape + (4,)), np.empty(shape + (3,)), np.empty(shape))
    got = morvel.kinetics(T, P, y, c, out=tup)
    assert all(a is b for a, b in zip(got, tup))
    assert same_bits(got.S, want.S) and same_bits(got.rc, want.rc)
    for f in (morvel.enthalpy, morvel.heat_capacity, morvel.viscosity):
        buf = np.empty(shape)
        assert f(T, y, out=buf) is buf and same_bits(buf, f(T, y))
        # Rows with a gap after each: no one step reaches every state.
        gapped = np.full((shape[0], shape[1] + 1), -1.0)
        f(T, y, out=gapped[:, :-1])
        assert same_bits(gapped[:, :-1], buf) and (gapped[:, -1] == -1).all()
    buf = np.empty(shape)
    assert morvel.molar_mass(y, out=buf) is buf and same_bits(buf, morvel.molar_mass(y))
    h = np.empty(3)
    assert morvel.heats(out=h) is h and same_bits(h, morvel.heats())
    # One state: 0-d arrays.
    one = morvel.Kinetics(np.empty(4), np.empty(3), np.empty(()))
    morvel.kinetics(900.0, 1.2, [0.01, 0.3, 0.01, 0.68], 0.01, out=one)
    assert same_bits(flat_kinetics(one), flat_kinetics(morvel.kinetics(900.0, 1.2, [0.01, 0.3, 0.01, 0.68], 0.01)))


def test_out_in_any_layout_and_over_the_inputs():
    T, P, y, c = states(300, seed=7)
    want = morvel.kinetics(T, P, y, c)
    mu = morvel.viscosity(T, y)
    # Every other element, a packed field, Fortran order: each output lands
    # where its array keeps the state, nothing else is touched.
    big = np.full(600, -1.0)
    assert morvel.viscosity(T, y, out=big[::2]) is not None
    assert same_bits(big[::2], mu) and (big[1::2] == -1).all()
    field = packed(np.zeros(300))
    morvel.viscosity(T, y, out=field)
    assert same_bits(field, mu)
    S = np.asfortranarray(np.empty((300, 4)))
    r = np.empty((3, 300)).T
    rc = packed(np.zeros(300))
    morvel.kinetics(T, P, y, c, out=(S, r, rc))
    assert same_bits(S, want.S) and same_bits(r, want.r) and same_bits(rc, want.rc)
    # Over the inputs: T replaced by its viscosity, y by its sources.
    T2 = T.copy()
    morvel.viscosity(T2, y, out=T2)
    assert same_bits(T2, mu)
    y2 = y.copy()
    morvel.kinetics(T, P, y2, c, out=(y2, np.empty((300, 3)), np.empty(300)))
    assert same_bits(y2, want.S)
    # Over inputs that later states read: written only after every state.
    T3 = T.copy()
    morvel.viscosity(T3, y, out=T3[::-1])
    assert same_bits(T3, mu[::-1])
    c3 = c.copy()
    rc3 = c3[::-1]
    morvel.kinetics(T, P, y, c3, out=(np.empty((300, 4)), np.empty((300, 3)), rc3))
    assert same_bits(rc3, want.rc)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda o: morvel.viscosity(np.ones(3), [0.25] * 4, out=o["v2"]), r"out: expected the shape \(3,\), got \(2,\)"),
        (lambda o: morvel.viscosity(900.0, [0.25] * 4, out=o["v2"]), r"out: expected the shape \(\), got \(2,\)"),
        (lambda o: morvel.viscosity(np.ones(2), [0.25] * 4, out=o["f4"]), "out: expected a float64 array, got float32"),
        (lambda o: morvel.viscosity(np.ones(2), [0.25] * 4, out=[0.0, 0.0]), "out: expected a numpy array, got list"),
        (lambda o: morvel.viscosity(np.ones(2), [0.25] * 4, out=o["ro"]), "out: the array is read-only"),
        (lambda o: morvel.molar_mass(np.ones((2, 4)), out=o["v3"]), r"out: expected the shape \(2,\), got \(3,\)"),
        (lambda o: morvel.heats(out=o["v2"]), r"out: expected the shape \(3,\), got \(2,\)"),
        (lambda o: morvel.kinetics(np.ones(2), 1, [0.25] * 4, 0, out=(o["S"], o["r"], o["v3"])),
         r"out.rc: expected the shape \(2,\), got \(3,\)"),
        (lambda o: morvel.kinetics(np.ones(2), 1, [0.25] * 4, 0, out=(o["S"], o["v2"], o["v2"])),
         r"out.r: expected the shape \(2, 3\), got \(2,\)"),
        (lambda o: morvel.kinetics(np.ones(2), 1, [0.25] * 4, 0, out=o["S"]), "out: expected Kinetics"),
        (lambda o: morvel.kinetics(np.ones(2), 1, [0.25] * 4, 0, out=(o["S"], o["r"])), "out: expected Kinetics"),
    ],
)
def test_a_wrong_out_is_refused_before_any_call(call, message):
    arrays = {"v2": np.full(2, -1.0), "v3": np.full(3, -1.0), "f4": np.zeros(2, np.float32),
              "ro": np.full(2, -1.0), "S": np.full((2, 4), -1.0), "r": np.full((2, 3), -1.0)}
    arrays["ro"].flags.writeable = False
    with pytest.raises(ValueError, match=message):
        call(arrays)
    # Nothing written: not even the outputs that were right.
    assert all((a == -1).all() for k, a in arrays.items() if k != "f4")


# --- one state, without numpy


def test_one_state_of_python_numbers_gives_the_array_paths_values():
    T, P, y, c = states(200, seed=8)
    y[::7, 1] = 0
    for i in range(len(T)):
        t, p, yy, cc = float(T[i]), float(P[i]), [float(v) for v in y[i]], float(c[i])
        fast = morvel.kinetics(t, p, yy, cc)
        slow = morvel.kinetics(np.array(t), np.array(p), np.array(yy), np.array(cc))
        assert same_bits(flat_kinetics(fast), flat_kinetics(slow))
        assert type(fast.S) is np.ndarray and fast.S.shape == (4,) and fast.r.shape == (3,)
        assert type(fast.rc) is type(slow.rc) is np.float64
        for f in (morvel.enthalpy, morvel.heat_capacity, morvel.viscosity):
            for n in (4, 2, 0):
                a, b = f(t, yy[:n]), f(np.array(t), np.array(yy[:n]))
                assert type(a) is type(b) is np.float64 and same_bits(a, b), (f, n)
        assert same_bits(morvel.molar_mass(tuple(yy)), morvel.molar_mass(np.array(yy)))
    # Whole numbers and tuples as well; heats too.
    assert same_bits(flat_kinetics(morvel.kinetics(900, 1, (0, 1, 0, 0), 0)),
                     flat_kinetics(morvel.kinetics(np.array(900.0), 1.0, np.array([0.0, 1, 0, 0]), 0.0)))
    assert type(morvel.molar_mass([])) is np.float64 and morvel.molar_mass([]) == 0.0
    assert list(morvel.heats()) == [162.33902, 0.12552, -162.2135]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: morvel.kinetics(900.0, 1.0, [0.1, "x", 0.1, 0.1], 0.0), "y: expected real numbers"),
        (lambda: morvel.kinetics(10**400, 1.0, [0.1] * 4, 0.0), "T: expected real numbers"),
        (lambda: morvel.kinetics(900.0, 1.0, [0.1] * 3, 0.0), "y: the kinetics take four"),
        (lambda: morvel.viscosity(900.0, [0.1] * 5), "y: 5 components"),
        (lambda: morvel.viscosity(900.0, [0.1, None]), "y: expected real numbers"),
        (lambda: morvel.molar_mass([1j]), "y: expected real numbers"),
    ],
)
def test_one_state_that_is_not_plain_numbers_is_refused_as_an_array_is(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_threads_calling_one_state_at_a_time_get_what_one_thread_gets():
    work = [states(300, seed=20 + i) for i in range(8)]

    def run(s):
        T, P, y, c = s
        return [flat_kinetics(morvel.kinetics(float(T[i]), float(P[i]), list(map(float, y[i])), float(c[i])))
                for i in range(len(T))]

    serial = [run(w) for w in work]
    with ThreadPoolExecutor(8) as pool:
        parallel = list(pool.map(run, work))
    assert all(same_bits(a, b) for a, b in zip(serial, parallel))
