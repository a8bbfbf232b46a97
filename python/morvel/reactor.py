"""The catalytic fixed bed of `morvel-host reactor`, from Python.

    import morvel.reactor
    r = morvel.reactor.run()                       # the default case
    case = morvel.reactor.default_case()           # a dict shaped like the TOML file
    case["bed"]["mass"] = 4.0
    r = morvel.reactor.run(case, cells=80)         # solver options as keywords
    r = morvel.reactor.run("case.toml")            # or a case file
    r.outlet["conversion"], r.profiles, r.calls
    rows = morvel.reactor.sweep(vary={"inlet.T": [850, 900]})   # a case study
    best = morvel.reactor.optimize(free={"bed.mass": (1, 4)}, maximize="yield")
    d = morvel.reactor.sensitivity(of=["yield"], fields=["inlet.T"])

The package's C interface to the reactor (libmorvel_reactor.so, or
morvel_reactor.dll, beside the model library) reads the case, checks it as
the host does, opens the model library by path and solves; the values are
those `morvel-host reactor --csv` writes, bit for bit.  The solve runs
without the interpreter lock, so that threads running cases run at once,
and Ctrl-C stops it after the pass of the gas under way.

Units as in the case file: flows kmol/h, T K, P atm, mass kg, lengths m,
density kg/m3, times h.
"""

import collections
import ctypes
import functools
import json
import math
import numbers
import os
import threading
import typing
import warnings
from collections.abc import Mapping

import numpy as np

from ._library import Library, find_library, package_library, reactor_file_name

__all__ = [
    "NoOptimizerError",
    "Optimum",
    "ReactorError",
    "ReactorWarning",
    "Result",
    "Sensitivities",
    "Sweep",
    "Table",
    "case_toml",
    "default_case",
    "fields",
    "optimize",
    "optimizer_available",
    "options",
    "outlet_columns",
    "profile_columns",
    "run",
    "sensitivity",
    "sweep",
]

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


def _names(table):
    return tuple(_capi().morvel_reactor_columns(table).decode().split(","))


def outlet_columns():
    """The outlet table's columns, as outlet.csv names them."""
    return _names(_OUTLET)


def profile_columns():
    """The profile table's columns, as profiles.csv names them."""
    return _names(_PROFILES)


def options():
    """The solver's options run() takes as keywords ([solver] of a case)."""
    return tuple(_capi().morvel_reactor_options().decode().split(",")) + ("solver",)


def default_case():
    """The default case (the host's without --case), as a dict of the TOML
    file's sections: feed, inlet, bed, run, solver."""
    return json.loads(_capi().morvel_reactor_default_case_json())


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


def _option(key, value):
    """(value as a double, whether given as a whole number)."""
    value = _scalar(value)
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise ValueError(f"{key}={value!r:.60}: must be a number")
    if isinstance(value, numbers.Integral):
        return float(max(-10**18, min(int(value), 10**18))), 1
    return float(value), 0


# --- the result


class BestTime(typing.NamedTuple):
    """The best time on stream of a case with a cycle: where the butadiene
    made per hour of a whole cycle (time on stream and regeneration)
    peaks.  outcome: "found", "still rising" (the average still rises at the
    last output time: no optimum within the run) or "never positive"; the
    figures are NaN unless found.  t_h: the time on stream; production:
    kmol/h of butadiene over the cycle; yield_, selectivity: the run's, to
    then; coke_kg: the coke to burn off, kg C.  "no time on stream": the
    case's only output time is 0, and there is nothing to average."""

    outcome: str
    t_h: float
    production: float
    yield_: float
    selectivity: float
    coke_kg: float


_BEST_OUTCOMES = {1: "found", 2: "still rising", 3: "never positive", 4: "no time on stream"}


def _best(capi, handle):
    figures = (ctypes.c_double * 5)()
    outcome = capi.morvel_reactor_best(handle, figures)
    if outcome not in _BEST_OUTCOMES:
        return None
    return BestTime(_BEST_OUTCOMES[outcome], *figures)


