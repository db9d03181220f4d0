#!/usr/bin/python3
"""The distance trend against Gentile Fusillo et al. (2021), without and with
dereddening by a simple dust model.

    PYTHONPATH=build/python /usr/bin/python3 bench/reddening_trend.py [MontWarWDs.csv]

GF21 fitted dereddened photometry; albimass given the observed photometry
drifts to cooler, lighter stars with distance. Here each DA star is
dereddened with E(B-V) from a plane-parallel dust layer: A_V = a0 per kpc
in the plane with a scale height h, integrated along the line of sight,

    A_V(d, b) = a0 h / sin|b| (1 - exp(-d sin|b| / h)),  E(B-V) = A_V / 3.1 / 0.86

(0.86: from a true colour excess to the SFD scale of the coefficient
tables). a0 = 0.5 mag/kpc and h = 125 pc are round textbook values, not a
fit (0.5 mag/kpc is the low end of the usual 0.5-1 mag/kpc, for the dust-poor
local bubble): the figures are only indicative of what a dust map would do.
"""
import sys

import numpy as np

import albimass

SOURCE = sys.argv[1] if len(sys.argv) > 1 else "../shared/models/validation/MontWarWDs.csv"


def simple_ebv(distance_pc, b_deg, a0=0.5, h=125.0):
    s = np.maximum(np.abs(np.sin(np.radians(b_deg))), 0.02)
    av = a0 / 1000.0 * h / s * (1.0 - np.exp(-distance_pc * s / h))
    return av / 3.1 / 0.86


def main():
    import pandas as pd
    rows = pd.read_csv(SOURCE)
    rows = {k: v.to_numpy() for k, v in rows[rows["spectype"] == "DA"].items()}
    model = albimass.Model()
    bprp = rows["BPmag"] - rows["RPmag"]
    g = rows["Gmag"]
    abs_g = albimass.absolute_g(g, rows["Plx"])
    ebv = simple_ebv(rows["rgeo"], rows["b"])
    plain = model.estimate(bprp, abs_g, atmosphere="DA", ages=False)
    dered = model.estimate(bprp, abs_g, atmosphere="DA", ages=False, ebv=ebv)
    print("parallax (mas) | stars | median E(B-V) | dTeff plain | dM plain | NaN plain "
          "| dTeff dereddened | dM dereddened | NaN dereddened")
    for low, high in ((25, 99), (10, 25), (5, 10), (3.5, 5), (2, 3.5), (0, 2)):
        pick = (rows["Plx"] >= low) & (rows["Plx"] < high)
        cells = [f"{low}-{high}", str(pick.sum()), f"{np.median(ebv[pick]):.3f}"]
        for r in (plain, dered):
            dt = np.nanmedian(r.teff[pick] / rows["TeffH"][pick] - 1) * 100
            dm = np.nanmedian(r.mass[pick] - rows["MassH"][pick])
            cells += [f"{dt:+.1f} %", f"{dm:+.3f}", f"{np.isnan(r.mass[pick]).mean() * 100:.0f} %"]
        print(" | ".join(cells))


if __name__ == "__main__":
    main()
