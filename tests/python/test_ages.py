# Total ages: the IFMR inverted, progenitor lifetimes, flags, and the anchor
# of wdwarfdate's published results.
import pathlib
import subprocess

import numpy as np
import pytest

from conftest import SOURCE, albimass

FIXTURES = SOURCE / "tests" / "fixtures"
ANCHORS = FIXTURES / "anchors" / "wdwarfdate_fast_cummings2018_mist.csv"


@pytest.mark.parametrize("ifmr, final, initial", [
    ("cummings2018_mist", 0.6, (0.6 - 0.489) / 0.080),
    ("cummings2018_mist", 0.80, (0.80 - 0.184) / 0.187),
    # the published pieces meet at 3.60 with a step of 0.001: the lower piece
    ("cummings2018_mist", 0.8565, (0.8565 - 0.184) / 0.187),
    ("cummings2018_mist", 1.2, (1.2 - 0.471) / 0.107),
    ("cummings2018_mist", 0.55, np.nan),   # lighter than the relation makes
    ("cummings2018_mist", 1.25, np.nan),   # past its upper end
    ("cummings2018_parsec", 0.6, (0.6 - 0.476) / 0.0873),
    ("marigo2020", 0.55, (0.55 - 0.447) / 0.103),
    ("marigo2020", 0.70, np.nan),          # the kink: three progenitors
    ("marigo2020", 0.7365, np.nan),        # two progenitors far apart
    ("williams2009", 0.8, (0.8 - 0.339) / 0.129),
    ("elbadry2018", 0.74, 2.75 + (0.74 - 0.67) / (0.81 - 0.67) * (3.54 - 2.75)),
    ("salaris2009", 0.55, np.nan),         # below its 1.7 M_sun start
])
def test_ifmr_inverse_known_answers(model, ifmr, final, initial):
    got = model.progenitor(final, ifmr=ifmr).initial_mass
    if np.isnan(initial):
        assert np.isnan(got)
    else:
        assert got == pytest.approx(initial, rel=1e-12)


@pytest.mark.parametrize("lifetimes, feh, mass, years", [
    ("mist", 0.0, 1.0, 1.147e10),          # MISTv1p2Fe000 at 1.0 and 2.0
    ("mist", 0.0, 2.0, 1.343e9),
    ("mist", -0.125, 1.0, np.sqrt(9.36e9 * 1.147e10)),  # halfway in [Fe/H], linear in log t
    ("mist_rotating", 0.0, 2.0, 1.354e9),
    ("parsec", np.log10(0.014 / 0.0152), 1.0, 1.12e10),  # PARSECz0014
    ("geneva", 0.0, 2.0, 1.123e9),         # geneva2011z014
])
def test_lifetimes_known_answers(model, lifetimes, feh, mass, years):
    from albimass import _albimass
    table = model._lifetimes(lifetimes)
    got = 10 ** _albimass.log_lifetime(table, np.array([feh]), np.array([mass]))[0]
    assert got == pytest.approx(years, rel=2e-3)


def test_lifetime_glitch_is_left_out(model):
    from albimass import _albimass
    # MISTv1p2Fe000 lists 1.84e8 yr at 0.36 M_sun between about 1.5e11 yr.
    got = 10 ** _albimass.log_lifetime(model._lifetimes("mist"), np.array([0.0]),
                                       np.array([0.36]))[0]
    assert got > 1e11


def test_undefined_progenitor_is_nan_with_flag_never_clamped(model):
    bprp = np.array([0.0958, 0.0958, 0.0958])
    # a light DA (no progenitor under Cummings 2018), a 0.62 M_sun one, and no class
    gabs = np.array([11.0, 12.098, 12.098])
    r = model.estimate(bprp, gabs, [0.9, 0.9, np.nan])
    assert r.mass[0] < 0.5554 and np.isnan(r.initial_mass[0]) and np.isnan(r.total_age[0])
    # The light one is also likely of a helium core (512).
    assert r.flag[0] == 16 | 512 and r.flag[1] == 0 and r.flag[2] == 1
    assert r.total_age[1] == r.cooling_age[1] + r.ms_age[1]
    far = model.estimate(5.0, 12.0, 0.9)
    assert far.flag == 2 and np.isnan(far.mass)
    with pytest.raises(ValueError, match="feh=0.9.*outside"):
        model.estimate(0.1, 12.0, 0.9, feh=0.9)
    with pytest.raises(ValueError, match="ifmr must be one of"):
        model.estimate(0.1, 12.0, 0.9, ifmr="nosuch")


def test_feh_per_star_matches_one_feh_at_a_time(model):
    bprp, gabs = np.full(3, 0.0958), np.full(3, 12.098)
    fehs = np.array([-1.0, 0.0, 0.3])
    per = model.estimate(bprp, gabs, atmosphere="DA", feh=fehs)
    for i, feh in enumerate(fehs):
        one = model.estimate(bprp[i], gabs[i], atmosphere="DA", feh=feh)
        assert per.ms_age[i] == pytest.approx(one.ms_age, rel=1e-12)
    assert per.ms_age[0] < per.ms_age[1] < per.ms_age[2]  # metal-rich stars live longer