@functools.cache
def _cycle_end_type():
    names = tuple(_capi().morvel_reactor_end_figures().decode().split(","))

    class CycleEnd(collections.namedtuple("CycleEnd", ("why",) + names)):
        """How the cycle of a case with one ends, as the host's line "the
        cycle ends at ..." gives it.  why: its words, "its best time on
        stream", "its fixed time on stream", "the coke's peak reaching its
        limit of 0.01 kmol C/kg cat", or "nowhere within the run" (no best
        time and the limit not reached, or the run ended first: every
        figure NaN).  Then the figures under a case study's column names:
        t_end_h (h on stream; also t), cycle_production_kmol_per_h (the
        butadiene made per hour of the cycle), end_yield_cumulative and
        end_selectivity_cumulative (the run's, to then), end_coke_kg_C (the
        coke to burn off) and T_bed_max_cycle_K (the bed's highest
        temperature over the cycle)."""

        __slots__ = ()

        @property
        def t(self):
            """The time on stream at the cycle's end, h."""
            return self.t_end_h

    CycleEnd.__module__, CycleEnd.__qualname__ = __name__, "CycleEnd"
    return CycleEnd


def __getattr__(name):
    # The cycle's end takes its fields from the C interface's list, so its
    # class exists once the interface is loaded.
    if name == "CycleEnd":
        return _cycle_end_type()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _end(capi, handle):
    cls = _cycle_end_type()
    figures = (ctypes.c_double * (len(cls._fields) - 1))()
    if capi.morvel_reactor_end(handle, figures) == 0:  # MORVEL_REACTOR_END_NONE: no cycle
        return None
    return cls(capi.morvel_reactor_end_why(handle).decode(), *figures)


class Result:
    """A run: the outlet table (one row per output time) and the profiles
    (one row per node of each output time) as numpy structured arrays with
    outlet.csv's and profiles.csv's column names; NaN where the host's CSV
    leaves a field empty (an undefined figure).

    complete: whether every output time was reached; stopped: why not (the
    host's message), else None.  calls: export calls; wall_seconds: the
    solve's; case: the case as run, a dict like default_case().  best: for
    a case with [cycle] regeneration, its BestTime (found before the run
    ended, where it did not complete; outcome "no time on stream" where
    the only output time is 0); None only without a cycle.  end: where
    and why the cycle ends, a CycleEnd ("nowhere within the run" where the
    run holds no end); None only without a cycle.
    """

    def __init__(self, outlet, profiles, calls, wall_seconds, case, stopped, best=None,
                 end=None):
        self.best = best
        self.end = end
        self.outlet = outlet
        self.profiles = profiles
        self.calls = calls
        self.wall_seconds = wall_seconds
        self.case = case
        self.stopped = stopped
        self.complete = stopped is None

    def __repr__(self):
        state = "complete" if self.complete else f"stopped: {self.stopped}"
        return (f"<morvel.reactor.Result: {len(self.outlet)} output times, "
                f"{len(self.profiles)} profile rows, {self.calls} export calls, "
                f"{self.wall_seconds:.3f} s; {state}>")


def _table(capi, handle, table):
    dtype = np.dtype([(name, np.float64) for name in _names(table)])
    rows = capi.morvel_reactor_rows(handle, table)
    if rows == 0:
        return np.empty(0, dtype)
    data = (ctypes.c_char * (rows * dtype.itemsize)).from_address(capi.morvel_reactor_table(handle, table))
    return np.frombuffer(data, dtype).copy()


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


def _solve(capi, handle):
    _solve_interruptibly(lambda: capi.morvel_reactor_solve(handle),
                         lambda: capi.morvel_reactor_cancel(handle), "morvel.reactor.run")
    return capi.morvel_reactor_status(handle)


