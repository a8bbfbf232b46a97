"""The model over numpy arrays, one export call per state.

Each function names, for every value of an export's input frame, the array
that holds it over the states (broadcast to the states' shape), builds the
frame's lists once (1-based positions, 64-bit integers) and hands them with
the export to the package's C loop (python/native): it fills the frame from
those arrays state by state and calls the export with YOUT at that state's
row of one output array.  One ctypes call per array: the interpreter lock
is released for the whole loop, and a state costs what the export costs,
not a Python call.
"""

import math
from typing import NamedTuple

import numpy as np

from ._library import resolve, sweep_function


class Kinetics(NamedTuple):
    """Outputs of the kinetics, in kmol/(kg cat h) with our host's units."""

    S: np.ndarray  # source terms S(1..4), last axis 4
    r: np.ndarray  # rates of the three reactions, last axis 3
    rc: np.ndarray  # coke formation rate


def _floats(name, value):
    a = np.asarray(value)
    if a.dtype.kind not in "biuf":
        raise ValueError(f"{name}: expected real numbers, got {a.dtype} ({value!r:.60})")
    return a.astype(np.float64, copy=False)


def _composition(y, exactly_four):
    y = _floats("y", y)
    if y.ndim == 0:
        raise ValueError("y: needs a component axis (the last), got a scalar")
    n = y.shape[-1]
    if exactly_four and n != 4:
        raise ValueError(f"y: the kinetics take four mole fractions on the last axis, got {n}")
    if n > 4:
        raise ValueError(f"y: {n} components on the last axis; the mixture has four")
    return y


def _shape(y, **scalars):
    shapes = {k: v.shape for k, v in scalars.items()}
    try:
        return np.broadcast_shapes(y.shape[:-1], *shapes.values())
    except ValueError:
        given = ", ".join(f"{k} {s}" for k, s in shapes.items())
        raise ValueError(
            f"{given} and y {y.shape} (its leading axes {y.shape[:-1]}) do not broadcast"
        ) from None


class _Lists:
    """A frame's size and position lists, NIN, NOUT, KIN, KOUT, as 64-bit
    integer vectors built once and only read, from any thread."""

    def __init__(self, nin, nout, kin, kout):
        self.arrays = [np.array(v, dtype=np.int64) for v in (nin, nout, kin, kout)]
        for a in self.arrays:
            a.flags.writeable = False
        self.addresses = [a.ctypes.data for a in self.arrays]


# T, P, y(1..4), c at positions 1, 2, 3..6, 7; S(1..4), r(1..3), rc at
# 1..4, 5..7, 8.
_KINETICS = _Lists([4], [0], [1, 2, 3, 7], [1, 5, 8])
# KIN 1 and 2 are not read; dH(1..3) at 1..3.
_HEATS = _Lists([0], [0], [1, 2], [1])
# n components: y(1..n) at 1 (the molar mass), or T at 1, the unread input
# 2 at 2, y(1..n) at 3.. (the other mixture routines); the result at 1.
_MOLAR_MASS = [_Lists([n], [0], [1], [1]) for n in range(5)]
_MIXTURE = [_Lists([n], [0], [1, 2, 3], [1]) for n in range(5)]

_UNREAD = np.zeros(())  # the value of an input the routine does not read
_UNREAD.flags.writeable = False


def _values(a, shape):
    """a's values over the states of shape, flattened: (array, step in
    doubles).  A single value serves every state with step 0; otherwise a
    view where one step reaches every state, else a copy."""
    if a.ndim == 0:
        return a, 0
    if a.shape != shape:
        a = np.broadcast_to(a, shape)
    flat = a.reshape(-1)
    if flat.strides[0] % flat.itemsize or not flat.flags.aligned:
        flat = np.ascontiguousarray(flat)
    return flat, flat.strides[0] // flat.itemsize


