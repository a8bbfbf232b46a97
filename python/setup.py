# The package carries the built libraries of one CMake build of the checkout
# it sits in: the model library, the package's C loop over states
# (python/native) and the reactor's C interface (capi/), beside its
# modules, so that the installed package loads
# the very library that is shipped.  MORVEL_PRESET names the build:
# `default` (build/default, libmorvel.so; the default except on Windows) or
# `windows` (build/windows, the MinGW DLLs; a wheel tagged win_amd64, which
# scripts/release builds on Linux).  The version is the CMake project's,
# read by morvel/_version.py, the package's one reader of it.
import importlib.util
import os
import shutil
import stat
import sys
import sysconfig
import zipfile
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

here = Path(__file__).resolve().parent
root = here.parent

_spec = importlib.util.spec_from_file_location("morvel_version", here / "morvel" / "_version.py")
_version = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_version)
VERSION = _version.project_version(root)

PRESETS = {
    # preset: the libraries it builds, the wheel's platform tag
    "default": (("libmorvel.so", "libmorvel_sweep.so", "libmorvel_reactor.so"),
                sysconfig.get_platform().replace("-", "_").replace(".", "_")),
    "windows": (("morvel.dll", "morvel_sweep.dll", "morvel_reactor.dll"), "win_amd64"),
}
PRESET = os.environ.get("MORVEL_PRESET") or ("windows" if sys.platform == "win32" else "default")
if PRESET not in PRESETS:
    sys.exit(f"error: MORVEL_PRESET={PRESET!r}: the package is built from preset "
             f"{' or '.join(PRESETS)}")
BUILD = root / "build" / PRESET
LIBRARIES, PLATFORM_TAG = PRESETS[PRESET]
OPTIONAL_LIBRARIES = ("libnlopt.so.0",) if PRESET == "default" else ()


class BuildWithLibraries(build_py):
    def run(self):
        super().run()
        missing = [name for name in LIBRARIES if not (BUILD / name).is_file()]
        if missing:
            raise SystemExit(
                f"error: the morvel library is not built: no {' or '.join(missing)} in {BUILD}.\n"
                f"Build it first, from {root}:\n"
                f"    cmake --preset {PRESET} && cmake --build --preset {PRESET}\n"
                f"then install the package again."
            )
        package = Path(self.build_lib) / "morvel"
        for old in [*package.glob("*.so"), *package.glob("*.so.*"), *package.glob("*.dll"),
                    *package.glob("*.dylib")]:
            old.unlink()  # left from another build: one platform's libraries only
        for name in LIBRARIES:
            shutil.copyfile(BUILD / name, package / name)
        # The optimiser's NLopt, which the build copies beside the reactor's
        # interface where it has one; the interface finds it there.
        for name in OPTIONAL_LIBRARIES:
            if (BUILD / name).is_file():
                shutil.copyfile(BUILD / name, package / name)
        # The built package knows its version without its checkout.
        source = (here / "morvel" / "_version.py").read_text()
        built = source.replace("\nBUILT = None\n", f"\nBUILT = {VERSION!r}\n")
        assert built != source, "morvel/_version.py lost its BUILT = None line"
        (package / "_version.py").write_text(built)


def reproducible(wheel):
    """Rewrites the wheel with every entry's mode 0644 and the Unix creator,
    so that it holds no trace of the builder's umask or checkout modes.
    Entry times are already SOURCE_DATE_EPOCH when that is set."""
    with zipfile.ZipFile(wheel) as z:
        entries = [(info, z.read(info)) for info in z.infolist()]
    tmp = wheel.with_name(wheel.name + ".tmp")
    with zipfile.ZipFile(tmp, "w") as z:
        for old, data in entries:
            info = zipfile.ZipInfo(old.filename, date_time=old.date_time)
            info.create_system = 3
            info.external_attr = (stat.S_IFREG | 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    os.replace(tmp, wheel)


class WithLibraries(Distribution):
    def has_ext_modules(self):
        return True  # platform code inside: installed to platlib, tagged by platform


commands = {"build_py": BuildWithLibraries}
try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:
    # pip's metadata step (dist_info) needs it as well as the wheel itself.
    if {"bdist_wheel", "dist_info"} & set(sys.argv):
        sys.exit(
            f"error: building the morvel wheel needs the 'wheel' package in {sys.executable}.\n"
            "Debian's python3 has it as python3-wheel (scripts/deps installs it): use\n"
            "    /usr/bin/python3 -m venv --system-site-packages .venv\n"
            "or install without --no-build-isolation, which fetches it."
        )
else:

    class PlatformWheel(bdist_wheel):
        """py3-none-PLATFORM: any Python 3 (the libraries are loaded with
        ctypes, no extension module), one platform (theirs)."""

        def get_tag(self):
            return "py3", "none", PLATFORM_TAG

        def run(self):
            super().run()
            reproducible(Path(self.dist_dir) / f"{self.wheel_dist_name}-{'-'.join(self.get_tag())}.whl")

    commands["bdist_wheel"] = PlatformWheel


setup(
    version=VERSION,
    distclass=WithLibraries,
    cmdclass=commands,
    # Built files go to the CMake build they come from, so that the Linux
    # and the Windows package never share a staging directory.
    options={"build": {"build_base": str(BUILD / "python-package")}},
)