def run(case=None, *, library=None, solver=None, **solver_options):
    """Solves a case as `morvel-host reactor` does.

    case: a dict shaped like default_case() (the TOML file's sections), a
    path to a TOML case file, or None for the default case.  library: the
    model library (a path or a morvel.Library; None: as the package finds
    it).  solver: "auto" (the default) or "explicit".  solver_options: the
    case's [solver] settings over it (cells, bed_rtol, bed_atol, time_rtol,
    time_atol; options() lists them).

    Returns a Result.  A case, an option or a value refused raises
    ValueError naming the key as the host does; a library that does not
    load, OSError; a run that fails before its first output time,
    ReactorError; one that fails later returns what it computed, with
    complete False and a ReactorWarning.
    """
    capi = _capi()
    known = set(options())
    for key in solver_options:
        if key not in known:
            raise TypeError(f"run() got an unexpected keyword argument '{key}'; the solver's "
                            f"options are {', '.join(sorted(known - {'solver'}))} and solver")
    if solver is not None and solver not in ("auto", "explicit"):
        raise ValueError(f"solver={solver!r:.60}: the solvers are auto and explicit")
    if isinstance(library, Library):
        library = library.path
    library = _c_path("library", find_library(library))
    kind, case_bytes = _case_source(case)
    keys = [k.encode() for k in solver_options]
    values = [_option(k, v) for k, v in solver_options.items()]
    n = len(keys)
    c_keys = (ctypes.c_char_p * max(n, 1))(*keys)
    c_values = (ctypes.c_double * max(n, 1))(*(v for v, _ in values))
    c_whole = (ctypes.c_int * max(n, 1))(*(w for _, w in values))
    c_solver = None if solver is None else solver.encode()
    if kind == "file":
        handle = capi.morvel_reactor_prepare_file(library, case_bytes, n, c_keys, c_values,
                                                  c_whole, c_solver)
    else:
        handle = capi.morvel_reactor_prepare(library, case_bytes, None, n, c_keys, c_values,
                                             c_whole, c_solver)
    if not handle:
        raise MemoryError("the reactor's C interface could not allocate a run")
    try:
        status = capi.morvel_reactor_status(handle)
        message = capi.morvel_reactor_message(handle).decode("utf-8", "replace")
        if status == _REFUSED:
            raise ValueError(message)
        if status in (_NO_LIBRARY, _NO_CASE_FILE):
            raise OSError(message)
        status = _solve(capi, handle)
        message = capi.morvel_reactor_message(handle).decode("utf-8", "replace")
        result = Result(_table(capi, handle, _OUTLET), _table(capi, handle, _PROFILES),
                        capi.morvel_reactor_calls(handle), capi.morvel_reactor_wall_seconds(handle),
                        json.loads(capi.morvel_reactor_case_json(handle)),
                        None if status == _DONE else message, _best(capi, handle),
                        _end(capi, handle))
    finally:
        capi.morvel_reactor_free(handle)
    if status == _CANCELLED:  # only a KeyboardInterrupt cancels, and it went on above
        raise KeyboardInterrupt(message)
    if status != _DONE:
        if len(result.outlet) == 0:
            raise ReactorError(message)
        warnings.warn(message, ReactorWarning, stacklevel=2)
    return result


# --- a case study, as morvel-host sweep


def fields():
    """The numeric case fields a sweep may vary, as section.key."""
    return tuple(_capi().morvel_reactor_fields().decode().split(","))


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


class Sweep(Table):
    """The rows of a case study: a numpy structured array, one row per case
    in the order of the cases, with the columns of the host's sweep.csv:
    case (from 1), the varied fields, status ("ok", "stopped: <reason>",
    "failed: <reason>"), the outlet figures at each reported time (named
    as in outlet.csv, with the time after the name when several are
    reported: yield@0.1h; NaN where not computed), calls (export calls)
    and wall_s (the case's wall time).  A column is a plain numpy array;
    to_pandas() gives a pandas DataFrame of the rows."""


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
    if isinstance(library, Library):
        library = library.path
    library = _c_path("library", find_library(library))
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


# --- the best operating point and the sensitivities, as morvel-host
# optimize and sensitivity


def optimizer_available():
    """Whether this build has the optimiser: False in the Windows build,
    which has no NLopt (optimize() then raises NoOptimizerError);
    sensitivity() and sweep() work in every build."""
    return bool(_capi().morvel_reactor_optimizer_available())


def _number_text(name, v):
    """A number as the host's text: a whole number as such, a float as the
    shortest decimal that reads back to it."""
    v = _scalar(v)
    if isinstance(v, (bool, np.bool_)) or not isinstance(v, numbers.Real):
        raise ValueError(f"{name}: {type(v).__name__} {v!r:.60} is not a number")
    return str(int(v)) if isinstance(v, numbers.Integral) else repr(float(v))


def _field_key(name, key):
    if not isinstance(key, str):
        raise ValueError(f"{name} {key!r:.60}: a field is named by a string, as 'inlet.T'")
    return key


