"""One case solved, as `morvel-host reactor`: run() and its Result, the
tables' columns, the solver's options, the best time on stream and the
cycle's end (over morvel_reactor.cpp of the C interface).  The public
names are morvel.reactor's."""

import collections
import ctypes
import functools
import json
import numbers
import typing
import warnings

import numpy as np

from ._reactor_capi import (_CANCELLED, _DONE, _NO_CASE_FILE, _NO_LIBRARY, _OUTLET, _PROFILES,
                            _REFUSED, ReactorError, ReactorWarning, _c_library, _capi,
                            _case_source, _scalar, _solve_interruptibly)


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
        coke to burn off), coke_peak_cycle (the coke's peak along the bed,
        its most over the cycle) and T_bed_max_cycle_K (the bed's highest
        temperature over the cycle)."""

        __slots__ = ()

        @property
        def t(self):
            """The time on stream at the cycle's end, h."""
            return self.t_end_h

    CycleEnd.__module__, CycleEnd.__qualname__ = "morvel.reactor", "CycleEnd"
    return CycleEnd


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
    library = _c_library(library)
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
