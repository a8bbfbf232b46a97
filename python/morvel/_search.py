"""The best operating point and the sensitivities, as `morvel-host
optimize` and `sensitivity`: optimize() and its Optimum, sensitivity()
and its Sensitivities (over morvel_search.cpp of the C interface).  The
public names are morvel.reactor's."""

import ctypes
import json
import numbers
import typing
import warnings
from collections.abc import Mapping

import numpy as np

from ._reactor_capi import (_CANCELLED, _DONE, _NO_OPTIMIZER, _READY, _REFUSED,
                            NoOptimizerError, ReactorError, ReactorWarning, Table, _c_library,
                            _c_text, _capi, _case_source, _jobs, _scalar, _solve_interruptibly,
                            _values_text)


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
    library = _c_library(library)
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
    value}; start: the start that found it (from 1).  case: the case at
    the optimum (the base case with each free field at x), a dict as
    run() takes it and as the host's optimum.toml holds it; None where
    none was found.  optimum: whether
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
    estimate), error_estimate; runs, failed, seconds (the search's).

    sensitivities: the objective's and the limits' figures differentiated
    by the free fields at the point found, as sensitivity() gives them (a
    Sensitivities, its at "optimum" or "best point"; its refused, each
    free field that has none and why; its error, why the table is empty);
    None where no point was found.  Their cases are among history (point
    "sensitivity ...") and runs.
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
        self.case = answer["case"]
        self.least_violation = answer["least_violation"]
        for key in ("algorithm", "threads", "ftol", "ftol_given", "ftol_raised",
                    "error_estimate", "runs", "failed", "seconds"):
            setattr(self, key, answer[key])
        self.starts = _starts_table(answer["starts"], list(self.x))
        self.history = history
        at = answer["sensitivities"]
        self.sensitivities = None if at is None else Sensitivities(at)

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
    several times at), or a free field itself ("bed.mass": its own value,
    exact, its ftol then its xtol).  subject_to: a limit or a list of them,
    "FIGURE<=VALUE" or "FIGURE>=VALUE", FIGURE also a free field.  xtol: {field: step} in the field's
    unit (default a thousandth of its box); ftol: the objective's, in its
    unit (default, and never finer than, the runs' error estimate at the
    box's centre).  starts: how many (default 8, as the host's), a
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
    kinks: {(figure, field): (left, right)} where the figure is not
    differentiable by the field at the case (its slope jumps within the
    steps): that row's derivative is NaN, and left and right are its
    one-sided slopes.  failures: each failed case ("FIELD = VALUE:
    reason"); runs, failed, seconds, threads.  At an Optimum's point: at,
    "optimum" or "best point"; refused, why each free field left out has
    no derivative; error, why no table was made ("" where it was).
    """

    def __init__(self, answer):
        self.figures = answer["figures"]
        self.x = {f["field"]: f["value"] for f in answer["fields"]}
        self.steps = {f["field"]: f["step"] for f in answer["fields"]}
        self.units = {f["field"]: f["unit"] for f in answer["fields"]}
        self._d = {(d["figure"], d["field"]): Derivative(d["value"], d["error"], d["normalised"],
                                                          d["normalised_error"])
                   for d in answer["derivatives"]}
        self.kinks = {(d["figure"], d["field"]): (d["left"], d["right"])
                      for d in answer["derivatives"] if d["kink"]}
        dtype = np.dtype([("figure", object), ("field", object), ("unit", object),
                          ("derivative", np.float64), ("error", np.float64),
                          ("normalised", np.float64), ("normalised_error", np.float64)])
        rows = np.empty(len(self._d), dtype)
        for i, ((figure, field), d) in enumerate(self._d.items()):
            rows[i] = (figure, field, self.units[field], *d)
        self.table = rows.view(Table)
        for key in ("failures", "runs", "failed", "seconds", "threads"):
            setattr(self, key, answer[key])
        self.at = answer.get("at")
        self.refused = answer.get("refused", [])
        self.error = answer.get("error", "")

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
    Richardson's correction, its error estimate the largest of that
    correction, the figure's noise, its rounding and how far the same
    differences move at tolerances a tenth; each normalised, d ln figure /
    d ln field.  Where the figure's slope jumps at the case, the
    derivative is NaN and Sensitivities.kinks holds its one-sided slopes.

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
