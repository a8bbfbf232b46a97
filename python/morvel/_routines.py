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


def _i64(*values):
    return np.array(values, dtype=np.int64)


def _values(a, shape):
    """a broadcast to shape, flat over the states: a view with one step
    (0 for a value shared by every state) where there is one, else a
    copy."""
    flat = np.broadcast_to(a, shape).reshape(-1)
    if flat.strides[0] % flat.itemsize or not flat.flags.aligned:
        flat = np.ascontiguousarray(flat)
    return flat


def _sweep(library, export, shape, inputs, m, nin, nout, kin, kout):
    """Calls the export once per state of `shape`.  inputs: the frame's
    input values in their XIN order, each an array that broadcasts to
    shape; m: the length of each state's YOUT.  Returns YOUT for every
    state, shape (states, m)."""
    columns = [_values(a, shape) for a in inputs]
    states = math.prod(shape)
    Y = np.empty((states, m))
    bases = np.array([c.ctypes.data for c in columns], dtype=np.uintp)
    steps = np.array([c.strides[0] // c.itemsize for c in columns], dtype=np.int64)
    xin = np.empty(len(columns))
    sweep_function()(
        library.addresses[export], states, xin.ctypes.data, len(columns),
        bases.ctypes.data, steps.ctypes.data, Y.ctypes.data, m,
        *(a.ctypes.data for a in (nin, nout, kin, kout)),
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
    # T, P, y(1..4), c at positions 1, 2, 3..6, 7; S(1..4), r(1..3), rc at
    # 1..4, 5..7, 8.
    inputs = [T, P, *(y[..., i] for i in range(4)), c]
    Y = _sweep(resolve(library), "MORVEL_PUGCTSL", shape, inputs, 8,
               _i64(4), _i64(0), _i64(1, 2, 3, 7), _i64(1, 5, 8))
    return Kinetics(
        Y[:, 0:4].reshape(shape + (4,)),
        Y[:, 4:7].reshape(shape + (3,)),
        _scalar_or_array(Y[:, 7].reshape(shape)),
    )


def heats(library=None):
    """Heats of the three reactions, kJ/mol (dehydrogenation, coke from
    butene, coke from butadiene)."""
    # KIN 1 and 2 are not read.
    Y = _sweep(resolve(library), "MORVEL_PUGCTHT", (), [0.0, 0.0], 3,
               _i64(0), _i64(0), _i64(1, 2), _i64(1))
    return Y[0]


def _mixture(export, T, y, library):
    y = _composition(y, exactly_four=False)
    n = y.shape[-1]
    components = [y[..., i] for i in range(n)]
    if T is None:  # the molar mass: y alone, at KIN(1)
        shape = y.shape[:-1]
        inputs = components or [0.0]  # n = 0: one unread value at position 1
        kin = _i64(1)
    else:
        T = _floats("T", T)
        shape = _shape(y, T=T)
        # T at 1, the unread input 2 at 2, y(1..n) at 3..
        inputs = [T, 0.0, *components]
        kin = _i64(1, 2, 3)
    Y = _sweep(resolve(library), export, shape, inputs, 1, _i64(n), _i64(0), kin, _i64(1))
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
