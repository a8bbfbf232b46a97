"""The package's version: the CMake project's, the one place it is kept.

A built package carries it in BUILT, which the build writes into its copy
of this file; a package imported from a checkout reads it from the
checkout's CMakeLists.txt.  setup.py loads this file by path for the same
reading.
"""

import re
from pathlib import Path

BUILT = None


def project_version(root):
    """The VERSION of project(morvel ...) in root/CMakeLists.txt."""
    cmake = Path(root) / "CMakeLists.txt"
    m = re.search(r"project\(\s*morvel\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)\b", cmake.read_text())
    if not m:
        raise RuntimeError(f"no project(morvel VERSION X.Y.Z) in {cmake}")
    return m.group(1)


def version():
    if BUILT is not None:
        return BUILT
    root = Path(__file__).resolve().parents[2]
    if (root / "CMakeLists.txt").is_file() and (root / "frame" / "exports.txt").is_file():
        return project_version(root)
    return "unknown"
