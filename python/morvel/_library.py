"""Finding and loading the morvel library; its exports as ctypes functions."""

import ctypes
import os
import sys
from pathlib import Path

# The seven exports, each called with the same seven pointers.
EXPORTS = (
    "MORVEL_PUAVMOLW",
    "MORVEL_PUGCTHT",
    "MORVEL_PUGCTSL",
    "MORVEL_PUGENTHM",
    "MORVEL_PUGHCAPMCV",
    "MORVEL_PUGISOPP",
    "MORVEL_PUGVISC",
)

ENV_VAR = "MORVEL_LIBRARY"


def library_file_name(platform=None):
    """The library's file name as the build makes it on `platform`."""
    platform = sys.platform if platform is None else platform
    if platform.startswith(("win32", "cygwin", "msys")):
        return "morvel.dll"
    if platform == "darwin":
        return "libmorvel.dylib"
    return "libmorvel.so"


def candidate_paths(platform=None, package_dir=None):
    """Where the library is looked for when neither a path nor MORVEL_LIBRARY
    names it: beside this package (where `pip install` puts the built
    library), then in the build tree of a checkout this package sits in."""
    name = library_file_name(platform)
    package_dir = Path(__file__).resolve().parent if package_dir is None else Path(package_dir)
    preset = "windows" if name.endswith(".dll") else "default"
    paths = [package_dir / name]
    for root in package_dir.parents:
        if (root / "CMakeLists.txt").is_file() and (root / "frame" / "exports.txt").is_file():
            paths.append(root / "build" / preset / name)
            break
    return paths


def find_library(path=None, platform=None, package_dir=None, environ=None):
    """The library file to load: `path` if given, else $MORVEL_LIBRARY, else
    the first of candidate_paths() that exists."""
    environ = os.environ if environ is None else environ
    if path is not None:
        return Path(path)
    if environ.get(ENV_VAR):
        return Path(environ[ENV_VAR])
    paths = candidate_paths(platform, package_dir)
    for p in paths:
        if p.is_file():
            return p
    raise OSError(
        f"no morvel library found: looked for {', '.join(str(p) for p in paths)}; "
        f"pass its path or set {ENV_VAR}"
    )


class Library:
    """One loaded morvel library and its seven exports."""

    def __init__(self, path=None):
        self.path = find_library(path)
        # A bare file name that exists here means that file, not one found on
        # the system's library path.
        target = self.path
        if len(target.parts) == 1 and target.is_file():
            target = target.resolve()
        try:
            self._dll = ctypes.CDLL(str(target))
        except OSError as e:
            raise OSError(f"cannot load the morvel library '{self.path}': {e}") from None
        self.routines = {}
        for name in EXPORTS:
            try:
                fn = getattr(self._dll, name)
            except AttributeError:
                raise RuntimeError(
                    f"'{self.path}' has no export '{name}': not a morvel library"
                ) from None
            # XIN, NIN, YOUT, NOUT, KIN, KOUT, RSRV: all by reference.  Plain
            # integers pass as addresses, which lets a sweep offset XIN and
            # YOUT without building a pointer object per call.
            fn.argtypes = (ctypes.c_void_p,) * 7
            fn.restype = None
            self.routines[name] = fn

    def __repr__(self):
        return f"morvel.Library('{self.path}')"


_default = None


def default_library():
    """The library found by find_library(), loaded once."""
    global _default
    if _default is None:
        _default = Library()
    return _default


def resolve(library):
    """A Library from None (the default), a path, or a Library."""
    if library is None:
        return default_library()
    if isinstance(library, Library):
        return library
    return Library(library)
