#!/usr/bin/env python3
"""Dense stand-in cooling tracks for the grid benchmark, until the model
curves of the installation are at hand.

    bench/makecurves.py OUTDIR [POINTS]

Writes OUTDIR/DA and OUTDIR/DB, twelve masses each (0.2 to 1.3), POINTS
points per track (default 400) from 150000 K down to 3000 K. A track reddens,
then turns back bluewards at its cool end, and heavier tracks lie fainter, as
real white-dwarf sequences do in the Gaia colour-magnitude diagram.
"""
import math
import os
import sys


def track(mass, shift, points):
    lines = ["Teff logg M age BC G BP RP"]
    for k in range(points):
        t = k / (points - 1)
        teff = 150000.0 * 0.02 ** t
        colour = -0.5 + 2.5 * t - 2.0 * t ** 3 + shift
        gmag = 9.5 + 7.0 * t + 4.5 * (mass - 0.6) + 0.3 * math.sin(3.0 * t)
        lines.append(f"{teff:.3f} 8.0 {mass:.2f} 1e9 0.0 {gmag:.6f} {colour + 0.3:.6f} 0.3")
    return "\n".join(lines) + "\n"


def main():
    out = sys.argv[1]
    points = int(sys.argv[2]) if len(sys.argv) > 2 else 400
    for name, shift in (("DA", 0.0), ("DB", 0.05)):
        os.makedirs(os.path.join(out, name), exist_ok=True)
        for step in range(12):
            mass = 0.2 + 0.1 * step
            digits = f"{mass:.1f}".replace(".", "")
            path = os.path.join(out, name, f"{digits}{name}.dat")
            with open(path, "w") as f:
                f.write(track(mass, shift, points))


main()
