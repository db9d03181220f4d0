# Tables as astropy users expect them: units, Quantities, masks, meta, Gaia
# DR3 columns, the two classes side by side, and 0.0 as a value.
import numpy as np
import pytest

from conftest import albimass

u = pytest.importorskip("astropy.units")
table_module = pytest.importorskip("astropy.table")
pd = pytest.importorskip("pandas")

STARS = {"source_id": np.array([101, 102, 103], dtype=np.int64),
         "bp_rp": np.array([0.3167, 0.0958, 0.2]),
         "phot_g_mean_mag": np.array([15.77, 13.1, 16.0]),
         "parallax": np.array([25.0, 63.1, 20.0]),
         "parallax_error": np.array([0.3, 0.1, 0.2]),
         "phot_g_mean_flux_over_error": np.array([800.0, 1500.0, 600.0]),
         "phot_bp_mean_flux_over_error": np.array([90.0, 200.0, 70.0]),
         "phot_rp_mean_flux_over_error": np.array([60.0, 150.0, 50.0]),
         "pwd_da": np.array([0.9, 0.9, 0.2])}


def test_result_columns_carry_units_descriptions_ucds_and_meta(model):
    table = table_module.QTable(STARS)
    out = model.estimate_table(table, prob="pwd_da", age_unit="Gyr")
    assert out["mass"].unit == u.solMass and out["teff"].unit == u.K
    assert out["radius"].unit == u.solRad and out["total_age"].unit == u.Gyr
    assert out["logg"].unit == u.dimensionless_unscaled
    plain = model.estimate_table(table_module.Table(STARS), prob="pwd_da")
    assert plain["total_age"].unit == u.yr
    assert plain["mass"].meta["ucd"] == "phys.mass" and "mass" in plain["mass"].description
    assert np.allclose(out["total_age"].to_value(u.yr), plain["total_age"])
    for key in ("family", "passband", "grid", "ifmr", "lifetime", "version", "refs"):
        assert key in out.meta, key
    assert "cummings2018_mist" in out.meta["ifmr"]
    frame = model.estimate_table(pd.DataFrame(STARS), prob="pwd_da")
    assert frame.attrs["units"]["mass"] == "solMass" and "ifmr" in frame.attrs["albimass"]


@pytest.mark.parametrize("parallax, same", [
    (np.array([25.0, 63.1, 20.0]) * u.mas, True),
    (np.array([0.025, 0.0631, 0.020]) * u.arcsec, True),
    (np.array([25.0, 63.1, 20.0]) * u.K, False),
])
def test_quantity_inputs_are_converted_or_refused(model, parallax, same):
    base = model.sample(STARS["bp_rp"], STARS["phot_g_mean_mag"], STARS["parallax"], 0.9,
                        bp_rp_err=0.0, g_err=0.0, parallax_err=0.0, draws=2)
    if not same:
        with pytest.raises(ValueError, match="parallax must be in units of mas"):
            model.sample(STARS["bp_rp"], STARS["phot_g_mean_mag"], parallax, 0.9,
                         bp_rp_err=0.0, g_err=0.0, parallax_err=0.0, draws=2)
        return
    got = model.sample(STARS["bp_rp"] * u.mag, STARS["phot_g_mean_mag"] * u.mag, parallax, 0.9,
                       bp_rp_err=0.0, g_err=0.0, parallax_err=0.0 * u.mas, draws=2)
    assert np.allclose(got.mass, base.mass, rtol=1e-12)


def test_masked_inputs_give_masked_outputs(model):
    table = table_module.Table(STARS, masked=True)
    table["phot_g_mean_mag"].mask[1] = True
    out = model.estimate_table(table, prob="pwd_da")
    for name in ("mass", "total_age", "flag"):
        assert list(out[name].mask) == [False, True, False], name
    direct = model.estimate(np.ma.MaskedArray([0.1, 0.2], mask=[True, False]), 12.0, 0.9)
    assert isinstance(direct.mass, np.ma.MaskedArray) and direct.mass.mask.tolist() == [True, False]


def test_gaia_dr3_columns_give_the_errors(model):
    table = table_module.Table(STARS)
    out = model.sample_table(table, prob="pwd_da", index="source_id", draws=100)
    sigma_bp = 1.0857 / STARS["phot_bp_mean_flux_over_error"]
    sigma_rp = 1.0857 / STARS["phot_rp_mean_flux_over_error"]
    explicit = dict(STARS, bp_rp_error=np.hypot(sigma_bp, sigma_rp),
                    phot_g_mean_mag_error=1.0857 / STARS["phot_g_mean_flux_over_error"])
    ref = model.sample_table(table_module.Table(explicit), prob="pwd_da", index="source_id",
                             draws=100)
    assert np.allclose(out["mass_p84"], ref["mass_p84"], rtol=1e-4)
    assert np.allclose(out["mass_p16"], ref["mass_p16"], rtol=1e-4)
    # without bp_rp, the colour comes from the two magnitudes
    bands = dict(STARS)
    del bands["bp_rp"]
    bands["phot_bp_mean_mag"] = STARS["phot_g_mean_mag"] + 0.1
    bands["phot_rp_mean_mag"] = bands["phot_bp_mean_mag"] - STARS["bp_rp"]
    colour = model.estimate_table(pd.DataFrame(bands), prob="pwd_da")
    assert np.allclose(colour["mass"], model.estimate_table(pd.DataFrame(STARS),
                                                            prob="pwd_da")["mass"])
    with pytest.raises(ValueError, match="g_err.*flux signal-to-noise"):
        model.sample_table(pd.DataFrame({k: STARS[k] for k in ("bp_rp", "phot_g_mean_mag",
                                                               "parallax", "parallax_error",
                                                               "phot_bp_mean_flux_over_error",
                                                               "phot_rp_mean_flux_over_error")}))


def test_both_classes_side_by_side(model, samples):
    bprp, gabs, _ = (v[:500] for v in samples)
    both = model.estimate(bprp, gabs)
    da = model.estimate(bprp, gabs, atmosphere="DA")
    db = model.estimate(bprp, gabs, atmosphere="DB")
    for name in albimass.QUANTITIES + albimass.AGES:
        assert np.array_equal(both[name + "_da"], da[name], equal_nan=True), name
        assert np.array_equal(both[name + "_db"], db[name], equal_nan=True), name
        mean = np.where(np.isnan(da[name]), db[name],
                        np.where(np.isnan(db[name]), da[name], (da[name] + db[name]) / 2))
        assert np.array_equal(both[name], mean, equal_nan=True), name


def test_zero_colour_is_a_value(model):
    # 0.0 is about 11,700 K for a DA: its neighbours have values, so must it.
    r = model.estimate([-0.001, 0.0, 0.001], 11.6, atmosphere="DA")
    assert np.isfinite(r.mass).all()
    assert abs(r.mass[1] - r.mass[0]) < 0.002 and abs(r.mass[1] - r.mass[2]) < 0.002
    assert np.isfinite(model.estimate(0.3, 0.0 + 12.0, 0.9).mass)


def test_return_draws_refuses_what_does_not_fit():
    with pytest.raises(MemoryError, match=r"return_draws needs .* GiB \(10000000000 stars"):
        albimass._model._check_draws_memory(10**10, 1000, 9)
