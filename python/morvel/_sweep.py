"""A case study, as `morvel-host sweep`: sweep() and its rows, written
by the C interface into the array as the cases end (over morvel_sweep.cpp
of the C interface).  The public names are morvel.reactor's."""

import ctypes
import numbers
import warnings
from collections.abc import Mapping

import numpy as np

from ._reactor_capi import (_CANCELLED, _DONE, _DOUBLE, _INT64, _NO_CASE_FILE, _NO_LIBRARY,
                            _REFUSED, _SKIP, ReactorError, ReactorWarning, Table, _c_library,
                            _c_text, _capi, _case_source, _jobs, _solve_interruptibly,
                            _values_text, fields)


class Sweep(Table):
    """The rows of a case study: a numpy structured array, one row per case
    in the order of the cases, with the columns of the host's sweep.csv:
    case (from 1), the varied fields, status ("ok", "stopped: <reason>",
    "failed: <reason>"), the outlet figures at each reported time (named
    as in outlet.csv, with the time after the name when several are
    reported: yield@0.1h; NaN where not computed), calls (export calls)
    and wall_s (the case's wall time).  A column is a plain numpy array;
    to_pandas() gives a pandas DataFrame of the rows."""


def sweep(base=None, vary=None, *, at=None, jobs=None, sample=None, seed=None, library=None):
    """A case study, as `morvel-host sweep`: the base case with some of its
    numeric fields varied, every case solved, one row each.

    base: the base case, as run() takes it (a dict, a TOML file's path,
    None for the default case).  vary: {field: values} in the order the
    fields nest (the last varying fastest), field a numeric case field as
    section.key (fields() lists them), values a list or array of numbers
    or the host's text ("850:950:5", "0.1:10:5:log", "850,900").  at: the
    times on stream (h) whose outlet figures each row carries, added to the
    case's output times where it lacks them (a number, a list, or the
    host's text; None: the case's last output time).  sample: N (or
    "lhs:N") for N points of a Latin hypercube over the vary ranges instead
    of the grid, seed its seed (default 1).  jobs: cases run at once, on
    threads of their own with the interpreter lock released (default: the
    cores this process may run on).  library: the model library, as for
    run().

    Returns a Sweep: a numpy structured array of the host's rows, values bit
    for bit (wall_s aside).  A refused case, field, value or time raises
    ValueError naming the keyword and the value (vary inlet.T=...: ...).
    Cases that stop short or fail keep their rows, with a ReactorWarning
    counting them.  Ctrl-C cancels the sweep: no further case starts,
    those under way end after their pass of the gas, and KeyboardInterrupt
    goes on once every thread has ended.
    """
    capi = _capi()
    if not isinstance(vary, Mapping) or not vary:
        raise ValueError(f"vary={vary!r:.60}: give at least one field to vary, "
                         f"as vary={{'inlet.T': [850, 900]}}")
    known = fields()
    texts = []
    for key, values in vary.items():
        if not isinstance(key, str) or "=" in key:
            raise ValueError(f"vary {key!r:.60}: '{key}' is not a numeric case field; the "
                             f"fields are {', '.join(known)}")
        texts.append(_values_text(f'vary {key}', values, 'a list of numbers'))
    jobs = _jobs(capi, jobs)
    at_text = None if at is None else _values_text("at", at, "a time or a list of times")
    if sample is None or isinstance(sample, str):
        sample_text = sample
    elif isinstance(sample, numbers.Integral) and not isinstance(sample, (bool, np.bool_)):
        sample_text = f"lhs:{int(sample)}"
    else:
        raise ValueError(f"sample={sample!r:.60}: give N, the points of a Latin hypercube")
    if seed is None or isinstance(seed, str):
        seed_text = seed
    elif isinstance(seed, numbers.Integral) and not isinstance(seed, (bool, np.bool_)):
        seed_text = str(int(seed))
    else:
        raise ValueError(f"seed={seed!r:.60}: must be a whole number from 0 to "
                         f"18446744073709551615")
    library = _c_library(library)
    kind, case_bytes = _case_source(base)
    encoded = [_c_text("vary", key) + b"=" + _c_text(f"vary {key}", t)
               for key, t in zip(vary, texts)]
    c_vary = (ctypes.c_char_p * len(encoded))(*encoded)
    c_sample = None if sample_text is None else _c_text("sample", sample_text)
    c_seed = None if seed_text is None else _c_text("seed", seed_text)
    c_at = None if at_text is None else _c_text("at", at_text)
    if kind == "file":
        handle = capi.morvel_reactor_sweep_prepare_file(library, case_bytes, len(encoded), c_vary,
                                                        c_sample, c_seed, c_at)
    else:
        handle = capi.morvel_reactor_sweep_prepare(library, case_bytes, None, len(encoded),
                                                   c_vary, c_sample, c_seed, c_at)
    if not handle:
        raise MemoryError("the reactor's C interface could not allocate a sweep")
    try:
        status = capi.morvel_reactor_sweep_status(handle)
        message = capi.morvel_reactor_sweep_message(handle).decode("utf-8", "replace")
        if status == _REFUSED:
            raise ValueError(message)
        if status in (_NO_LIBRARY, _NO_CASE_FILE):
            raise OSError(message)
        rows, offsets, kinds = _sweep_array(capi, handle)
        _solve_interruptibly(
            lambda: capi.morvel_reactor_sweep_solve_into(
                handle, int(jobs), rows.ctypes.data, rows.dtype.itemsize, offsets, kinds),
            lambda: capi.morvel_reactor_sweep_cancel(handle), "morvel.reactor.sweep")
        status = capi.morvel_reactor_sweep_status(handle)
        message = capi.morvel_reactor_sweep_message(handle).decode("utf-8", "replace")
        if status == _CANCELLED:  # only a KeyboardInterrupt cancels, and it went on above
            raise KeyboardInterrupt(message)
        if status != _DONE:
            raise ReactorError(message)
        _sweep_statuses(capi, handle, rows)
    finally:
        capi.morvel_reactor_sweep_free(handle)
    if message:
        warnings.warn(message, ReactorWarning, stacklevel=2)
    return rows


def _sweep_array(capi, handle):
    """The array the rows are written into as their cases end, one row per
    case: (array, each column's byte offset in a row, what the C interface
    writes there).  The status column, of Python strings, is filled
    after."""
    names = capi.morvel_reactor_sweep_columns(handle).decode().split(",")
    whole = ("case", "calls")
    words = ("status", "best_time")
    dtype = np.dtype([(name, np.int64 if name in whole else object if name in words
                       else np.float64) for name in names])
    rows = np.empty(capi.morvel_reactor_sweep_cases(handle), dtype)
    offsets = (ctypes.c_int64 * len(names))(*(dtype.fields[name][1] for name in names))
    kinds = (ctypes.c_int * len(names))(*(_SKIP if name in words else
                                          _INT64 if name in whole else _DOUBLE for name in names))
    return rows.view(Sweep), offsets, kinds


def _sweep_statuses(capi, handle, rows):
    """Each row's status and best time's outcome, one Python string per
    distinct text."""
    for column, text_of in (("status", capi.morvel_reactor_sweep_row_status),
                            ("best_time", capi.morvel_reactor_sweep_row_best_time)):
        known = {}
        texts = []
        for i in range(len(rows)):
            b = text_of(handle, i)
            text = known.get(b)
            if text is None:
                text = known[b] = b.decode("utf-8", "replace")
            texts.append(text)
        rows.view(np.ndarray)[column] = texts