def _texts(name, value, what):
    """A text, or a list of texts, as a list; refused otherwise."""
    value = _scalar(value)
    if isinstance(value, str):
        return [value]
    if isinstance(value, Mapping) or not isinstance(value, (list, tuple)) or \
            not all(isinstance(v, str) for v in value):
        raise ValueError(f"{name}={value!r:.60}: give {what}")
    return list(value)


def _options_arrays(pairs):
    keys = [_c_text(k, k) for k, _ in pairs]
    values = [_c_text(k, v) for k, v in pairs]
    n = len(pairs)
    return n, (ctypes.c_char_p * max(n, 1))(*keys), (ctypes.c_char_p * max(n, 1))(*values)


def _prepared(capi, kind, base, pairs, library):
    """A handle of the C interface's kind ("optimize", "sensitivity") read
    from the case and the options, or the refusal raised."""
    if isinstance(library, Library):
        library = library.path
    library = _c_path("library", find_library(library))
    source, case_bytes = _case_source(base)
    n, keys, values = _options_arrays(pairs)
    if source == "file":
        handle = getattr(capi, f"morvel_reactor_{kind}_prepare_file")(library, case_bytes, n,
                                                                     keys, values)
    else:
        handle = getattr(capi, f"morvel_reactor_{kind}_prepare")(library, case_bytes, None, n,
                                                                keys, values)
    if not handle:
        raise MemoryError(f"the reactor's C interface could not allocate the {kind} handle")
    status = getattr(capi, f"morvel_reactor_{kind}_status")(handle)
    if status == _READY:
        return handle
    message = getattr(capi, f"morvel_reactor_{kind}_message")(handle).decode("utf-8", "replace")
    getattr(capi, f"morvel_reactor_{kind}_free")(handle)
    if status == _REFUSED:
        raise ValueError(message)
    if status == _NO_OPTIMIZER:
        raise NoOptimizerError(message)
    raise OSError(message)


def _solved(capi, kind, handle, jobs):
    """Solves the handle on jobs threads, the interpreter lock released and
    Ctrl-C honoured; (the answer as a dict, the message)."""
    fn = lambda name: getattr(capi, f"morvel_reactor_{kind}_{name}")  # noqa: E731
    _solve_interruptibly(lambda: fn("solve")(handle, jobs), lambda: fn("cancel")(handle),
                         f"morvel.reactor.{kind}")
    status = fn("status")(handle)
    message = fn("message")(handle).decode("utf-8", "replace")
    if status == _CANCELLED:  # only a KeyboardInterrupt cancels, and it went on above
        raise KeyboardInterrupt(message)
    if status != _DONE:
        raise ReactorError(message)
    return json.loads(fn("answer")(handle)), message


class Limit(typing.NamedTuple):
    """A limit at the optimum: as given (text: "coke_kg_C<=0.5"), its
    figure, whether it is an upper limit, the limit's value, the figure's
    value at the optimum and whether the limit holds it back (active)."""

    text: str
    figure: str
    at_most: bool
    limit: float
    value: float
    active: bool


