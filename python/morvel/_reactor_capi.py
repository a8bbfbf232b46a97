"""The package's bindings to the reactor's C interface (libmorvel_reactor
through ctypes): the library and its functions' types, a handle's
statuses, the errors and the warning, a case dict as the TOML text and
the paths the interface takes, the solve that Ctrl-C interrupts, and the
helpers the run, the case study and the search share (the fields, the
rows as a table, the threads, a list of numbers as the host's text).
The public names are morvel.reactor's."""

import ctypes
import json
import math
import numbers
import os
import threading
from collections.abc import Mapping

import numpy as np

from ._library import Library, find_library, package_library, reactor_file_name

# morvel_reactor.h: a handle's status, the tables, what a row's column holds.
(_READY, _DONE, _REFUSED, _NO_LIBRARY, _FAILED, _CANCELLED, _NO_CASE_FILE,
 _NO_OPTIMIZER) = range(8)
_OUTLET, _PROFILES = 0, 1
_SKIP, _DOUBLE, _INT64 = 0, 1, 2


class ReactorError(RuntimeError):
    """The run failed before its first output time; the message is the
    host's."""


class NoOptimizerError(ReactorError, NotImplementedError):
    """This build of the package has no optimiser (the Windows build, which
    has no NLopt); the message says where one is."""


class ReactorWarning(RuntimeWarning):
    """The run stopped part-way: the result holds the output times before
    the failure, and its `stopped` says why."""


_lock = threading.Lock()
_dll = None


def _capi():
    global _dll
    with _lock:
        if _dll is None:
            dll = package_library(reactor_file_name(), "reactor interface")
            p, s, i64 = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int64
            for name, res, args in [
                ("columns", s, (ctypes.c_int,)),
                ("options", s, ()),
                ("default_case_json", s, ()),
                ("prepare", p, (s, s, s, i64, p, p, p, s)),
                ("prepare_file", p, (s, s, i64, p, p, p, s)),
                ("solve", ctypes.c_int, (p,)),
                ("cancel", None, (p,)),
                ("status", ctypes.c_int, (p,)),
                ("message", s, (p,)),
                ("case_json", s, (p,)),
                ("rows", i64, (p, ctypes.c_int)),
                ("table", p, (p, ctypes.c_int)),
                ("calls", ctypes.c_uint64, (p,)),
                ("wall_seconds", ctypes.c_double, (p,)),
                ("best", ctypes.c_int, (p, p)),
                ("end_figures", s, ()),
                ("end", ctypes.c_int, (p, p)),
                ("end_why", s, (p,)),
                ("free", None, (p,)),
                ("fields", s, ()),
                ("usable_cores", ctypes.c_int, ()),
                ("sweep_prepare", p, (s, s, s, i64, p, s, s, s)),
                ("sweep_prepare_file", p, (s, s, i64, p, s, s, s)),
                ("sweep_cases", i64, (p,)),
                ("sweep_columns", s, (p,)),
                ("sweep_solve_into", ctypes.c_int, (p, ctypes.c_int, p, i64, p, p)),
                ("sweep_cancel", None, (p,)),
                ("sweep_status", ctypes.c_int, (p,)),
                ("sweep_message", s, (p,)),
                ("sweep_rows", i64, (p,)),
                ("sweep_table", p, (p,)),
                ("sweep_row_status", s, (p, i64)),
                ("sweep_row_best_time", s, (p, i64)),
                ("best_time_text", s, (ctypes.c_int,)),
                ("sweep_free", None, (p,)),
                ("optimizer_available", ctypes.c_int, ()),
                ("optimize_prepare", p, (s, s, s, i64, p, p)),
                ("optimize_prepare_file", p, (s, s, i64, p, p)),
                ("optimize_solve", ctypes.c_int, (p, ctypes.c_int)),
                ("optimize_cancel", None, (p,)),
                ("optimize_status", ctypes.c_int, (p,)),
                ("optimize_message", s, (p,)),
                ("optimize_answer", s, (p,)),
                ("optimize_columns", s, (p,)),
                ("optimize_rows", i64, (p,)),
                ("optimize_table", p, (p,)),
                ("optimize_row_status", s, (p, i64)),
                ("optimize_row_point", s, (p, i64)),
                ("optimize_free", None, (p,)),
                ("sensitivity_prepare", p, (s, s, s, i64, p, p)),
                ("sensitivity_prepare_file", p, (s, s, i64, p, p)),
                ("sensitivity_solve", ctypes.c_int, (p, ctypes.c_int)),
                ("sensitivity_cancel", None, (p,)),
                ("sensitivity_status", ctypes.c_int, (p,)),
                ("sensitivity_message", s, (p,)),
                ("sensitivity_answer", s, (p,)),
                ("sensitivity_free", None, (p,)),
            ]:
                try:
                    fn = getattr(dll, "morvel_reactor_" + name)
                except AttributeError as e:
                    raise OSError(f"the package's reactor interface lacks a function: {e}") from None
                fn.restype, fn.argtypes = res, args
            _dll = dll
        return _dll


