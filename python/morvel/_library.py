"""Finding and loading the morvel library; its exports as ctypes functions;
the sweep that calls one of them once per state of an array."""

import ctypes
import os
import sys
import threading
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


def _is_windows(platform):
    return platform.startswith(("win32", "cygwin", "msys"))


def library_file_name(platform=None):
    """The library's file name as the build makes it on `platform`."""
    platform = sys.platform if platform is None else platform
    if _is_windows(platform):
        return "morvel.dll"
    if platform == "darwin":
        return "libmorvel.dylib"
    return "libmorvel.so"


def sweep_file_name(platform=None):
    """The file name of the package's C loop over states (python/native)."""
    return library_file_name(platform).replace("morvel.", "morvel_sweep.")


def reactor_file_name(platform=None):
    """The file name of the reactor's C interface (capi/)."""
    return library_file_name(platform).replace("morvel.", "morvel_reactor.")


def _candidates(name, platform, package_dir):
    package_dir = Path(__file__).resolve().parent if package_dir is None else Path(package_dir)
    preset = "windows" if _is_windows(sys.platform if platform is None else platform) else "default"
    paths = [package_dir / name]
    for root in package_dir.parents:
        if (root / "CMakeLists.txt").is_file() and (root / "frame" / "exports.txt").is_file():
            paths.append(root / "build" / preset / name)
            break
    return paths


def candidate_paths(platform=None, package_dir=None):
    """Where the library is looked for when neither a path nor MORVEL_LIBRARY
    names it: beside this package (where `pip install` puts the built
    library), then in the build tree of a checkout this package sits in."""
    return _candidates(library_file_name(platform), platform, package_dir)


def find_library(path=None, platform=None, package_dir=None, environ=None):
    """The library file to load: `path` if given, else $MORVEL_LIBRARY, else
    the first of candidate_paths() that exists.  An empty path or an empty
    MORVEL_LIBRARY names no file and is refused."""
    environ = os.environ if environ is None else environ
    if path is not None:
        if not str(path).strip():
            raise ValueError(
                f"library={path!r} names no file: pass the library's path, or leave "
                f"library out to use {ENV_VAR} or the library beside the package"
            )
        return Path(path)
    if ENV_VAR in environ:
        if not environ[ENV_VAR].strip():
            raise ValueError(
                f"{ENV_VAR} is set but empty: set it to the library's path, or unset "
                f"it to use the library beside the package"
            )
        return Path(environ[ENV_VAR])
    paths = candidate_paths(platform, package_dir)
    for p in paths:
        if p.is_file():
            return p
    raise OSError(
        f"no morvel library found: looked for {', '.join(str(p) for p in paths)}; "
        f"pass its path or set {ENV_VAR}"
    )


def _load(path):
    # A bare file name that exists here means that file, not one found on
    # the system's library path.
    target = Path(path)
    if len(target.parts) == 1 and target.is_file():
        target = target.resolve()
    return ctypes.CDLL(str(target))


class Library:
    """One loaded morvel library and its seven exports."""

    def __init__(self, path=None):
        self.path = find_library(path)
        try:
            self._dll = _load(self.path)
        except OSError as e:
            raise OSError(f"cannot load the morvel library '{self.path}': {e}") from None
        self.routines = {}
        self.addresses = {}
        self.direct = {}
        for name in EXPORTS:
            try:
                fn = getattr(self._dll, name)
            except AttributeError:
                raise RuntimeError(
                    f"'{self.path}' has no export '{name}': not a morvel library"
                ) from None
            # XIN, NIN, YOUT, NOUT, KIN, KOUT, RSRV: all by reference.
            fn.argtypes = (ctypes.c_void_p,) * 7
            fn.restype = None
            self.routines[name] = fn
            self.addresses[name] = ctypes.cast(fn, ctypes.c_void_p).value
            # The same routine without argument conversion, for a single
            # state: called with ctypes buffers and pointers only.
            direct = self._dll[name]
            direct.restype = None
            self.direct[name] = direct

    def __repr__(self):
        return f"morvel.Library('{self.path}')"


_lock = threading.Lock()
_default = None
_sweep = None
_sweep_to = None


def default_library():
    """The library found by find_library(), loaded once."""
    global _default
    if _default is not None:
        return _default
    with _lock:
        if _default is None:
            _default = Library()
        return _default


def resolve(library):
    """A Library from None (the default), a path, or a Library."""
    if library is None:
        return _default if _default is not None else default_library()
    if isinstance(library, Library):
        return library
    return Library(library)


def package_library(name, what):
    """The package's own library `name` (the C loop, the reactor's C
    interface), loaded: found where the model library is (beside this
    package, or the checkout's build tree), whichever library the routines
    come from."""
    paths = _candidates(name, None, None)
    path = next((p for p in paths if p.is_file()), None)
    if path is None:
        raise OSError(
            f"no {name} found: looked for {', '.join(str(p) for p in paths)}; it is "
            f"built with the library (cmake --build --preset default) and installed with "
            f"the package"
        )
    try:
        return _load(path)
    except OSError as e:
        raise OSError(f"cannot load the package's {what} '{path}': {e}") from None


def sweep_to_function():
    """morvel_sweep_to(routine, states, xin, n_xin, x, x_step, yout, n_yout,
    y, y_step, nin, nout, kin, kout): the loop writing each output where
    the caller's array keeps it (python/native/sweep.c), loaded once."""
    global _sweep_to
    with _lock:
        if _sweep_to is None:
            dll = package_library(sweep_file_name(), "loop")
            try:
                fn = dll.morvel_sweep_to
            except AttributeError as e:
                raise OSError(f"cannot load the package's loop: {e}") from None
            p, i64 = ctypes.c_void_p, ctypes.c_int64
            fn.argtypes = (p, i64, p, i64, p, p, p, i64, p, p, p, p, p, p)
            fn.restype = None
            _sweep_to = fn
        return _sweep_to


def sweep_function():
    """morvel_sweep(routine, states, xin, n_xin, x, x_step, yout, yout_step,
    nin, nout, kin, kout) from the package's C loop (python/native/sweep.c),
    loaded once."""
    global _sweep
    with _lock:
        if _sweep is None:
            dll = package_library(sweep_file_name(), "loop")
            try:
                fn = dll.morvel_sweep
            except AttributeError as e:
                raise OSError(f"cannot load the package's loop: {e}") from None
            p, i64 = ctypes.c_void_p, ctypes.c_int64
            fn.argtypes = (p, i64, p, i64, p, p, p, i64, p, p, p, p)
            fn.restype = None
            _sweep = fn
        return _sweep
