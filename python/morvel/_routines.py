"""The model over numpy arrays, one export call per state.

Each function names, for every value of an export's input frame, the array
that holds it over the states (broadcast to the states' shape), builds the
frame's lists once (1-based positions, 64-bit integers) and hands them with
the export to the package's C loop (python/native): it fills the frame from
those arrays state by state and calls the export with YOUT at that state's
row of one output array.  One ctypes call per array: the interpreter lock
is released for the whole loop, and a state costs what the export costs,
not a Python call.

out= takes the caller's arrays, as numpy's ufuncs do (a Kinetics or a
tuple of three for the kinetics): the loop then writes each output where
that array keeps it, and nothing is allocated.  A single state given as
Python numbers (and y as a list or tuple) skips numpy altogether: its
frame is packed into a buffer of the thread's own and the export called
directly, with the same values as from an array.
"""

import ctypes
import math
import struct
import threading
from typing import NamedTuple

import numpy as np

from ._library import resolve, sweep_function, sweep_to_function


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
        self.pointers = [ctypes.c_void_p(a) for a in self.addresses]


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
    # The loop fills a frame on its own stack; this one serves only a frame
    # too large for that, which none of ours is.
    xin = np.empty(len(columns))
    sweep_function()(
        library.addresses[export], states, xin.ctypes.data, len(columns),
        bases.ctypes.data, steps.ctypes.data, Y.ctypes.data, m, *lists.addresses,
    )
    return Y


def _destination(a, inputs):
    """Where the loop may write the outputs of an out= array view a (of the
    states' shape): (flat view, step in doubles), or None when it must
    write a scratch array copied into a after the loop: a layout one step
    cannot reach, a misaligned field, or memory an input shares (numpy's
    ufuncs buffer such overlap too)."""
    flat = a.view()
    try:
        flat.shape = (-1,)
    except AttributeError:  # a layout no single step reaches
        return None
    if flat.strides[0] % flat.itemsize or not flat.flags.aligned:
        return None
    if any(np.may_share_memory(a, x) for x in inputs):
        return None
    return flat, flat.strides[0] // flat.itemsize


def _sweep_to(library, export, shape, inputs, outputs, lists):
    """Calls the export once per state of `shape`, YOUT(j) of each state
    going to outputs[j] (float64 arrays of shape, writable)."""
    columns = [_values(a, shape) for a in inputs]
    states = math.prod(shape)
    targets, later = [], []
    for out in outputs:
        d = _destination(out, inputs)
        if d is None:
            scratch = np.empty(shape)
            later.append((out, scratch))
            d = scratch.reshape(-1), 1
        targets.append(d)
    bases = np.array([a.ctypes.data for a, _ in columns], dtype=np.uintp)
    steps = np.array([step for _, step in columns], dtype=np.int64)
    y_bases = np.array([a.ctypes.data for a, _ in targets], dtype=np.uintp)
    y_steps = np.array([step for _, step in targets], dtype=np.int64)
    # As in _sweep: the loop's own frame and YOUT, on its stack, are used.
    xin = np.empty(len(columns))
    yout = np.empty(len(outputs))
    sweep_to_function()(
        library.addresses[export], states, xin.ctypes.data, len(columns),
        bases.ctypes.data, steps.ctypes.data, yout.ctypes.data, len(outputs),
        y_bases.ctypes.data, y_steps.ctypes.data, *lists.addresses,
    )
    for out, scratch in later:
        np.copyto(out, scratch)


def _out_array(name, a, shape):
    """a checked as an out= array of that shape."""
    if not isinstance(a, np.ndarray):
        raise ValueError(f"{name}: expected a numpy array, got {type(a).__name__}")
    if a.dtype != np.float64:
        raise ValueError(f"{name}: expected a float64 array, got {a.dtype}")
    if a.shape != shape:
        raise ValueError(f"{name}: expected the shape {shape}, got {a.shape}")
    if not a.flags.writeable:
        raise ValueError(f"{name}: the array is read-only")
    return a


# --- a single state, without numpy

_NUMBER = frozenset((float, int))
_SEQUENCE = frozenset((list, tuple))
_PACK = [struct.Struct(f"{n}d").pack_into for n in range(8)]
_C_YOUT = [ctypes.c_double * n for n in range(9)]
_local = threading.local()
_tuple_new = tuple.__new__  # Kinetics(...) without its Python-level __new__


def _frame(n):
    """This thread's XIN buffer of n doubles (n <= 7): the routine only
    reads it, and no other thread writes it."""
    try:
        return _local.frames[n]
    except AttributeError:
        _local.frames = [(ctypes.c_double * max(k, 1))() for k in range(8)]
        return _local.frames[n]


def _one(library, export, values, m, lists):
    """YOUT of the export at one state, XIN = values: a ctypes array of m
    doubles."""
    xin = _frame(len(values))
    _PACK[len(values)](xin, 0, *values)
    yout = _C_YOUT[m]()
    nin, nout, kin, kout = lists.pointers
    resolve(library).direct[export](xin, nin, yout, nout, kin, kout, None)
    return yout


def _scalar_or_array(a):
    return a[()] if a.ndim == 0 else a


