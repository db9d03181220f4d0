# Dereddening: stars on the shipped curves, reddened through the same
# coefficients, come back where they were.
import numpy as np
import pytest

from conftest import SOURCE, albimass
from albimass import _albimass


def curve_stars(kind, count, seed):
    """`count` points of the shipped curves of class `kind` inside the
    extinction grid: (BP-RP, G, Teff, log g)."""
    rows = []
    for path in sorted((SOURCE / "data" / kind).glob("*.dat")):
        v = np.loadtxt(path, skiprows=1)
        rows.append(v[(v[:, 0] > 6000) & (v[:, 0] < 40000) & (v[:, 1] > 7.3) & (v[:, 1] < 9.0)])
    rows = np.concatenate(rows)
    pick = np.random.default_rng(seed).choice(len(rows), count, replace=False)
    v = rows[pick]
    return v[:, 6] - v[:, 7], v[:, 5], v[:, 0], v[:, 1]


@pytest.mark.parametrize("kind", ["DA", "DB"])
def test_reddened_curve_stars_come_back(model, kind):
    bprp, g, teff, logg = curve_stars(kind, 300, 5)
    ebv = np.random.default_rng(6).uniform(0.0, 0.3, bprp.size)
    dust = model._extinction(3.1)
    k = np.array([_albimass.coefficients(dust, lg, t) for lg, t in zip(logg, teff)])
    reddened_bprp = bprp + (k[:, 1] - k[:, 2]) * ebv
    reddened_g = g + k[:, 0] * ebv
    truth = model.estimate(bprp, g, atmosphere=kind)
    back = model.estimate(reddened_bprp, reddened_g, atmosphere=kind, ebv=ebv)
    plain = model.estimate(reddened_bprp, reddened_g, atmosphere=kind)
    both = np.isfinite(truth.mass)
    assert both.mean() > 0.9
    assert np.nanmax(np.abs(back.mass - truth.mass)[both]) < 0.002
    # Hot DB colours flatten (near 20000 K a 0.001 mag colour step moves Teff
    # by 0.3 %), so the DB stars come back a little less close in Teff.
    assert np.nanmax(np.abs(back.teff / truth.teff - 1)[both]) < (0.002 if kind == "DA" else 0.004)
    # without dereddening the same stars are far off: the test can tell
    assert np.nanmedian(np.abs(plain.teff / truth.teff - 1)[both]) > 0.02


def test_zero_reddening_changes_nothing_and_nan_reddening_gives_no_value(model):
    bprp, g, _, _ = curve_stars("DA", 50, 1)
    plain = model.estimate(bprp, g, 0.9)
    zero = model.estimate(bprp, g, 0.9, ebv=0.0)
    for name in albimass.QUANTITIES:
        assert np.array_equal(plain[name], zero[name], equal_nan=True)
    none = model.estimate(bprp[:2], g[:2], 0.9, ebv=[np.nan, 0.1])
    assert np.isnan(none.mass[0]) and np.isfinite(none.mass[1])
    with pytest.raises(ValueError, match="r_v"):
        model.estimate(bprp, g, 0.9, ebv=0.1, r_v=6.0)


def test_coefficients_read_back_the_shipped_tables(model):
    # line 513 of G3, G3_BP, G3_RP.csv: log g 8, 10000 K, R_V 3.1 (column 3)
    assert _albimass.coefficients(model._extinction(3.1), 8.0, 10000.0) == \
        pytest.approx([2.566194, 3.057550, 1.676445], abs=1e-6)
    # halfway between R_V 2.6 and 3.6 is not R_V 3.1's column: R_V really is interpolated
    assert _albimass.coefficients(model._extinction(2.85), 8.0, 10000.0)[0] != \
        pytest.approx(2.566194, abs=1e-6)


def test_sample_dereddens_each_draw(model):
    bprp, g, teff, logg = curve_stars("DA", 20, 2)
    dust = model._extinction(3.1)
    k = np.array([_albimass.coefficients(dust, lg, t) for lg, t in zip(logg, teff)])
    ebv = 0.1
    rb, rg = bprp + (k[:, 1] - k[:, 2]) * ebv, g + k[:, 0] * ebv
    point = model.estimate(rb, rg, 0.9, ebv=ebv)
    exact = model.sample(rb, rg, 100.0, 0.9, bp_rp_err=0.0, g_err=0.0, parallax_err=0.0,
                         ebv=ebv, ebv_err=0.0, draws=3)
    assert np.array_equal(exact.mass, point.mass, equal_nan=True)
    spread = model.sample(rb, rg, 100.0, 0.9, bp_rp_err=0.0, g_err=0.0, parallax_err=0.0,
                          ebv=ebv, ebv_err=0.03, draws=300, return_draws=True)
    assert (spread.teff_p84 - spread.teff_p16 > 0).all()
    assert spread.draws["teff"].shape == (20, 300)
    assert np.allclose(np.nanmedian(spread.draws["teff"], axis=1), spread.teff)


def test_command_line_ebv_column_gives_the_package_values(model, exe, tmp_path):
    from conftest import readresults, runcli
    bprp, g, teff, logg = curve_stars("DA", 40, 3)
    ebv = np.random.default_rng(4).uniform(0.0, 0.3, bprp.size)
    dust = model._extinction(3.6)
    k = np.array([_albimass.coefficients(dust, lg, t) for lg, t in zip(logg, teff)])
    rb, rg = bprp + (k[:, 1] - k[:, 2]) * ebv, g + k[:, 0] * ebv
    lines = ["bprp;gabs;prob;ebv"] + [f"{x!r};{y!r};0.9;{e!r}" for x, y, e in zip(rb, rg, ebv)]
    path = tmp_path / "reddened.csv"
    path.write_text("\n".join(lines) + "\n")
    cli = readresults(runcli(exe, "-e", "--header", "--ebv", "ebv", "--rv", "3.6", str(path)), 2)
    ours = model.estimate(rb, rg, 0.9, ebv=ebv, r_v=3.6, extras=False)
    assert np.array_equal(cli[:, 0], ours.mass, equal_nan=True)
    assert np.array_equal(cli[:, 1], ours.teff, equal_nan=True)
    # Without --ebv the column is only text, the output as before.
    plain = runcli(exe, "-e", "--header", str(path))
    assert plain.splitlines()[0] == "bprp;gabs;prob;ebv;mass;Teff"
    same = readresults(plain, 2)
    assert np.array_equal(same[:, 0], model.estimate(rb, rg, 0.9, extras=False).mass,
                          equal_nan=True)
    # An empty E(B-V) field: no value.
    path.write_text("bprp;gabs;prob;ebv\n0.1;11.9;0.9;\n")
    assert runcli(exe, "-e", "--header", "--ebv", "ebv", str(path)).splitlines()[1] == \
        "0.1;11.9;0.9;;0.0;0.0"