def default_case():
    """The default case (the host's without --case), as a dict of the TOML
    file's sections: feed, inlet, bed, run, solver."""
    return json.loads(_capi().morvel_reactor_default_case_json())


def fields():
    """The numeric case fields a sweep may vary, as section.key."""
    return tuple(_capi().morvel_reactor_fields().decode().split(","))


# --- a case dict as TOML text


def _toml_string(s):
    escaped = []
    for ch in s:
        if ch in '"\\':
            escaped.append("\\" + ch)
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            escaped.append(f"\\u{ord(ch):04x}")
        else:
            escaped.append(ch)
    return '"' + "".join(escaped) + '"'


def _unicode(name, s):
    """s, refused where it cannot be UTF-8 (a lone surrogate)."""
    try:
        s.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError(f"{name}: {s!r:.60} is not Unicode text (it holds a lone "
                         f"surrogate)") from None
    return s


def _toml_key(key, where):
    if not isinstance(key, str):
        raise ValueError(f"{where}{key!r}: a key must be a string")
    return _toml_string(_unicode(f"{where}{key!r}", key))


# The whole numbers a TOML file holds: 64-bit.
_INT64_MIN, _INT64_MAX = -2**63, 2**63 - 1
# Lists inside lists: a case has lists of numbers; far deeper is a mistake
# that TOML itself refuses.
_DEPTH_MAX = 64


def _scalar(v):
    """A 0-d numpy array as its value; anything else as it is."""
    if isinstance(v, np.ndarray) and v.ndim == 0:
        return v[()]
    return v


def _toml_value(name, v, depth=0):
    v = _scalar(v)
    if depth > _DEPTH_MAX:
        raise ValueError(f"{name}: lists nested more than {_DEPTH_MAX} deep; a case holds "
                         f"numbers, strings and lists of them")
    if isinstance(v, (bool, np.bool_)):
        return "true" if v else "false"
    if isinstance(v, numbers.Integral):
        i = int(v)
        if not _INT64_MIN <= i <= _INT64_MAX:
            raise ValueError(f"{name} = {i}: beyond the whole numbers a case holds "
                             f"(-2^63 to 2^63 - 1); give a quantity that large as a float")
        return str(i)
    if isinstance(v, numbers.Real):
        f = float(v)
        if math.isnan(f):
            return "nan"
        if math.isinf(f):
            return "inf" if f > 0 else "-inf"
        return repr(f)
    if isinstance(v, str):
        return _toml_string(_unicode(name, v))
    if isinstance(v, Mapping):
        items = [f"{_toml_key(k, name + '.')} = {_toml_value(f'{name}.{k}', x, depth + 1)}"
                 for k, x in v.items()]
        return "{" + ", ".join(items) + "}"
    if isinstance(v, (list, tuple, np.ndarray)):
        return "[" + ", ".join(_toml_value(f"{name}[{i}]", x, depth + 1)
                               for i, x in enumerate(v)) + "]"
    raise ValueError(
        f"{name}: {type(v).__name__} {v!r:.60}: a case holds numbers, strings, true or "
        f"false, lists and sections"
    )


def case_toml(case):
    """A case dict (shaped like default_case()) as the text of a TOML case
    file, unchecked: run() and the host read it and name any fault."""
    if not isinstance(case, Mapping):
        raise ValueError(f"the case must be a dict of sections, got {type(case).__name__}")
    lines = []
    for k, v in case.items():  # keys outside any section come first in TOML
        if not isinstance(v, Mapping):
            lines.append(f"{_toml_key(k, '')} = {_toml_value(str(k), v)}")
    for k, v in case.items():
        if isinstance(v, Mapping):
            lines.append(f"\n[{_toml_key(k, '')}]")
            lines += [f"{_toml_key(key, f'{k}.')} = {_toml_value(f'{k}.{key}', x)}"
                      for key, x in v.items()]
    return "\n".join(lines) + "\n"


def _c_text(name, text):
    """text as the C interface takes it: UTF-8, and no NUL, which would end
    it there."""
    if "\0" in text:
        raise ValueError(f"{name}={text!r:.80}: holds a NUL character")
    return _unicode(name, text).encode("utf-8")


def _c_path(name, path):
    b = os.fsencode(path)
    if b"\0" in b:
        raise ValueError(f"{name}={os.fsdecode(path)!r:.80}: a path holds no NUL character")
    return b