class Optimum:
    """The best point a search found, as `morvel-host optimize` prints it.

    found: whether a point met every limit (else the other figures of the
    optimum are NaN and least_violation says how near one came).  x: each
    free field's value, {field: value}; bounds: {field: "lower", "upper" or
    None} where it sits; objective, objective_name, maximize; limits: a
    Limit each; active: the active set, the free fields at a bound and the
    limits that hold (as given); figures: the optimum's row, {figure:
    value}; start: the start that found it (from 1).  optimum: whether
    the best point found is checked as an optimum (no neighbour an xtol
    away within the limits better by more than ftol, every neighbour run to
    its end); verdict: what it is in words, as the host's answer heads it.

    starts: a Table, one row per start: start, from and to of each free
    field (from inlet.T, to inlet.T), objective, feasible, violation (the
    least of its points beyond a limit, relative to the limit; inf where
    none was), ended (NLopt's reason), evaluations, runs.  history: a Table of every case the search ran, the columns of
    the host's optimize.csv: case (in the search's order), the free
    fields, status, every figure, start (from 1; 0 for the cases outside a
    start: the error estimate's and the check's), iteration (the start's evaluation) and point ("x",
    the point the method asked for, "+inlet.T" and "-inlet.T" its central
    difference's, "centre" and "estimate" the error estimate's).

    algorithm, threads, ftol (used, in the objective's unit), ftol_given,
    ftol_raised (a finer one given was raised to the runs' error
    estimate), error_estimate; runs, failed, seconds.
    """

    def __init__(self, answer, history):
        self.found = answer["found"]
        self.optimum = answer["optimum"]
        self.verdict = answer["verdict"]
        self.start = answer["start"]
        self.maximize = answer["maximize"]
        self.objective_name = answer["objective_name"]
        self.objective = answer["objective"]
        self.x = {f["field"]: f["value"] for f in answer["free"]}
        self.bounds = {f["field"]: f["bound"] for f in answer["free"]}
        self.units = {f["field"]: f["unit"] for f in answer["free"]}
        self.boxes = {f["field"]: (f["low"], f["high"]) for f in answer["free"]}
        self.xtol = {f["field"]: f["xtol"] for f in answer["free"]}
        self.limits = [Limit(l["text"], l["figure"], l["at_most"], l["limit"], l["value"],
                             l["active"]) for l in answer["limits"]]
        self.active = tuple([f for f, b in self.bounds.items() if b is not None] +
                            [l.text for l in self.limits if l.active])
        self.figures = answer["figures"]
        self.least_violation = answer["least_violation"]
        for key in ("algorithm", "threads", "ftol", "ftol_given", "ftol_raised",
                    "error_estimate", "runs", "failed", "seconds"):
            setattr(self, key, answer[key])
        self.starts = _starts_table(answer["starts"], list(self.x))
        self.history = history

    def __repr__(self):
        if not self.found:
            return (f"<morvel.reactor.Optimum: none found, {len(self.history)} runs>")
        if not self.optimum:
            return (f"<morvel.reactor.Optimum: {self.verdict}; {self.objective_name} = "
                    f"{self.objective:.10g}, {len(self.history)} runs>")
        point = ", ".join(f"{k} = {v:.8g}" for k, v in self.x.items())
        return (f"<morvel.reactor.Optimum: {self.objective_name} = {self.objective:.10g} at "
                f"{point}; active {', '.join(self.active) or 'none'}; "
                f"{len(self.history)} runs>")


def _starts_table(starts, names):
    dtype = np.dtype([("start", np.int64)] + [(f"from {n}", np.float64) for n in names] +
                     [(f"to {n}", np.float64) for n in names] +
                     [("objective", np.float64), ("feasible", np.bool_),
                      ("violation", np.float64), ("ended", object),
                      ("evaluations", np.int64), ("runs", np.int64)])
    rows = np.empty(len(starts), dtype)
    for i, s in enumerate(starts):
        rows[i] = (i + 1, *s["from"], *s["to"], s["objective"], s["feasible"], s["violation"],
                   s["ended"], s["evaluations"], s["runs"])
    return rows.view(Table)


def _history(capi, handle):
    """Every case a search ran, as the host's optimize.csv holds it."""
    names = capi.morvel_reactor_optimize_columns(handle).decode().split(",")
    whole, texts = ("case", "calls", "start", "iteration"), ("status", "point", "best_time")
    dtype = np.dtype([(name, np.int64 if name in whole else object if name in texts
                       else np.float64) for name in names])
    n = capi.morvel_reactor_optimize_rows(handle)
    rows = np.empty(n, dtype)
    if n:
        data = (ctypes.c_double * (n * len(names))).from_address(
            capi.morvel_reactor_optimize_table(handle))
        table = np.frombuffer(data, np.float64).reshape(n, len(names))
        plain = rows.view(np.ndarray)
        for j, name in enumerate(names):
            if name not in texts:
                plain[name] = table[:, j]
        words = [capi.morvel_reactor_best_time_text(c).decode() for c in range(4)]
        if "best_time" in names:
            codes = table[:, names.index("best_time")].astype(int)
            plain["best_time"] = [words[c] for c in codes]
        plain["status"] = [capi.morvel_reactor_optimize_row_status(handle, i)
                           .decode("utf-8", "replace") for i in range(n)]
        plain["point"] = [capi.morvel_reactor_optimize_row_point(handle, i)
                          .decode("utf-8", "replace") for i in range(n)]
    return rows.view(Table)


