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

# The modules and names this module has always held at its top level,
# which code may have reached here.
import collections  # noqa: F401
import ctypes  # noqa: F401
import functools  # noqa: F401
import json  # noqa: F401
import math  # noqa: F401
import numbers  # noqa: F401
import os  # noqa: F401
import threading  # noqa: F401
import typing  # noqa: F401
import warnings  # noqa: F401
from collections.abc import Mapping  # noqa: F401

import numpy as np  # noqa: F401

from ._library import Library, find_library, package_library, reactor_file_name  # noqa: F401
from ._reactor_capi import (NoOptimizerError, ReactorError, ReactorWarning, Table, _capi,
                            case_toml, default_case, fields)
from ._run import BestTime, Result, _cycle_end_type, options, outlet_columns, profile_columns, run
from ._search import (Derivative, Limit, Optimum, Sensitivities, optimize, optimizer_available,
                      sensitivity)
from ._sweep import Sweep, sweep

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


# Each is morvel.reactor's, wherever its code sits: its name in a
# traceback, a pickle and help() is the one a caller imports.
for _name in __all__ + ["BestTime", "Derivative", "Limit"]:
    globals()[_name].__module__ = __name__
del _name


def __getattr__(name):
    # The cycle's end takes its fields from the C interface's list, so its
    # class exists once the interface is loaded.
    if name == "CycleEnd":
        return _cycle_end_type()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


