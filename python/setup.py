# The version comes from the one place it is kept, the CMake project of the
# checkout this package sits in.  The built library, when the checkout has
# one, goes into the package beside its modules, so that the installed
# package loads the very library that is shipped.
import re
import shutil
import sys
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py

here = Path(__file__).resolve().parent
root = here.parent


def project_version():
    text = (root / "CMakeLists.txt").read_text()
    m = re.search(r"project\(\s*morvel\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)", text)
    if not m:
        raise RuntimeError(f"no project version in {root / 'CMakeLists.txt'}")
    return m.group(1)


def built_library():
    name, build = ("morvel.dll", "windows") if sys.platform == "win32" else ("libmorvel.so", "default")
    path = root / "build" / build / name
    return path if path.is_file() else None


class BuildWithLibrary(build_py):
    def run(self):
        super().run()
        lib = built_library()
        if lib is not None:
            target = Path(self.build_lib) / "morvel" / lib.name
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(lib, target)


setup(version=project_version(), cmdclass={"build_py": BuildWithLibrary})
