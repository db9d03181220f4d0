# Results written by astropy's own writers, FITS, VOTable and ECSV, without a
# warning, and read back with their values, units, descriptions, UCDs and
# the record of what they were computed with.
import warnings

import numpy as np
import pytest

from conftest import albimass

table_module = pytest.importorskip("astropy.table")
u = pytest.importorskip("astropy.units")
pytest.importorskip("astropy.io.votable")

STARS = {"bp_rp": [0.3167, 0.0958, 0.2, 1.9], "phot_g_mean_mag": [15.77, 13.1, 16.0, 14.0],
         "parallax": [25.0, 63.1, 20.0, 30.0], "bp_rp_error": [0.02, 0.01, 0.02, 0.02],
         "phot_g_mean_mag_error": [0.003] * 4, "parallax_error": [0.3, 0.1, 0.3, 0.3],
         "pwd_da": [0.9, 0.9, 0.2, 0.9], "ebv": [0.01, 0.02, 0.0, 0.01]}


def stars(kind):
    table = kind(STARS)
    for name in ("bp_rp", "phot_g_mean_mag", "bp_rp_error", "phot_g_mean_mag_error", "ebv"):
        table[name].unit = u.mag
    table["parallax"].unit = table["parallax_error"].unit = u.mas
    table["absolute_g"] = albimass.absolute_g(table["phot_g_mean_mag"], table["parallax"])
    return table


def dereddened(model, cache):
    return model.estimate(STARS["bp_rp"], [12.7641, 12.098, 12.6, 12.0], STARS["pwd_da"],
                          ebv=STARS["ebv"], r_v=2.9).to_table(age_unit="Gyr")


def sampled(model, cache):  # the whole meta: draws, a seed beyond 2**63, the IFMR scatter
    return model.sample_table(stars(table_module.Table), prob="pwd_da", ebv="ebv", draws=50,
                              seed=2**64 - 1, ifmr_scatter=True)


def unknown_metals(model, cache):
    return model.estimate_table(stars(table_module.QTable), abs_g="absolute_g", prob="pwd_da",
                                feh=np.nan, prefix="wd_")


def family(model, cache):  # references longer than a header card
    return albimass.Model(family="lpcode2022").estimate_table(
        stars(table_module.QTable), abs_g="absolute_g", prob="pwd_da")


@pytest.fixture
def cache(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))


def same_text(a, b):
    return " ".join((a or "").split()) == " ".join((b or "").split())


def dimensioned(column):
    """The unit of a column; None for none and for a plain number (FITS writes
    no unit for either)."""
    unit = getattr(column, "unit", None)
    return None if unit is None or unit == u.dimensionless_unscaled else unit


def plain(column):
    values = getattr(column, "value", column)
    return np.ma.filled(np.ma.asarray(values).astype(float), np.nan)


@pytest.mark.parametrize("fmt, suffix", [("fits", ".fits"), ("votable", ".xml"),
                                         ("ascii.ecsv", ".ecsv")])
@pytest.mark.parametrize("make", [dereddened, sampled, unknown_metals, family])
def test_a_result_is_written_and_read_back_whole(model, cache, tmp_path, fmt, suffix, make):
    table = make(model, cache)
    kind = type(table)
    path = tmp_path / ("out" + suffix)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        table.write(path, format=fmt)
        back = kind.read(path, format=fmt)
    assert back.colnames == table.colnames
    for name in table.colnames:
        ours, theirs = table[name], back[name]
        assert np.array_equal(plain(ours), plain(theirs), equal_nan=True), name
        assert isinstance(theirs, u.Quantity) == isinstance(ours, u.Quantity), name
        unit = getattr(ours, "unit", None)
        if fmt == "votable" and unit == u.dimensionless_unscaled:
            # astropy's VOTable writer names no unit "---", a name its reader
            # does not take for one
            assert str(theirs.unit) == "---", name
        else:
            assert dimensioned(theirs) == dimensioned(ours), name
        assert same_text(theirs.info.description, ours.info.description), name
        assert (theirs.info.meta or {}).get("ucd") == (ours.info.meta or {}).get("ucd"), name
    if fmt == "ascii.ecsv":
        assert dict(back.meta) == dict(table.meta)
    elif fmt == "fits":  # keywords in capitals, a list of one as its entry
        for key, value in table.meta.items():
            read = back.meta[key.upper()]
            assert read == value or [read] == value, key
    # astropy's VOTable writer keeps no meta of a table


def test_the_flag_and_the_record_of_a_result_fit_every_writer(model):
    out = model.estimate_table(stars(table_module.QTable), abs_g="absolute_g", prob="pwd_da")
    assert out["flag"].dtype == np.int32 and out["flag"].tolist()[-1] == 2
    assert isinstance(out["logg"], u.Quantity) and out["logg"].unit == u.dimensionless_unscaled
    assert out["absolute_g"].unit == u.mag
    for key, value in out.meta.items():
        assert len(key) <= 8, key
        for text in value if isinstance(value, list) else [value]:
            assert not isinstance(text, str) or text.isascii(), (key, text)
    assert any(r.startswith("Bedard") for r in out.meta["refs"])
