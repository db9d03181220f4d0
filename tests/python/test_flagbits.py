# The flag bits that qualify a value (a total age that cannot be right, a
# relation that stops, physics that does not fit the star), and inputs that
# cannot be right, refused alike by the package and the command line.
import logging
import pathlib

import numpy as np
import pytest

from conftest import SOURCE, albimass, runcli


def placed(cls, lighter, heavier, fraction, teff):
    """(BP-RP, G) a `fraction` of the way from the shipped curve `lighter` to
    `heavier` at `teff`: a star of about that mass and Teff."""
    points = []
    for name in (lighter, heavier):
        d = np.loadtxt(SOURCE / "data" / cls / f"{name}{cls}.dat", skiprows=1)
        order = np.argsort(d[:, 0])
        t, colour, g = d[order, 0], d[order, 6] - d[order, 7], d[order, 5]
        points.append((np.interp(teff, t, colour), np.interp(teff, t, g)))
    (x0, y0), (x1, y1) = points
    return x0 + fraction * (x1 - x0), y0 + fraction * (y1 - y0)


# star (curves, fraction, Teff), the class, the bits it must have and those
# it must not.
CASES = [
    # 0.560 Msun at 10 kK, just above the IFMR's 0.5554: 18.1 Gyr.
    (("DA", "055", "06", 0.2, 10000), {"atmosphere": "DA"}, 32, 16 | 256 | 512),
    (("DA", "055", "06", 0.18, 6000), {"atmosphere": "DA"}, 32, 16 | 256 | 512),
    # A DA of 0.40 Msun: a likely helium core, and no progenitor.
    (("DA", "04", "045", 0.0, 8000), {"atmosphere": "DA"}, 512 | 16, 32 | 256),
    # 1.28 Msun: above the relation's 1.2414.
    (("DA", "125", "13", 0.6, 10000), {"atmosphere": "DA"}, 256 | 16, 32 | 512),
    # A DB at 9000 K shows no helium lines, by force or by probability;
    # at 15000 K it does, and a DA at 9000 K has no such bit.
    (("DB", "07", "07", 0.0, 9000), {"atmosphere": "DB"}, 1024, 16 | 32 | 512),
    (("DB", "07", "07", 0.0, 9000), {"prob": 0.2}, 1024, 16 | 32 | 512),
    (("DB", "07", "07", 0.0, 15000), {"atmosphere": "DB"}, 0, 1024 | 32 | 16),
    (("DA", "07", "07", 0.0, 9000), {"atmosphere": "DA"}, 0, 0xFFFF),
]


@pytest.mark.parametrize("star, classes, bits, without", CASES)
def test_bits_that_qualify_a_value(model, star, classes, bits, without):
    x, y = placed(*star)
    r = model.estimate(x, y, **classes)
    assert np.isfinite(r.mass)
    assert r.flag & bits == bits and r.flag & without == 0, int(r.flag)
    assert (r.total_age > 13.8e9) == bool(r.flag & 32)
    if r.flag & 16:
        assert np.isnan(r.total_age)
    # The central draw of a sample without errors has the same bits.
    s = model.sample(x, y, 100.0, bp_rp_err=0.0, g_err=0.0, parallax_err=0.0, draws=3,
                     **classes)
    assert s.flag == r.flag


def test_the_known_case_near_the_lower_end_of_the_relation(model):
    # 0.560 Msun at 10 kK: a central total age of 18.1 Gyr, flagged; its
    # Monte Carlo interval counts the draws below the relation as older than
    # any age, so its median does not fall young, and names its limit.
    x, y = placed("DA", "055", "06", 0.2, 10000)
    r = model.estimate(x, y, atmosphere="DA")
    assert abs(r.total_age / 1e9 - 18.1) < 0.1 and r.flag == 32
    s = model.sample(x, y, 100.0, bp_rp_err=0.02, g_err=0.01, parallax_err=2.0, draws=1000,
                     atmosphere="DA")
    assert s.flag & (32 | 64 | 128) == 32 | 64 | 128
    assert abs(s.total_age / r.total_age - 1) < 0.05
    assert s.total_age_p84 > s.total_age > s.total_age_p16


