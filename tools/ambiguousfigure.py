#!/usr/bin/env python3
"""Draws docs/ambiguous.png: the shipped DA curves, and where in the diagram
the Python results carry the ambiguity bit (8) and the edge bit (4).

Usage: tools/ambiguousfigure.py [BUILD] [OUT]
  BUILD  the build directory with the Python package in BUILD/python (default build)
  OUT    the picture to write (default docs/ambiguous.png)

Stars on a lattice of 0.005 mag over the diagram are looked up with grids of
200, as the command line does; a star carries the marks of its cell's nodes.
"""
import glob
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(TOP, "build"))
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(TOP, "docs", "ambiguous.png")
    sys.path.insert(0, os.path.join(build, "python"))
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np
    import albimass

    model = albimass.Model(grid=200)
    x, y = np.meshgrid(np.arange(-0.8, 1.8, 0.005), np.arange(8.0, 18.5, 0.005))
    r = model.estimate(x.ravel(), y.ravel(), atmosphere="DA", ages=False, extras=False)
    valued = ~np.isnan(r.mass)
    ambiguous = valued & (r.flag & 8 != 0)
    edge = valued & (r.flag & 4 != 0) & ~ambiguous
    fig, ax = plt.subplots(figsize=(6.4, 5.6))
    for name in sorted(glob.glob(os.path.join(TOP, "data", "DA", "*.dat"))):
        curve = np.loadtxt(name, skiprows=1)
        ax.plot(curve[:, 6] - curve[:, 7], curve[:, 5], color="grey", lw=0.6)
    ax.scatter(x.ravel()[ambiguous], y.ravel()[ambiguous], s=2, color="crimson",
               label="ambiguous (bit 8)", rasterized=True)
    ax.scatter(x.ravel()[edge], y.ravel()[edge], s=2, color="steelblue", label="edge (bit 4)",
               rasterized=True)
    ax.set_xlim(-0.8, 1.8)
    ax.set_ylim(18.5, 8.0)
    ax.set_xlabel("BP − RP (EDR3)")
    ax.set_ylabel("absolute G")
    ax.set_title("The shipped DA curves (Bédard et al. 2020, thick H) and the flag bits, grid 200",
                 fontsize=10)
    ax.legend(loc="lower left", fontsize=8, markerscale=4)
    fig.tight_layout()
    fig.savefig(out, dpi=100)
    print(f"{out}: {ambiguous.sum()} lattice stars ambiguous, {edge.sum()} at an edge")


if __name__ == "__main__":
    main()
