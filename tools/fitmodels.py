#!/usr/bin/env python3
"""Fits the calibration of albimass-models against the Montreal tables.

The model curves of albimass-models come from a mass-radius relation
(Nauenberg 1972) with a finite-temperature correction, L = 4 pi R^2 sigma
Teff^4, and bolometric and colour corrections. What that simple physics cannot
know is fitted here, by weighted linear least squares, against the published
Montreal cooling sequences (Bedard et al. 2020, synthetic photometry after
Holberg & Bergeron 2006), separately for the DA and DB class:

  dlogr(x, M)  = log10(R / R_Nauenberg(M)), from the tables' log g
  bcg(x, g)    = Mbol - G                       (EDR3 G)
  bprp(x, g)   = BP - RP
  bpg(x, g)    = BP - G

with x = log10 Teff, g = log g. Each is a tensor product of a uniform cubic
B-spline in x and Chebyshev polynomials in the second variable (log10 M for
the radius, log g for the photometry). The photometric fits use the cooling
sequences (Table_Mass_*) and the fixed-log g grids (Table_DA, Table_DB).

Usage: tools/fitmodels.py --out src/families/modelfit.hpp TABLEDIR
TABLEDIR holds the original files Table_Mass_0.2 ... Table_Mass_1.3,
Table_DA and Table_DB. The header is written only once the whole fit has
succeeded (under a temporary name, then renamed), so a failed run leaves the
old file as it was; without --out it goes to standard output, also only at
the end. The fit report goes to standard error. Pure Python, no packages
needed.
"""
import argparse
import math
import os
import sys
import tempfile

GRAV = 6.674e-8      # cm^3 g^-1 s^-2
MSUN = 1.98847e33    # g
RSUN = 6.957e10      # cm
MCH = 5.816 / 4.0    # Chandrasekhar mass for mu_e = 2 (Nauenberg 1972)
MBOLSUN = 4.75       # the bolometric zero point of the Montreal tables
TSUN = 5772.0        # K

# Column positions in the Montreal files (cooling sequences; the fixed-log g
# grids have M/Mo as an extra column 2).
TEFF, LOGG, MBOL, G3, BP3, RP3 = 0, 1, 2, 37, 38, 39

# Per class: range of the B-spline in x, number of intervals, degree in the
# second variable of the radius and photometric fits.
SETUP = {
    "DA": dict(xa=math.log10(1500.0), xb=math.log10(150000.0), nx=26, nr=18, dm=5, dg=3),
    "DB": dict(xa=math.log10(3250.0), xb=math.log10(150000.0), nx=20, nr=14, dm=5, dg=3),
}
LOGM0, LOGM1 = math.log10(0.2), math.log10(1.3)
LOGG0, LOGG1 = 6.0, 9.5


def nauenberg(mass):
    """Zero-temperature radius in solar radii (Nauenberg 1972, mu_e = 2)."""
    r = (mass / MCH) ** (1.0 / 3.0)
    return 0.0112 * math.sqrt(r ** -2 - r ** 2)


def blocks(path):
    """Yields (title words, rows) for each block of a Montreal file."""
    lines = open(path).read().split("\n")
    i = 0
    while i < len(lines):
        if not lines[i].strip():
            i += 1
            continue
        title = lines[i].split()
        n = int(title[0])
        if len(title) > 1 and title[1].replace(".", "").isdigit() and "Mo" not in title:
            n = int(title[0]) * int(title[1])  # fixed-log g grid: nlogg x nteff
        rows = [[float(v) for v in l.split()] for l in lines[i + 2:i + 2 + n]]
        yield title, rows
        i += 2 + n


def bspline(x, xa, xb, n):
    """The nonzero uniform cubic B-splines at x: [(index, value)]."""
    h = (xb - xa) / n
    t = (x - xa) / h
    k = min(max(int(math.floor(t)), 0), n - 1)
    u = t - k
    b0 = (1 - u) ** 3 / 6
    b1 = (3 * u ** 3 - 6 * u ** 2 + 4) / 6
    b2 = (-3 * u ** 3 + 3 * u ** 2 + 3 * u + 1) / 6
    b3 = u ** 3 / 6
    return [(k, b0), (k + 1, b1), (k + 2, b2), (k + 3, b3)]


def chebyshev(v, degree):
    out = [1.0, v]
    while len(out) < degree + 1:
        out.append(2 * v * out[-1] - out[-2])
    return out[:degree + 1]


def design(x, v, s):
    """One row of the tensor basis, as a dict column -> value."""
    row = {}
    for i, b in bspline(x, s["xa"], s["xb"], s["nx"]):
        for j, c in enumerate(chebyshev(v, s["deg"])):
            row[i * (s["deg"] + 1) + j] = b * c
    return row


