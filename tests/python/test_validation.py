# The shipped curves against the photometric fits of Gentile Fusillo et al.
# (2021) for the nearby white dwarfs with spectral types (the catalogue in
# tests/fixtures/gf21/, read by bench/validate.py too).
import csv

import numpy as np
import pytest

from conftest import SOURCE

CATALOGUE = SOURCE / "tests" / "fixtures" / "gf21" / "gf21_mwdd_slim.csv"


@pytest.fixture(scope="module")
def nearby():
    """class, bp_rp, abs_G and the fit's mass and Teff of the DA and DB stars
    above 10 mas (reddening negligible), each class against its own fit."""
    rows = []
    with open(CATALOGUE, newline="") as f:
        for row in csv.DictReader(f):
            cls = row["spectype"]
            if float(row["parallax_mas"]) <= 10 or cls not in ("DA", "DB"):
                continue
            k = "H" if cls == "DA" else "He"
            if row["Mass" + k] and row["Teff" + k]:
                rows.append((cls == "DA", float(row["bp_rp"]), float(row["abs_G"]),
                             float(row["Mass" + k]), float(row["Teff" + k])))
    return np.array(rows)


def test_the_catalogue_is_the_one_the_figures_come_from(nearby):
    assert len(nearby) == 966
    assert int(nearby[:, 0].sum()) == 928


@pytest.mark.parametrize("cls, count, valued, shift, spread, teff", [
    # class, stars, at least valued, median mass shift range, |dM| median at
    # most, |dTeff|/Teff median at most
    ("DA", 928, 925, (-0.025, -0.005), 0.020, 0.03),
    ("DB", 38, 38, (-0.030, 0.005), 0.020, 0.03),
])
def test_the_shipped_curves_meet_gf21(model, nearby, cls, count, valued, shift, spread, teff):
    stars = nearby[nearby[:, 0] == (cls == "DA")]
    assert len(stars) == count
    r = model.estimate(stars[:, 1], stars[:, 2], atmosphere=cls, ages=False)
    ok = ~np.isnan(r.mass)
    assert ok.sum() >= valued
    dm = r.mass[ok] - stars[ok, 3]
    assert shift[0] < np.median(dm) < shift[1]  # GF21 fitted dereddened photometry
    assert np.median(np.abs(dm)) < spread
    assert np.median(np.abs(r.teff[ok] / stars[ok, 4] - 1)) < teff

