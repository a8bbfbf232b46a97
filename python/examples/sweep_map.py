"""A case study from Python: the yield of butadiene and the mean coke
content after an hour on stream, over the inlet temperature and the
catalyst mass, drawn as two maps with contour lines.

    python3 python/examples/sweep_map.py [--out docs/sweep_python.png]
                                         [--grid NT NM] [--jobs J]

The same grid as the README's `morvel-host sweep --vary inlet.T=800:950:25
--vary bed.mass=0.5:4:40` (NT x NM cases, the default case otherwise), the
cases on J threads at once (default: every core).  Prints the case of the
highest yield; writes the picture whole (a file beside it, then renamed).
The library is found as morvel finds it (MORVEL_LIBRARY, beside the
package, or the build tree).
"""

import argparse
import os
import tempfile
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # no display needed
import matplotlib.pyplot as plt
import numpy as np

import morvel

DEFAULT_OUT = Path(__file__).resolve().parents[2] / "docs" / "sweep_python.png"


def study(nt, nm, jobs=None):
    """The sweep's rows, and its varied values as the grid's axes."""
    rows = morvel.reactor.sweep(
        vary={"inlet.T": f"800:950:{nt}", "bed.mass": f"0.5:4:{nm}"}, at=1.0, jobs=jobs)
    # The grid's last field varies fastest: the rows reshape to (T, mass).
    T = rows["inlet.T"].reshape(nt, nm)[:, 0]
    mass = rows["bed.mass"].reshape(nt, nm)[0]
    return rows, T, mass


def draw(rows, T, mass, out):
    fig, axes = plt.subplots(1, 2, figsize=(13, 5), constrained_layout=True)
    for ax, (name, label, cmap) in zip(axes, [
            ("yield", "yield of butadiene (fraction of butene fed)", "viridis"),
            ("coke_mean", "mean coke content / kmol C/kg cat", "magma")]):
        z = rows[name].reshape(len(T), len(mass)).T  # mass up the page, T across
        mesh = ax.pcolormesh(T, mass, z, shading="nearest", cmap=cmap)
        if min(len(T), len(mass)) > 1:
            lines = ax.contour(T, mass, z, levels=8, colors="white", linewidths=0.8)
            ax.clabel(lines, fmt="%.3g", fontsize=8)
        fig.colorbar(mesh, ax=ax, label=label)
        ax.set_xlabel("inlet.T / K")
        ax.set_ylabel("bed.mass / kg")
        ax.set_title(f"{name} at t = 1 h on stream")
    fig.suptitle(f"morvel.reactor.sweep: {len(rows)} cases of the default case")
    # Whole or not at all: drawn beside the target, then renamed over it.
    out = Path(out)
    fd, tmp = tempfile.mkstemp(prefix=f".{out.name}.", suffix=".png", dir=out.parent)
    try:
        with os.fdopen(fd, "wb") as f:
            fig.savefig(f, format="png", dpi=100)
        os.replace(tmp, out)
    except BaseException:
        os.unlink(tmp)
        raise
    finally:
        plt.close(fig)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", default=str(DEFAULT_OUT), help="the PNG to write")
    ap.add_argument("--grid", type=int, nargs=2, default=(25, 40), metavar=("NT", "NM"),
                    help="values of inlet.T and of bed.mass (each at least 2)")
    ap.add_argument("--jobs", type=int, help="cases at once (default: every core)")
    args = ap.parse_args()
    rows, T, mass = study(*args.grid, jobs=args.jobs)
    best = rows[np.nanargmax(rows["yield"])]
    print(f"{len(rows)} cases; highest yield {best['yield']:.6g} at inlet.T = "
          f"{best['inlet.T']:.6g} K, bed.mass = {best['bed.mass']:.6g} kg "
          f"(case {best['case']})")
    draw(rows, T, mass, args.out)
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