def _kinetics_out(out, shape):
    if isinstance(out, tuple) and len(out) == 3:
        S, r, rc = out
    else:
        raise ValueError(f"out: expected Kinetics(S, r, rc) or a tuple of three arrays, "
                         f"got {type(out).__name__}")
    _out_array("out.S", S, shape + (4,))
    _out_array("out.r", r, shape + (3,))
    _out_array("out.rc", rc, shape)
    return out if isinstance(out, Kinetics) else Kinetics(S, r, rc)


def kinetics(T, P, y, c, library=None, out=None):
    """Rates of the three reactions, the component sources and the coke
    formation rate.

    T: temperature, K.  P: total pressure, atm.  y: mole fractions of
    butadiene, butene, hydrogen, nitrogen on the last axis (four).  c: coke
    content, kmol C/kg cat.  T, P and c broadcast against each other and
    against y's leading axes.

    Returns Kinetics(S, r, rc): S(1..4) (last axis 4), r(1..3) (last axis 3)
    and rc, in kmol/(kg cat h).  out: a Kinetics (or tuple) of float64
    arrays of the shapes returned, filled and returned instead.
    """
    if (out is None and type(T) in _NUMBER and type(P) in _NUMBER and type(c) in _NUMBER
            and type(y) in _SEQUENCE and len(y) == 4):
        try:
            xin = _frame(7)
            _PACK[7](xin, 0, T, P, y[0], y[1], y[2], y[3], c)
        except (TypeError, OverflowError, struct.error):
            pass  # not plain numbers after all: the array path says why
        else:
            yout = _C_YOUT[8]()
            nin, nout, kin, kout = _KINETICS.pointers
            resolve(library).direct["MORVEL_PUGCTSL"](xin, nin, yout, nout, kin, kout, None)
            Y = np.frombuffer(yout)
            return _tuple_new(Kinetics, (Y[0:4], Y[4:7], Y[7]))
    y = _composition(y, exactly_four=True)
    T, P, c = _floats("T", T), _floats("P", P), _floats("c", c)
    shape = _shape(y, T=T, P=P, c=c)
    inputs = [T, P, *(y[..., i] for i in range(4)), c]
    if out is not None:
        out = _kinetics_out(out, shape)
        outputs = [*(out.S[..., i] for i in range(4)), *(out.r[..., i] for i in range(3)), out.rc]
        _sweep_to(resolve(library), "MORVEL_PUGCTSL", shape, inputs, outputs, _KINETICS)
        return out
    Y = _sweep(resolve(library), "MORVEL_PUGCTSL", shape, inputs, 8, _KINETICS)
    return Kinetics(
        Y[:, 0:4].reshape(shape + (4,)),
        Y[:, 4:7].reshape(shape + (3,)),
        _scalar_or_array(Y[:, 7].reshape(shape)),
    )


def heats(library=None, out=None):
    """Heats of the three reactions, kJ/mol (dehydrogenation, coke from
    butene, coke from butadiene).  out: a float64 array of shape (3,),
    filled and returned instead."""
    if out is not None:
        out = _out_array("out", out, (3,))
        _sweep_to(resolve(library), "MORVEL_PUGCTHT", (), [_UNREAD, _UNREAD], [out[i, ...] for i in range(3)], _HEATS)
        return out
    return np.frombuffer(_one(library, "MORVEL_PUGCTHT", (0.0, 0.0), 3, _HEATS))


def _mixture(export, T, y, library, out):
    if (out is None and (T is None or type(T) in _NUMBER) and type(y) in _SEQUENCE
            and len(y) <= 4):
        if T is None:
            values, lists = (tuple(y) or (0.0,)), _MOLAR_MASS[len(y)]
        else:
            values, lists = (T, 0.0, *y), _MIXTURE[len(y)]
        try:
            return np.float64(_one(library, export, values, 1, lists)[0])
        except (TypeError, OverflowError, struct.error):
            pass  # not plain numbers after all: the array path says why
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
    if out is not None:
        out = _out_array("out", out, shape)
        _sweep_to(resolve(library), export, shape, inputs, [out], lists)
        return out
    Y = _sweep(resolve(library), export, shape, inputs, 1, lists)
    return _scalar_or_array(Y[:, 0].reshape(shape))


def molar_mass(y, library=None, out=None):
    """Mixture molar mass, kg/kmol.  y: mole fractions of the first n
    components (n = the last axis, up to 4), not normalised.  out: a
    float64 array of the result's shape, filled and returned instead."""
    return _mixture("MORVEL_PUAVMOLW", None, y, library, out)


def enthalpy(T, y, library=None, out=None):
    """Mixture enthalpy relative to 273.15 K, kJ/mol: the heat capacity at
    T times (T - 273.15).  T in K; y as for molar_mass, broadcast with T;
    out as for molar_mass."""
    return _mixture("MORVEL_PUGENTHM", T, y, library, out)


def heat_capacity(T, y, library=None, out=None):
    """Mixture heat capacity, kJ/(mol K).  T in K; y and out as for
    molar_mass."""
    return _mixture("MORVEL_PUGHCAPMCV", T, y, library, out)


def viscosity(T, y, library=None, out=None):
    """Mixture viscosity, Pa s.  T in K; y and out as for molar_mass."""
    return _mixture("MORVEL_PUGVISC", T, y, library, out)
