"""The morvel model library from Python.

Loads the shipped library (libmorvel.so, or morvel.dll with Python on
Windows) and calls its exports over numpy arrays, as a simulator calls them:
through the frame of 1-based 64-bit positions.  Nothing here recomputes a
formula.  The library is looked for at the path a function's `library=`
argument gives, else at $MORVEL_LIBRARY, else beside this package, else in
the build tree of the checkout it sits in.  The loop over an array's
states runs in C (the package's own small library, beside the model
library), with the interpreter lock released: threads that call the
functions on arrays of their own run at once.

Units are those of our reference host: T in K, P in atm, coke content c in
kmol C/kg cat, rates in kmol/(kg cat h).
"""

from ._library import EXPORTS, Library, candidate_paths, find_library, library_file_name
from ._routines import (
    Kinetics,
    enthalpy,
    heat_capacity,
    heats,
    kinetics,
    molar_mass,
    viscosity,
)
from ._version import version as _version
from . import reactor

__version__ = _version()

__all__ = [
    "EXPORTS",
    "Kinetics",
    "Library",
    "candidate_paths",
    "enthalpy",
    "find_library",
    "heat_capacity",
    "heats",
    "kinetics",
    "library_file_name",
    "molar_mass",
    "reactor",
    "viscosity",
]