def _c_library(library):
    """The model library's path as the C interface opens it: library a
    path, a morvel.Library or None (as the package finds it)."""
    if isinstance(library, Library):
        library = library.path
    return _c_path("library", find_library(library))


_lock_optional = threading.Lock()
_optional = None


def _optional_fields():
    """The fields a case may leave out (a cycle's regeneration): those of
    fields() the default case lacks."""
    global _optional
    with _lock_optional:
        if _optional is None:
            present = {f"{s}.{k}" for s, keys in default_case().items() for k in keys}
            _optional = frozenset(f for f in fields() if f not in present)
        return _optional


def _no_nan_for_none(case):
    """A NaN where the case may leave a field out is refused, as an
    infinity is: NaN is no value, and leaving the key out says "none"."""
    for name in sorted(_optional_fields()):
        section, key = name.split(".", 1)
        part = case.get(section) if isinstance(case, Mapping) else None
        v = _scalar(part.get(key)) if isinstance(part, Mapping) else None
        if isinstance(v, numbers.Real) and not isinstance(v, (bool, np.bool_)) \
                and math.isnan(float(v)):
            raise ValueError(f"{name} = nan: not a number; leave the key out for none")


def _case_source(case):
    """("file", path as bytes) for a case file, which the C interface reads
    through the host's guard; else ("text", TOML text as bytes)."""
    if case is None:
        case = default_case()
    if isinstance(case, (str, os.PathLike)):
        return "file", _c_path("case", case)
    _no_nan_for_none(case)
    return "text", case_toml(case).encode("utf-8")


# --- the solve, and what the run, the case study and the search share


def _solve_interruptibly(solve, cancel, name):
    """Calls solve() in a thread of its own, the interpreter lock released
    for the whole call, while this thread waits where Ctrl-C reaches it:
    then cancel() is called, the solve stops after the pass of the gas under
    way, and is waited for before KeyboardInterrupt goes on."""
    # Its own event, not Thread.join: a join that Ctrl-C interrupts may
    # report the thread ended while it still runs (Python 3.11).
    done = threading.Event()

    def work():
        try:
            solve()
        finally:
            done.set()

    worker = threading.Thread(target=work, name=name, daemon=True)
    worker.start()
    try:
        while not done.wait(0.25):
            pass
    except BaseException:
        cancel()
        while not done.is_set():
            try:
                done.wait()
            except KeyboardInterrupt:  # a second Ctrl-C: still wait, the handle is in use
                pass
        worker.join()
        raise
    worker.join()


class Table(np.ndarray):
    """Rows as a numpy structured array: a column is a plain numpy array;
    to_pandas() gives a pandas DataFrame of the rows."""

    def __getitem__(self, key):
        item = super().__getitem__(key)
        if isinstance(item, np.ndarray) and item.dtype.names is None:
            return item.view(np.ndarray)  # a column, or a part of one
        return item

    def to_pandas(self):
        """The rows as a pandas DataFrame with the same columns.  pandas is
        not needed for anything else in the package."""
        try:
            import pandas
        except ImportError as e:
            raise ImportError(
                "Sweep.to_pandas() needs pandas, which is not installed (Debian: "
                "python3-pandas); the rows themselves are a numpy structured array") from e
        rows = self.view(np.ndarray)
        return pandas.DataFrame({name: rows[name] for name in rows.dtype.names})


def _jobs(capi, jobs):
    """The thread count: jobs, checked, or the cores this process may use."""
    jobs = _scalar(jobs)
    if jobs is None:
        return capi.morvel_reactor_usable_cores()
    if isinstance(jobs, (bool, np.bool_)) or not isinstance(jobs, numbers.Integral) \
            or not 1 <= jobs <= 4096:
        raise ValueError(f"jobs={jobs!r:.60}: must be a whole number from 1 to 4096")
    return int(jobs)


def _values_text(name, values, what):
    """A list of numbers as the host's comma-separated text; a string as it
    is (a range A:B:N, A:B:N:log or a list v1,v2,...)."""
    values = _scalar(values)
    if isinstance(values, str):
        return values
    if isinstance(values, (numbers.Real, np.generic)) and not isinstance(values, (bool, np.bool_)):
        values = [values]
    try:
        items = list(values)
    except TypeError:
        items = None
    if items is None or isinstance(values, Mapping):
        raise ValueError(f"{name}: {type(values).__name__} {values!r:.60}: give {what}")
    texts = []
    for v in map(_scalar, items):
        if isinstance(v, (bool, np.bool_)) or not isinstance(v, numbers.Real):
            raise ValueError(f"{name}: {v!r:.40} is not a number")
        texts.append(str(int(v)) if isinstance(v, numbers.Integral) else repr(float(v)))
    return ",".join(texts)