def test_sample_draws_ifmr_scatter_and_feh(model):
    args = (0.0958, 13.098, 63.0957, 0.923)
    errors = dict(bp_rp_err=0.01, g_err=0.005, parallax_err=0.1, draws=400)
    plain = model.sample(*args, **errors, feh=-0.5)
    scattered = model.sample(*args, **errors, feh=-0.5, ifmr_scatter=True)
    metals = model.sample(*args, **errors, feh=-0.5, feh_err=0.3)
    width = lambda r: r.initial_mass_p84 - r.initial_mass_p16
    assert width(scattered) > 3 * width(plain)
    assert metals.ms_age_p84 - metals.ms_age_p16 > plain.ms_age_p84 - plain.ms_age_p16
    assert np.array_equal(plain.mass, metals.mass)  # the photometric draws are the same
    with pytest.raises(ValueError, match="no published scatter"):
        model.sample(*args, **errors, ifmr="williams2009", ifmr_scatter=True)


def _anchor_rows():
    return np.genfromtxt(ANCHORS, delimiter=",", names=True)


def _totals(rows):
    return 10 ** rows["log_cooling_age_yr"] + 10 ** rows["log_ms_age_yr"]


def test_anchor_at_the_same_final_mass(model):
    rows = _anchor_rows()
    p = model.progenitor(rows["final_mass"])
    initial = p.initial_mass / rows["initial_mass"] - 1
    total = (10 ** rows["log_cooling_age_yr"] + p.ms_age) / _totals(rows) - 1
    assert np.median(np.abs(initial)) < 0.02
    assert np.median(np.abs(total)) < 0.03
    assert np.isfinite(initial).all()


def _curve_position(curves, teff, logg):
    """(BP-RP, G) at (teff, logg) on a set of curves: along each curve in
    log Teff, then across the curves in log g."""
    rows = []
    for v in curves:
        if v[0, 0] <= teff <= v[-1, 0]:
            rows.append([np.interp(np.log(teff), np.log(v[:, 0]), v[:, k]) for k in (1, 5, 6, 7)])
    rows = np.array(rows)
    rows = rows[np.argsort(rows[:, 0])]
    g, bp, rp = (np.interp(logg, rows[:, 0], rows[:, k]) for k in (1, 2, 3))
    return bp - rp, g


def _curves(folder):
    out = []
    for path in sorted(folder.glob("*.dat")):
        v = np.loadtxt(path, skiprows=1)
        out.append(v[np.argsort(v[:, 0])])
    return out


def test_anchor_through_the_diagram_with_the_same_cooling_sequences(tmp_path, exe):
    """wdwarfdate's fast method uses the Bedard et al. 2020 DA sequences: with
    the Montreal tables of those imported, each anchor goes through the
    diagram (Teff, log g -> BP-RP, G -> albimass) and back."""
    rows = _anchor_rows()
    tables = sorted((FIXTURES / "montreal_2021" / "original").glob("Table_Mass_*"))
    assert len(tables) == 12
    tool = pathlib.Path(exe).with_name("albimass-models")
    (tmp_path / "data").mkdir()
    subprocess.run([str(tool), "import", "--out", str(tmp_path / "data"), *map(str, tables)],
                   check=True, capture_output=True, timeout=120)
    model = albimass.Model(tmp_path)
    curves = _curves(tmp_path / "data" / "DA")
    position = np.array([_curve_position(curves, t, g) for t, g in zip(rows["teff"], rows["logg"])])
    r = model.estimate(position[:, 0], position[:, 1], atmosphere="DA")
    initial = r.initial_mass / rows["initial_mass"] - 1
    total = r.total_age / _totals(rows) - 1
    assert np.median(np.abs(initial)) < 0.02
    assert np.median(np.abs(total)) < 0.03


# A star: colour, absolute G, DA probability (0.622 Msun, a progenitor at [Fe/H] 0).
STAR = (0.0958, 12.098, 0.923)


@pytest.mark.parametrize("call", ["estimate", "sample", "sample with feh_err", "progenitor"])
@pytest.mark.parametrize("feh", [np.nan, np.float64(np.nan), [np.nan]])
def test_an_unknown_metallicity_gives_no_progenitor_and_flag_16(model, call, feh):
    if call == "progenitor":
        r = model.progenitor(0.622, feh=feh)
        assert np.all(np.isnan(r.initial_mass)) and np.all(np.isnan(r.ms_age))
        return
    if call == "estimate":
        r = model.estimate(STAR[0], STAR[1], STAR[2], feh=feh)
        known = model.estimate(STAR[0], STAR[1], STAR[2])
    else:
        errors = dict(bp_rp_err=0.01, g_err=0.01, parallax_err=0.5, draws=50,
                      feh_err=0.1 if call == "sample with feh_err" else 0.0)
        r = model.sample(STAR[0], STAR[1] + 5.0, 10.0, STAR[2], feh=feh, **errors)
        known = model.sample(STAR[0], STAR[1] + 5.0, 10.0, STAR[2], **errors)
    # (a few of the known star's draws fall below the relation: bit 64)
    assert np.all(r.flag == 16) and np.all((known.flag & ~64) == 0)
    assert np.all(np.isnan(r.total_age)) and np.all(r.mass == known.mass)