def _sweep(library, export, shape, inputs, m, lists):
    """Calls the export once per state of `shape`.  inputs: the frame's
    input values in their XIN order, each a float64 array that broadcasts
    to shape; m: the length of each state's YOUT; lists: its _Lists.
    Returns YOUT for every state, shape (states, m)."""
    columns = [_values(a, shape) for a in inputs]
    states = math.prod(shape)
    Y = np.empty((states, m))
    bases = np.array([a.ctypes.data for a, _ in columns], dtype=np.uintp)
    steps = np.array([step for _, step in columns], dtype=np.int64)
    xin = np.empty(len(columns))  # this call's own frame vector
    sweep_function()(
        library.addresses[export], states, xin.ctypes.data, len(columns),
        bases.ctypes.data, steps.ctypes.data, Y.ctypes.data, m, *lists.addresses,
    )
    return Y


def _scalar_or_array(a):
    return a[()] if a.ndim == 0 else a


def kinetics(T, P, y, c, library=None):
    """Rates of the three reactions, the component sources and the coke
    formation rate.

    T: temperature, K.  P: total pressure, atm.  y: mole fractions of
    butadiene, butene, hydrogen, nitrogen on the last axis (four).  c: coke
    content, kmol C/kg cat.  T, P and c broadcast against each other and
    against y's leading axes.

    Returns Kinetics(S, r, rc): S(1..4) (last axis 4), r(1..3) (last axis 3)
    and rc, in kmol/(kg cat h).
    """
    y = _composition(y, exactly_four=True)
    T, P, c = _floats("T", T), _floats("P", P), _floats("c", c)
    shape = _shape(y, T=T, P=P, c=c)
    inputs = [T, P, *(y[..., i] for i in range(4)), c]
    Y = _sweep(resolve(library), "MORVEL_PUGCTSL", shape, inputs, 8, _KINETICS)
    return Kinetics(
        Y[:, 0:4].reshape(shape + (4,)),
        Y[:, 4:7].reshape(shape + (3,)),
        _scalar_or_array(Y[:, 7].reshape(shape)),
    )


def heats(library=None):
    """Heats of the three reactions, kJ/mol (dehydrogenation, coke from
    butene, coke from butadiene)."""
    Y = _sweep(resolve(library), "MORVEL_PUGCTHT", (), [_UNREAD, _UNREAD], 3, _HEATS)
    return Y[0]


def _mixture(export, T, y, library):
    y = _composition(y, exactly_four=False)
    n = y.shape[-1]
    components = [y[..., i] for i in range(n)]
    if T is None:  # the molar mass: y alone
        shape = y.shape[:-1]
        inputs = components or [_UNREAD]  # n = 0: position 1 still names a value
        lists = _MOLAR_MASS[n]
    else:
        T = _floats("T", T)
        shape = _shape(y, T=T)
        inputs = [T, _UNREAD, *components]
        lists = _MIXTURE[n]
    Y = _sweep(resolve(library), export, shape, inputs, 1, lists)
    return _scalar_or_array(Y[:, 0].reshape(shape))


def molar_mass(y, library=None):
    """Mixture molar mass, kg/kmol.  y: mole fractions of the first n
    components (n = the last axis, up to 4), not normalised."""
    return _mixture("MORVEL_PUAVMOLW", None, y, library)


def enthalpy(T, y, library=None):
    """Mixture enthalpy relative to 273.15 K, kJ/mol: the heat capacity at
    T times (T - 273.15).  T in K; y as for molar_mass, broadcast with T."""
    return _mixture("MORVEL_PUGENTHM", T, y, library)


def heat_capacity(T, y, library=None):
    """Mixture heat capacity, kJ/(mol K).  T in K; y as for molar_mass."""
    return _mixture("MORVEL_PUGHCAPMCV", T, y, library)


def viscosity(T, y, library=None):
    """Mixture viscosity, Pa s.  T in K; y as for molar_mass."""
    return _mixture("MORVEL_PUGVISC", T, y, library)
