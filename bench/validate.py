#!/usr/bin/env python3
"""Validates albimass against Gentile Fusillo et al. 2021 and against the cooling tracks.

1. Mass, log g and Teff of the nearby white dwarfs of the GF21 x Montreal White
   Dwarf Database sample (parallax above 10 mas: reddening negligible), for the
   shipped curves and for other model families, against the catalogue's pure-H
   fit (MassH, loggH, TeffH) for DA stars and its pure-He fit for DB stars.
   Mass and Teff are bit for bit those of the command line (same grids).
2. The cooling age at the nodes of the Bedard 2020 tracks (thick H through the
   DA curves, thin H through the DB curves, 4000-30000 K) against the tracks'
   own ages: the photometry of each node is read off its curve file.
3. The time to make a family's installation (curves and grids of 200).
4. The interpolation between curves: the same Bedard tracks at 0.1 Msun steps
   only (as the published Table_Mass files) against GF21, and the masses that
   installation gives the half-step tracks (0.35, 0.45, ... Msun) it lacks.

Usage: bench/validate.py [BUILD] [CATALOGUE]
  BUILD      the build directory with the Python package in BUILD/python (default build)
  CATALOGUE  the GF21 x MWDD catalogue (default tests/fixtures/gf21/gf21_mwdd_slim.csv,
             its source and terms in the README beside it)

Family installations are made in a temporary cache folder.
"""
import csv
import math
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
MINPARALLAX = 10.0  # mas
FAMILIES = ("bedard2020_thin", "renedo2010_z001", "lpcode2022", "althaus2015_z00003")


def stars(catalogue):
    """(class, bp_rp, abs_G, mass, logg, Teff) of the nearby DA and DB stars."""
    out = []
    with open(catalogue) as f:
        for row in csv.DictReader(f):
            if float(row["parallax_mas"]) <= MINPARALLAX or row["spectype"] not in ("DA", "DB"):
                continue
            k = "H" if row["spectype"] == "DA" else "He"
            values = (row["Mass" + k], row["logg" + k], row["Teff" + k])
            if not all(values):
                continue
            out.append((row["spectype"], float(row["bp_rp"]), float(row["abs_G"]))
                       + tuple(float(v) for v in values))
    return out


def p90(values):
    return sorted(values)[int(0.9 * (len(values) - 1))]


def compare(np, model, sample):
    prob = np.array([1.0 if s[0] == "DA" else 0.0 for s in sample])
    r = model.estimate(np.array([s[1] for s in sample]), np.array([s[2] for s in sample]),
                       prob, ages=False)
    rows = []
    for cls in ("DA", "DB", "all"):
        pick = [i for i, s in enumerate(sample) if cls in ("all", s[0])]
        valued = [i for i in pick if not math.isnan(r.mass[i])]
        dm = [abs(r.mass[i] - sample[i][3]) for i in valued]
        dg = [abs(r.logg[i] - sample[i][4]) for i in valued]
        dt = [abs(r.teff[i] - sample[i][5]) / sample[i][5] for i in valued]
        bias = statistics.median(r.mass[i] - sample[i][3] for i in valued)
        rows.append(f"  {cls:>3}: {len(valued)}/{len(pick)} valued, |dM| median {statistics.median(dm):.5f} "
                    f"p90 {p90(dm):.4f} Msun (median dM {bias:+.4f}), |dlogg| median "
                    f"{statistics.median(dg):.4f} p90 {p90(dg):.4f}, |dTeff|/Teff median "
                    f"{100 * statistics.median(dt):.2f} % p90 {100 * p90(dt):.2f} %")
    return rows


