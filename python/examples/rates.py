"""The three reaction rates against temperature at four coke levels.

    python3 examples/rates.py [OUT.png]

Feed-like gas (y = 0.01, 0.3, 0.01, 0.68) at 1 atm; the library is found as
morvel finds it (MORVEL_LIBRARY, beside the package, or the build tree).
"""

import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import morvel


def main(out="rates.png"):
    T = np.linspace(700, 1000, 301)
    coke = np.array([0, 0.005, 0.01, 0.02])
    # T along one axis, coke along the other: one call of the library per state.
    k = morvel.kinetics(T, 1.0, [0.01, 0.3, 0.01, 0.68], coke[:, None])

    titles = ["r1: butene ⇌ butadiene + H2", "r2: coke from butene", "r3: coke from butadiene"]
    fig, axes = plt.subplots(1, 3, figsize=(13, 4), constrained_layout=True)
    for j, ax in enumerate(axes):
        for i, c in enumerate(coke):
            ax.semilogy(T, k.r[i, :, j], label=f"c = {c:g} kmol C/kg")
        ax.set(title=titles[j], xlabel="T / K", ylabel="rate / kmol/(kg cat h)")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].legend(loc="center right", fontsize=8)
    fig.suptitle("morvel kinetics at 1 atm, y = 0.01, 0.3, 0.01, 0.68")
    fig.savefig(out, dpi=100)
    print(f"wrote {out}")


if __name__ == "__main__":
    main(*sys.argv[1:2])