def optimize(case=None, *, free=None, maximize=None, minimize=None, subject_to=(), xtol=None,
             ftol=None, starts=None, seed=None, algorithm=None, parallel=None, at=None,
             jobs=None, library=None):
    """The best operating point of a case, as `morvel-host optimize`: one
    figure of its row maximised (or minimised) over free fields within a
    box, subject to limits on other figures, by a local method of NLopt
    from several starts.

    case: as run() takes it (a dict, a TOML file's path, None for the
    default case).  free: {field: (low, high)} (or the host's text
    "LOW:HIGH"), each a numeric case field (fields()) moving within its
    box.  maximize or minimize: the figure, any of a sweep row's
    ("yield", "T_out_K", "best_production_kmol_per_h", "yield@0.1h" with
    several times at).  subject_to: a limit or a list of them,
    "FIGURE<=VALUE" or "FIGURE>=VALUE".  xtol: {field: step} in the field's
    unit (default a thousandth of its box); ftol: the objective's, in its
    unit (default, and never finer than, the runs' error estimate at the
    box's centre).  starts: how many (default: as many as the threads), a
    Latin hypercube over the box drawn with seed (default 1); algorithm: a
    local one of NLopt (default "LD_SLSQP"; "LN_COBYLA", "LD_MMA", ...);
    parallel: "starts" (each start on a thread, the default) or "points"
    (a gradient's cases at once).  at: the reported times, as sweep()'s.
    jobs: threads (default: the cores this process may use), run with the
    interpreter lock released.  library: as run()'s.

    Returns an Optimum, the host's numbers for the same inputs.  Where no
    point meets the limits it has found False and a ReactorWarning says how
    near one came; where the best point found is not an optimum (its
    optimum False) a ReactorWarning says why, as the host's answer does.  A refused value raises ValueError naming the keyword
    and the value (free inlet.T=650:600: the box is empty: ...); a build
    without an optimiser (Windows) raises NoOptimizerError; Ctrl-C starts
    no further case, lets those under way end and raises
    KeyboardInterrupt.
    """
    capi = _capi()
    if not isinstance(free, Mapping) or not free:
        raise ValueError(f"free={free!r:.60}: give at least one free field and its box, as "
                         f"free={{'inlet.T': (650, 980)}}")
    pairs = []
    for key, box in free.items():
        key = _field_key("free", key)
        box = _scalar(box)
        if isinstance(box, str):
            text = box
        else:
            try:
                low, high = box
            except (TypeError, ValueError):
                raise ValueError(f"free {key}: {type(box).__name__} {box!r:.60}: give the box as "
                                 f"(LOW, HIGH)") from None
            text = f"{_number_text(f'free {key}', low)}:{_number_text(f'free {key}', high)}"
        pairs.append(("free", f"{key}={text}"))
    if (maximize is None) == (minimize is None):
        raise ValueError("give one objective: maximize=FIGURE or minimize=FIGURE" +
                         (" (both are given)" if maximize is not None else ""))
    for key, figure in (("maximize", maximize), ("minimize", minimize)):
        if figure is not None:
            if not isinstance(figure, str):
                raise ValueError(f"{key}={figure!r:.60}: give a figure's name, as 'yield'")
            pairs.append((key, figure))
    pairs += [("subject_to", t) for t in
              _texts("subject_to", subject_to, "a limit 'FIGURE<=VALUE' or a list of them")]
    if xtol is not None:
        if not isinstance(xtol, Mapping):
            raise ValueError(f"xtol={xtol!r:.60}: give {{field: step}} in the field's unit")
        for key, dx in xtol.items():
            key = _field_key("xtol", key)
            pairs.append(("xtol", f"{key}={_number_text(f'xtol {key}', dx)}"))
    if ftol is not None:
        pairs.append(("ftol", _number_text("ftol", ftol)))
    for key, value in (("starts", starts), ("seed", seed)):
        value = _scalar(value)
        if value is None:
            continue
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
            raise ValueError(f"{key}={value!r:.60}: must be a whole number")
        pairs.append((key, str(int(value))))
    for key, value in (("algorithm", algorithm), ("parallel", parallel)):
        if value is not None:
            if not isinstance(value, str):
                raise ValueError(f"{key}={value!r:.60}: give its name")
            pairs.append((key, value))
    if at is not None:
        pairs.append(("at", _values_text("at", at, "a time or a list of times")))
    jobs = _jobs(capi, jobs)
    handle = _prepared(capi, "optimize", case, pairs, library)
    try:
        answer, message = _solved(capi, "optimize", handle, jobs)
        result = Optimum(answer, _history(capi, handle))
    finally:
        capi.morvel_reactor_optimize_free(handle)
    if message:
        warnings.warn(message, ReactorWarning, stacklevel=2)
    return result