def test_a_helium_core_composite_clears_the_helium_bit(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path))
    composite = albimass.Model(family="althaus2009_he+bedard2020@0.45")
    default = albimass.Model()
    x, y = placed("DA", "04", "045", 0.0, 8000)
    plain, helium = default.estimate(x, y, atmosphere="DA"), composite.estimate(x, y, atmosphere="DA")
    assert plain.flag & 512 and not helium.flag & 512
    # The helium-core cooling age is the longer one (1.1 Gyr against 0.72).
    assert helium.cooling_age > 1.4 * plain.cooling_age
    # Its DB curves are Bedard's carbon-oxygen ones: flagged still.
    assert composite.estimate(x, y, atmosphere="DB").flag & 512


def test_a_negative_ebv_gives_no_value_and_is_counted(model, exe, tmp_path, caplog):
    x, y = placed("DA", "06", "06", 0.0, 10000)
    ebv = [0.0, -0.5, np.nan, 0.01]
    with caplog.at_level(logging.WARNING, logger="albimass"):
        r = model.estimate([x] * 4, [y] * 4, atmosphere="DA", ebv=ebv)
    assert [bool(np.isnan(m)) for m in r.mass] == [False, True, True, False]
    assert list(r.flag & (2 | 2048)) == [0, 2 | 2048, 2, 0]
    assert "1 E(B-V) below 0 given no value" in caplog.text
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="albimass"):
        s = model.sample([x] * 4, [y] * 4, 100.0, atmosphere="DA", bp_rp_err=0.01, g_err=0.01,
                         parallax_err=0.1, ebv=ebv, ebv_err=0.02, draws=20)
    assert list(s.valued) == [1.0, 0.0, 0.0, 1.0] and s.flag[1] & 2048
    assert "1 E(B-V) below 0 given no value" in caplog.text
    # The command line (and the web tool, through the same run) alike.
    path = tmp_path / "stars.csv"
    path.write_text("bprp;gabs;prob;ebv\n" + "".join(
        f"{x};{y};0.9;{e if np.isfinite(e) else ''}\n" for e in ebv))
    log = tmp_path / "log.txt"
    out = runcli(exe, "-e", "--header", "--ebv", "ebv", "-l", str(log), str(path))
    masses = [float(row.split(";")[-2]) for row in out.splitlines()[1:]]
    assert [m == 0.0 for m in masses] == [False, True, True, False]
    assert masses[0] == pytest.approx(r.mass[0], abs=1e-12)
    text = log.read_text()
    assert "warning: 1 E(B-V) below 0 given no value, the first on input line 3" in text
    assert "results with a value: 2 of 4" in text
    assert "most results have no value" not in text


def test_most_results_without_a_value_are_warned_of(model, exe, samples, tmp_path, caplog):
    # Apparent G (15-20) given as absolute G: a handful of values, exit 0,
    # and a warning that names the likely reasons.
    bprp, gabs, prob = (v[:300] for v in samples)
    apparent = gabs + 5.0
    path = tmp_path / "apparent.csv"
    path.write_text("bprp;phot_g_mean_mag;prob\n" + "".join(
        f"{a};{b};{c}\n" for a, b, c in zip(bprp, apparent, prob)))
    log = tmp_path / "log.txt"
    runcli(exe, "-e", "--header", "--gabs", "phot_g_mean_mag", "-l", str(log), str(path))
    text = log.read_text()
    with caplog.at_level(logging.WARNING, logger="albimass"):
        r = model.estimate(bprp, apparent, prob)
    valued = int(np.count_nonzero(np.isfinite(r.mass)))
    assert valued < 30
    assert f"results with a value: {valued} of 300" in text
    for said in (text, caplog.text):
        assert "most" in said and "apparent magnitudes" in said and "DA probability" in said
        assert "another family" in said
    # Values for most: no warning.
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="albimass"):
        model.estimate(bprp, gabs, prob)
    assert "most stars have no value" not in caplog.text
    log.unlink()
    runcli(exe, "-e", "--header", "-l", str(log), str(SOURCE / "data" / "samples.csv"))
    assert "most results have no value" not in log.read_text()
