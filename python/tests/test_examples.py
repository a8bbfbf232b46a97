"""The examples as a user runs them: headless, into a folder of the test's."""

import os
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from morvel import reactor

ROOT = Path(__file__).resolve().parents[2]
PNG = b"\x89PNG\r\n\x1a\n"


def example(name, *args, cwd):
    env = dict(os.environ, MPLBACKEND="Agg", PYTHONPATH=str(ROOT / "python"))
    env.pop("DISPLAY", None)
    return subprocess.run([sys.executable, str(ROOT / "python" / "examples" / name), *args],
                          capture_output=True, text=True, timeout=300, cwd=cwd, env=env)


def png_size(path):
    data = path.read_bytes()
    assert data[:8] == PNG
    return struct.unpack(">II", data[16:24])


def test_sweep_map_draws_its_sweep(tmp_path):
    pytest.importorskip("matplotlib")
    out = tmp_path / "map.png"
    r = example("sweep_map.py", "--grid", "3", "4", "--jobs", "2", "--out", str(out), cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert png_size(out) == (1300, 500)
    assert [p.name for p in tmp_path.iterdir()] == ["map.png"]  # nothing left beside it
    # The case it names is the sweep's highest yield.
    rows = reactor.sweep(vary={"inlet.T": "800:950:3", "bed.mass": "0.5:4:4"}, at=1.0)
    best = rows[np.nanargmax(rows["yield"])]
    assert r.stdout == (
        f"12 cases; highest yield {best['yield']:.6g} at inlet.T = {best['inlet.T']:.6g} K, "
        f"bed.mass = {best['bed.mass']:.6g} kg (case {best['case']})\nwrote {out}\n")
    # A folder that is not there: an error, and no picture.
    r = example("sweep_map.py", "--grid", "2", "2", "--out", str(tmp_path / "no" / "map.png"),
                cwd=tmp_path)
    assert r.returncode != 0 and "No such file or directory" in r.stderr
    assert not (tmp_path / "no").exists()