class Derivative(typing.NamedTuple):
    """d figure / d field (value, error) and d ln figure / d ln field
    (normalised, normalised_error); NaN where not made."""

    value: float
    error: float
    normalised: float
    normalised_error: float


class Sensitivities:
    """The sensitivities of figures of a case to its fields, as
    `morvel-host sensitivity` gives them.

    figures: {figure: value} at the case; x: {field: value}; steps: {field:
    the larger step h}; units: {field: unit}.  table: a Table, one row per
    figure and field: figure, field, unit, derivative, error, normalised,
    normalised_error.  self[figure, field] is that row's Derivative.
    failures: each failed case ("FIELD = VALUE: reason"); runs, failed,
    seconds, threads.
    """

    def __init__(self, answer):
        self.figures = answer["figures"]
        self.x = {f["field"]: f["value"] for f in answer["fields"]}
        self.steps = {f["field"]: f["step"] for f in answer["fields"]}
        self.units = {f["field"]: f["unit"] for f in answer["fields"]}
        self._d = {(d["figure"], d["field"]): Derivative(d["value"], d["error"], d["normalised"],
                                                          d["normalised_error"])
                   for d in answer["derivatives"]}
        dtype = np.dtype([("figure", object), ("field", object), ("unit", object),
                          ("derivative", np.float64), ("error", np.float64),
                          ("normalised", np.float64), ("normalised_error", np.float64)])
        rows = np.empty(len(self._d), dtype)
        for i, ((figure, field), d) in enumerate(self._d.items()):
            rows[i] = (figure, field, self.units[field], *d)
        self.table = rows.view(Table)
        for key in ("failures", "runs", "failed", "seconds", "threads"):
            setattr(self, key, answer[key])

    def __getitem__(self, key):
        return self._d[key]

    def __repr__(self):
        return (f"<morvel.reactor.Sensitivities: {len(self.figures)} figures by "
                f"{len(self.x)} fields, {self.runs} runs>")


def sensitivity(case=None, *, of=None, fields=None, at=None, step=None, jobs=None,
                library=None):
    """The sensitivities of a case's figures to its fields, as `morvel-host
    sensitivity`: each derivative a central difference at two steps, h
    (step, a share of the field's value, default 0.001) and h/2, with
    Richardson's correction, its error estimate the size of that
    correction, and each normalised, d ln figure / d ln field.

    case: as run() takes it.  of: the figures (a name or a list), any of a
    sweep row's; fields: the numeric case fields (a name or a list).  at:
    the reported times, as sweep()'s.  jobs: threads (default: the cores
    this process may use), the interpreter lock released.  library: as
    run()'s.

    Returns Sensitivities, the host's numbers for the same inputs.  A
    refused value raises ValueError naming the keyword and the value; a
    base case that does not run to its end, ReactorError; failed cases of
    the differences leave their derivatives NaN, with a ReactorWarning.
    Ctrl-C starts no further case and raises KeyboardInterrupt once those
    under way have ended.
    """
    capi = _capi()
    pairs = []
    for key, names in (("of", of), ("fields", fields)):
        names = _texts(key, names, "a name or a list of names")
        if not names:
            raise ValueError(f"{key}=[]: give at least one name")
        pairs.append((key, ",".join(names)))
    if step is not None:
        pairs.append(("step", _number_text("step", step)))
    if at is not None:
        pairs.append(("at", _values_text("at", at, "a time or a list of times")))
    jobs = _jobs(capi, jobs)
    handle = _prepared(capi, "sensitivity", case, pairs, library)
    try:
        answer, message = _solved(capi, "sensitivity", handle, jobs)
    finally:
        capi.morvel_reactor_sensitivity_free(handle)
    if message:
        warnings.warn(message, ReactorWarning, stacklevel=2)
    return Sensitivities(answer)