def trackages(np, model, tracks, data):
    """Median and 90th percentile of |age / track age - 1| at the Bedard track nodes."""
    errors = {}
    for cls, kind in (("DA", "thick"), ("DB", "thin")):
        errs = []
        for name in sorted(os.listdir(tracks)):
            if not name.endswith(f"_{kind}.txt"):
                continue
            mass = int(name[4:7]) / 100
            digits = f"{mass:.2f}".replace(".", "").rstrip("0")
            curve = np.loadtxt(os.path.join(data, cls, (digits if len(digits) > 1 else digits + "0")
                                            + cls + ".dat"), skiprows=1)
            numbers = [list(map(float, line.split())) for line in open(os.path.join(tracks, name))
                       if line.split() and all(c in "0123456789.+-Ee " for c in line.strip())]
            rows = [numbers[i] for i in range(0, len(numbers), 3) if len(numbers[i]) == 6]
            teff = np.array([r[1] for r in rows])
            age = np.array([r[4] for r in rows])
            keep = (teff >= 4000) & (teff <= 30000) & (age > 0)
            x = np.log10(curve[::-1, 0])
            at = np.log10(teff[keep])
            g = np.interp(at, x, curve[::-1, 5])
            bprp = np.interp(at, x, curve[::-1, 6] - curve[::-1, 7])
            r = model.estimate(bprp, g, atmosphere=cls, ages=False)
            ok = ~np.isnan(r.cooling_age)
            errs += list(np.abs(r.cooling_age[ok] / age[keep][ok] - 1))
        errors[cls] = (len(errs), statistics.median(errs), p90(errs))
    return errors


def tenthsteps(np, albimass, sample, models):
    """Section 4: the Bedard tracks of every 0.1 Msun alone."""
    with tempfile.TemporaryDirectory() as folder:
        os.makedirs(os.path.join(folder, "cooling", "bedard2020"))
        os.symlink(os.path.join(models, "atmospheres"), os.path.join(folder, "atmospheres"))
        tracks = os.path.join(models, "cooling", "bedard2020")
        for name in os.listdir(tracks):
            if name.startswith("seq_") and name[6] == "0":
                os.symlink(os.path.join(tracks, name), os.path.join(folder, "cooling", "bedard2020", name))
        model = albimass.Model(family="bedard2020", models=folder)
        print("bedard2020, the 0.1 Msun steps alone (12 curves a class):")
        print("\n".join(compare(np, model, sample)))
        biases = []
        for mass in (0.35, 0.45, 0.55, 0.65, 0.75, 0.85, 0.95):
            name = f"{round(mass * 100):03d}DA.dat"  # 035DA.dat: the shipped half-step curve
            curve = np.loadtxt(os.path.join(TOP, "data", "DA", name), skiprows=1)
            keep = (curve[:, 0] >= 5000) & (curve[:, 0] <= 30000)
            r = model.estimate(curve[keep, 6] - curve[keep, 7], curve[keep, 5], atmosphere="DA",
                               ages=False)
            ok = ~np.isnan(r.mass)
            biases.append(f"{mass:.2f} {statistics.median(r.mass[ok] - mass):+.4f}")
        print("  the DA half-step tracks (5000-30000 K) looked up there, median mass error: "
              + ", ".join(biases))


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(TOP, "build"))
    catalogue = os.path.abspath(sys.argv[2] if len(sys.argv) > 2
                                else os.path.join(TOP, "tests", "fixtures", "gf21", "gf21_mwdd_slim.csv"))
    sys.path.insert(0, os.path.join(build, "python"))
    import numpy as np
    import albimass
    sample = stars(catalogue)
    print(f"{len(sample)} stars with parallax above {MINPARALLAX} mas "
          f"({sum(s[0] == 'DA' for s in sample)} DA, {sum(s[0] == 'DB' for s in sample)} DB)")
    with tempfile.TemporaryDirectory() as cache:
        os.environ["XDG_CACHE_HOME"] = cache
        shipped = albimass.Model()
        print(f"shipped curves ({shipped.family}):")
        print("\n".join(compare(np, shipped, sample)))
        for family in FAMILIES:
            start = time.perf_counter()
            model = albimass.Model(family=family)
            took = time.perf_counter() - start
            print(f"{family} (installation made in {took:.2f} s):")
            print("\n".join(compare(np, model, sample)))
        tenthsteps(np, albimass, sample, os.path.join(TOP, "data", "models"))
        tracks = os.path.join(TOP, "data", "models", "cooling", "bedard2020")
        for cls, (n, median, high) in trackages(np, shipped, tracks,
                                                 os.path.join(TOP, "data")).items():
            print(f"cooling age at {n} {cls} track nodes (4000-30000 K): |age/track - 1| median "
                  f"{100 * median:.3f} % p90 {100 * high:.3f} %")


if __name__ == "__main__":
    main()
