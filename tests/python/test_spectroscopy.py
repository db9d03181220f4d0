# Stars of spectroscopic Teff and log g: known answers on the tracks, the
# anchor of wdwarfdate's published total ages, the diagram's lookup of the
# same place, the Monte Carlo and the flags.
import numpy as np
import pytest

from conftest import SOURCE, albimass

ANCHORS = SOURCE / "tests" / "fixtures" / "anchors" / "wdwarfdate_fast_cummings2018_mist.csv"
FIELDS = ("teff", "logg", "radius", "mbol", "cooling_age", "abs_g", "abs_bp", "abs_rp")


def _track(model, name):
    return np.loadtxt(model.installation / "data" / "DA" / name, skiprows=1)


@pytest.mark.parametrize("name, mass, row", [("06DA.dat", 0.6, 200), ("09DA.dat", 0.9, 120),
                                             ("04DA.dat", 0.4, 250)])
def test_a_point_of_a_track_gives_its_own_values(model, name, mass, row):
    point = _track(model, name)[row]
    r = model.from_spectroscopy(point[0], point[1])
    assert r.mass == pytest.approx(mass, abs=1e-6)
    for field, value in zip(FIELDS, point):
        assert r[field] == pytest.approx(value, rel=1e-6), field


def test_between_two_tracks_the_values_are_linear_in_log_g(model):
    teff = 9000.0
    low, high = (_track(model, n) for n in ("06DA.dat", "065DA.dat"))
    at = [np.array([np.interp(-teff, -t[:, 0], t[:, k]) for k in range(8)]) for t in (low, high)]
    r = model.from_spectroscopy(teff, 0.25 * at[0][1] + 0.75 * at[1][1])
    assert r.mass == pytest.approx(0.6375, abs=1e-9)
    for field, k in (("radius", 2), ("mbol", 3), ("cooling_age", 4), ("abs_g", 5)):
        assert r[field] == pytest.approx(0.25 * at[0][k] + 0.75 * at[1][k], rel=1e-3), field


def test_the_total_ages_of_wdwarfdates_test_stars(model):
    rows = np.genfromtxt(ANCHORS, delimiter=",", names=True)
    r = model.from_spectroscopy(rows["teff"], rows["logg"])
    total = r.total_age / (10 ** rows["log_cooling_age_yr"] + 10 ** rows["log_ms_age_yr"]) - 1
    assert np.isfinite(total).all()
    assert np.median(np.abs(total)) < 0.03
    assert np.median(np.abs(r.mass - rows["final_mass"])) < 0.002
    assert np.median(np.abs(r.initial_mass / rows["initial_mass"] - 1)) < 0.02
    assert (r.flag == 0).all()


@pytest.mark.parametrize("atmosphere", ["DA", "DB"])
def test_the_diagram_finds_the_same_star(model, atmosphere):
    teff = np.array([6000.0, 9000.0, 14000.0, 20000.0])
    logg = np.array([7.9, 8.0, 8.3, 8.6])
    s = model.from_spectroscopy(teff, logg, atmosphere=atmosphere, ages=False)
    e = model.estimate(s.abs_bp - s.abs_rp, s.abs_g, atmosphere=atmosphere, ages=False)
    assert e.mass == pytest.approx(s.mass, abs=0.01)
    assert e.teff == pytest.approx(teff, rel=0.02)
    assert e.cooling_age == pytest.approx(s.cooling_age, rel=0.05)


def test_the_monte_carlo(model):
    teff, logg = [8000.0, 15000.0, 25000.0], [8.0, 8.3, 8.6]
    point = model.from_spectroscopy(teff, logg)
    exact = model.from_spectroscopy(teff, logg, 0.0, 0.0, draws=20)
    for q in ("mass", "cooling_age", "total_age", "abs_g"):
        assert np.array_equal(exact[q], point[q]) and np.array_equal(exact[q + "_p84"], point[q])
    r = model.from_spectroscopy(teff, logg, [150.0, 300.0, 500.0], 0.04, draws=2000, seed=3)
    assert (r.mass_p16 < point.mass).all() and (point.mass < r.mass_p84).all()
    # log g errors of 0.04 dex: masses about 0.025 Msun apart at p16 and p84
    assert np.all((r.mass_p84 - r.mass_p16 > 0.03) & (r.mass_p84 - r.mass_p16 < 0.08))
    assert (r.valued == 1).all()
    again = model.from_spectroscopy(teff, logg, [150.0, 300.0, 500.0], 0.04, draws=2000, seed=3,
                                    threads=1)
    assert all(np.array_equal(r[k], again[k]) for k in r)
    other = model.from_spectroscopy(teff, logg, [150.0, 300.0, 500.0], 0.04, draws=2000, seed=4)
    assert not np.array_equal(r.mass, other.mass)


@pytest.mark.parametrize("teff, logg, atmosphere, bits", [
    (10000.0, 8.0, "DA", 0),
    (200000.0, 8.0, "DA", 2),         # hotter than every track
    (10000.0, 9.8, "DA", 2),          # heavier than the heaviest track
    (np.nan, 8.0, "DA", 2),
    (10000.0, 7.45, "DA", 512 | 16),  # a helium core, with no progenitor in time
    (6000.0, 7.95, "DA", 32),         # beyond the age of the Universe
    (10000.0, 9.2, "DA", 16 | 256),   # above the IFMR
    (9000.0, 8.0, "DB", 1024),        # a helium atmosphere too cool for lines
])
def test_the_flags(model, teff, logg, atmosphere, bits):
    r = model.from_spectroscopy(teff, logg, atmosphere=atmosphere)
    assert r.flag == bits
    assert np.isnan(r.mass) == bool(bits & 2)
    assert np.isnan(r.total_age) == bool(bits & (2 | 16))


def test_the_table_form(model):
    pd = pytest.importorskip("pandas")
    stars = pd.DataFrame({"t": [10000.0, 12000.0], "g": [8.0, 8.4], "te": [200.0, 200.0]})
    out = model.from_spectroscopy_table(stars, teff="t", logg="g", teff_err="te", draws=200,
                                        age_unit="Gyr", prefix="sp_")
    assert {"sp_mass", "sp_mass_p16", "sp_total_age", "sp_abs_g_p84", "sp_flag"} <= set(out.columns)
    direct = model.from_spectroscopy([10000.0, 12000.0], [8.0, 8.4], 200.0, draws=200)
    assert np.allclose(out["sp_total_age"], direct.total_age / 1e9)


def test_wrong_inputs_are_refused(model):
    with pytest.raises(ValueError, match="atmosphere"):
        model.from_spectroscopy(10000.0, 8.0, atmosphere="DC")
    with pytest.raises(ValueError, match="teff_err"):
        model.from_spectroscopy(10000.0, 8.0, teff_err=-1.0)
