#!/usr/bin/env python3
"""Validates albimass masses and temperatures against Gentile Fusillo et al. 2021.

Runs the real program (albimass -e) on the nearby white dwarfs of the GF21 x
Montreal White Dwarf Database sample, once with the shipped curves and once
with curves imported from the published Montreal tables, each in a private
installation (a temporary folder with a copy of the executable and a data/
folder), and compares with the catalogue: MassH/TeffH for DA stars (prob 1),
MassHe/TeffHe for DB stars (prob 0).

Usage: bench/validate.py [BUILD] [MODELS]
  BUILD   the build directory holding albimass and albimass-models (default build)
  MODELS  the shared model data with montreal_2021/ and validation/
          (default ../shared/models beside the project)

The data stay outside the repository. Standard library only.
"""
import csv
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
MINPARALLAX = 10.0  # mas: nearby stars, where reddening is negligible


def install(build, folder, tables):
    """A private installation; with tables, curves imported from them."""
    os.makedirs(folder)
    shutil.copy(os.path.join(build, "albimass"), folder)
    data = os.path.join(folder, "data")
    shutil.copytree(os.path.join(TOP, "data"), data)
    if tables:
        subprocess.run([os.path.join(build, "albimass-models"), "import", "--out", data] + tables,
                       check=True)
    return folder


def stars(models):
    """(class, bp_rp, abs_G, catalogue mass, catalogue Teff) of the sample."""
    out = []
    with open(os.path.join(models, "validation", "gf21_mwdd_slim.csv")) as f:
        for row in csv.DictReader(f):
            if float(row["parallax_mas"]) <= MINPARALLAX or row["spectype"] not in ("DA", "DB"):
                continue
            h = row["spectype"] == "DA"
            mass, teff = (row["MassH"], row["TeffH"]) if h else (row["MassHe"], row["TeffHe"])
            if not mass or not teff:
                continue
            out.append((row["spectype"], row["bp_rp"], row["abs_G"], float(mass), float(teff)))
    return out


def run(folder, sample):
    """Masses and Teffs from albimass -e, in input order (0.0: no value)."""
    text = "bp_rp;abs_G;prob\n" + "".join(
        f"{bprp};{g};{1 if cls == 'DA' else 0}\n" for cls, bprp, g, _, _ in sample)
    result = subprocess.run([os.path.join(folder, "albimass"), "-e", "--header", "--bprp", "bp_rp",
                             "--gabs", "abs_G", "--prob", "prob", "-l", os.path.join(folder, "log")],
                            input=text, capture_output=True, text=True, check=True, cwd=folder)
    lines = result.stdout.strip().split("\n")[1:]
    if len(lines) != len(sample):
        sys.exit(f"{len(lines)} result lines for {len(sample)} stars")
    return [(float(l.split(";")[3]), float(l.split(";")[4])) for l in lines]


def p90(values):
    return sorted(values)[int(0.9 * (len(values) - 1))]


def report(name, sample, results):
    print(f"{name}:")
    for cls in ("DA", "DB", "all"):
        pairs = [(s, r) for s, r in zip(sample, results) if cls in ("all", s[0])]
        valued = [(s, r) for s, r in pairs if r[0] > 0 and r[1] > 0]
        if not valued:
            print(f"  {cls}: no star valued")
            continue
        dm = [abs(r[0] - s[3]) for s, r in valued]
        dt = [abs(r[1] - s[4]) / s[4] for s, r in valued]
        bias = statistics.median(r[0] - s[3] for s, r in valued)
        print(f"  {cls:>3}: {len(valued)}/{len(pairs)} valued ({100 * len(valued) / len(pairs):.1f} %), "
              f"|dmass| median {statistics.median(dm):.4f} p90 {p90(dm):.4f} Msun "
              f"(median dmass {bias:+.4f}), |dTeff|/Teff median {100 * statistics.median(dt):.2f} % "
              f"p90 {100 * p90(dt):.2f} %")


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(TOP, "build"))
    models = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(TOP, "..", "shared", "models"))
    original = os.path.join(models, "montreal_2021", "original")
    tables = sorted(os.path.join(original, f) for f in os.listdir(original) if f.startswith("Table_Mass_"))
    sample = stars(models)
    print(f"{len(sample)} stars with parallax above {MINPARALLAX} mas "
          f"({sum(s[0] == 'DA' for s in sample)} DA, {sum(s[0] == 'DB' for s in sample)} DB)")
    with tempfile.TemporaryDirectory() as tmp:
        report("published Montreal curves (EDR3), imported",
               sample, run(install(build, os.path.join(tmp, "imported"), tables), sample))
        report("shipped curves", sample, run(install(build, os.path.join(tmp, "shipped"), []), sample))


if __name__ == "__main__":
    main()