def fit(samples, s, ridge=1e-4):
    """Coefficients of the tensor basis s for samples (x, v, y, weight)."""
    nb = s["nx"] + 3
    nd = s["deg"] + 1
    ncol = nb * nd
    ata = [[0.0] * ncol for _ in range(ncol)]
    atb = [0.0] * ncol
    for x, v, y, w in samples:
        items = list(design(x, v, s).items())
        for a, va in items:
            atb[a] += w * va * y
            for b, vb in items:
                ata[a][b] += w * va * vb
    # Penalise the second difference of the coefficients along x: keeps the
    # fit smooth where the tables hold few points (and in the unsampled
    # corner of hot, light stars).
    for j in range(nd):
        for i in range(nb - 2):
            idx = [(i * nd + j, 1.0), ((i + 1) * nd + j, -2.0), ((i + 2) * nd + j, 1.0)]
            for a, va in idx:
                for b, vb in idx:
                    ata[a][b] += ridge * va * vb
    # Normal equations, solved by Cholesky: at most 29 x 6 unknowns.
    n = ncol
    low = [[0.0] * n for _ in range(n)]
    for i in range(n):
        for j in range(i + 1):
            acc = ata[i][j] - sum(low[i][k] * low[j][k] for k in range(j))
            if i == j:
                low[i][i] = math.sqrt(acc)
            else:
                low[i][j] = acc / low[j][j]
    z = [0.0] * n
    for i in range(n):
        z[i] = (atb[i] - sum(low[i][k] * z[k] for k in range(i))) / low[i][i]
    c = [0.0] * n
    for i in reversed(range(n)):
        c[i] = (z[i] - sum(low[k][i] * c[k] for k in range(i + 1, n))) / low[i][i]
    return c


def evaluate(c, x, v, s):
    return sum(val * c[col] for col, val in design(x, v, s).items())


def scaled(value, lo, hi):
    return (2 * value - lo - hi) / (hi - lo)


def weight(teff, mass):
    core = 5000 <= teff <= 40000
    if core and (mass is None or 0.35 <= mass <= 1.05):
        return 10.0
    return 1.0 if teff >= 3000 else 0.5


def model(cls, mass, teff, crad, fits):
    """G and BP-RP of the model at a mass and Teff, as albimass-models computes them."""
    base = SETUP[cls]
    x = math.log10(teff)
    dlogr = evaluate(crad, x, scaled(math.log10(mass), LOGM0, LOGM1), dict(base, deg=base["dm"], nx=base["nr"]))
    radius = nauenberg(mass) * 10 ** dlogr
    logg = math.log10(GRAV * mass * MSUN / (radius * RSUN) ** 2)
    mbol = MBOLSUN - 5 * math.log10(radius) - 10 * math.log10(teff / TSUN)
    s = dict(base, deg=base["dg"])
    v = scaled(logg, LOGG0, LOGG1)
    return mbol - evaluate(fits["bcg"], x, v, s), evaluate(fits["bprp"], x, v, s)


def report(cls, table, crad, fits):
    """Largest model - table differences for 0.4-1.0 Msun and 5000-40000 K."""
    dg, dc = [], []
    for mass, r in table:
        if 0.35 <= mass <= 1.05 and 5000 <= r[TEFF] <= 40000:
            g, c = model(cls, mass, r[TEFF], crad, fits)
            dg.append((abs(g - r[G3]), mass, r[TEFF]))
            dc.append((abs(c - (r[BP3] - r[RP3])), mass, r[TEFF]))
    rms = lambda d: math.sqrt(sum(v[0] ** 2 for v in d) / len(d))
    for mass in (0.2, 0.25, 0.3, 0.35, 0.4, 0.5, 0.6, 1.0, 1.3):
        top = min(150000.0, 30000.0 + 300000.0 * (mass - 0.2))
        bottom = 1500.0 if cls == "DA" else 3250.0
        xs = [math.log10(top) + (math.log10(bottom) - math.log10(top)) * i / 299 for i in range(300)]
        gs = [model(cls, mass, 10 ** x, crad, fits)[0] for x in xs]
        bad = [round(10 ** xs[i]) for i in range(299) if gs[i + 1] <= gs[i]]
        if bad:
            print(f"{cls} {mass}: G not monotone at {bad[:5]}", file=sys.stderr)
    print(f"{cls} model - table, 0.4-1.0 Msun, 5000-40000 K: G rms {rms(dg):.4f} max {max(dg)}, "
          f"BP-RP rms {rms(dc):.4f} max {max(dc)}", file=sys.stderr)


def array(name, values):
    """A C++ array definition, four numbers a line."""
    lines = [", ".join(repr(v) for v in values[i:i + 4]) for i in range(0, len(values), 4)]
    return f"constexpr double {name}[] = {{\n    " + ",\n    ".join(lines) + "};"


def fitheader(top):
    """The text of modelfit.hpp fitted to the tables in folder `top`."""
    tables = {"DA": [], "DB": []}   # (mass, row) of the cooling sequences
    grids = {"DA": [], "DB": []}    # rows of the fixed-log g grids
    for m in ["0.2", "0.3", "0.4", "0.5", "0.6", "0.7", "0.8", "0.9", "1.0", "1.1", "1.2", "1.3"]:
        for k, (title, rows) in enumerate(blocks(os.path.join(top, "Table_Mass_" + m))):
            cls = "DA" if "Pure-hydrogen" in " ".join(title) else "DB"
            tables[cls] += [(float(m), r) for r in rows]
    for cls in ("DA", "DB"):
        for title, rows in blocks(os.path.join(top, "Table_" + cls)):
            grids[cls] += [[r[0], r[1]] + r[3:] for r in rows]  # drop M/Mo

    out = ["// Calibration of albimass-models against the Montreal cooling sequences",
           "// (Bedard et al. 2020). Written by tools/fitmodels.py; do not edit.",
           "#pragma once", "", "namespace albimass::modelfit {", ""]
    for cls in ("DA", "DB"):
        base = SETUP[cls]
        out.append(f"// ---- {cls} ----")
        out.append(f"constexpr double {cls}xa = {base['xa']!r};")
        out.append(f"constexpr double {cls}xb = {base['xb']!r};")
        out.append(f"constexpr int {cls}nx = {base['nx']};")
        # radius
        s = dict(base, deg=base["dm"], nx=base["nr"])
        samples = []
        for mass, r in tables[cls]:
            radius = math.sqrt(GRAV * mass * MSUN / 10 ** r[LOGG]) / RSUN
            samples.append((math.log10(r[TEFF]), scaled(math.log10(mass), LOGM0, LOGM1),
                            math.log10(radius / nauenberg(mass)), weight(r[TEFF], mass)))
        crad = fit(samples, s, ridge=1e-5)
        worst = max(abs(evaluate(crad, x, v, s) - y) for x, v, y, w in samples if w > 5)
        print(f"{cls} dlogr: worst residual {worst:.5f} dex in the core range", file=sys.stderr)
        out.append(f"constexpr int {cls}nr = {base['nr']};")
        out.append(f"constexpr int {cls}dm = {base['dm']};")
        out.append(array(cls + "radius", crad))
        # photometry
        s = dict(base, deg=base["dg"])
        rows = [(mass, r) for mass, r in tables[cls]] + [(None, r) for r in grids[cls]]
        fits = {}
        for name, value in (("bcg", lambda r: r[MBOL] - r[G3]),
                            ("bprp", lambda r: r[BP3] - r[RP3]),
                            ("bpg", lambda r: r[BP3] - r[G3])):
            samples = [(math.log10(r[TEFF]), scaled(r[LOGG], LOGG0, LOGG1), value(r),
                        weight(r[TEFF], mass)) for mass, r in rows]
            coef = fit(samples, s, ridge=1e-5)
            fits[name] = coef
            worst = max(abs(evaluate(coef, x, v, s) - y) for x, v, y, w in samples if w > 5)
            print(f"{cls} {name}: worst residual {worst:.4f} mag in the core range", file=sys.stderr)
            out.append(array(cls + name, coef))
        out.append(f"constexpr int {cls}dg = {base['dg']};")
        out.append("")
        report(cls, tables[cls], crad, fits)
    out += [f"constexpr double logm0 = {LOGM0!r};", f"constexpr double logm1 = {LOGM1!r};",
            f"constexpr double logg0 = {LOGG0!r};", f"constexpr double logg1 = {LOGG1!r};",
            "", "}  // namespace albimass::modelfit", ""]
    return "\n".join(out)


def replace(path, text):
    """Writes `text` to `path` through a temporary file in its folder."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, temp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=folder)
    try:
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.chmod(temp, 0o644)
        os.replace(temp, path)
    except BaseException:
        os.unlink(temp)
        raise


def main():
    parser = argparse.ArgumentParser(
        description="Fits the albimass-models calibration to the Montreal tables.")
    parser.add_argument("tabledir", help="folder with Table_Mass_0.2 ... Table_Mass_1.3, "
                        "Table_DA and Table_DB")
    parser.add_argument("--out", metavar="FILE",
                        help="header to write (standard output when left out)")
    options = parser.parse_args()
    try:
        text = fitheader(options.tabledir)
    except (OSError, ValueError, IndexError) as error:
        sys.exit(f"fitmodels.py: cannot fit the tables in {options.tabledir}: {error}")
    if options.out:
        replace(options.out, text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
