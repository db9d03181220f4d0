# Monte Carlo uncertainties: exact with zero errors, the same for a seed on
# any thread count, and intervals that hold the truth as often as promised.
import numpy as np
import pytest

from conftest import albimass


@pytest.fixture(scope="module")
def stars(samples):
    bprp, gabs, prob = (v[:300] for v in samples)
    parallax = np.linspace(2.0, 40.0, bprp.size)
    g = gabs - 5 * np.log10(parallax / 100)
    return bprp, g, parallax, prob


def test_zero_errors_give_the_point_estimate(model, stars):
    bprp, g, parallax, prob = stars
    point = model.estimate(bprp, albimass.absolute_g(g, parallax), prob)
    result = model.sample(bprp, g, parallax, prob, bp_rp_err=0.0, g_err=0.0,
                          parallax_err=0.0, draws=5)
    assert np.array_equal(result.flag, point.flag)
    for name in albimass.QUANTITIES + albimass.AGES:
        for suffix in ("", "_p16", "_p84"):
            assert np.array_equal(result[name + suffix], point[name], equal_nan=True), name
    assert np.array_equal(result.valued, np.where(np.isnan(point.mass), 0.0, 1.0))


def test_same_seed_same_numbers_on_any_thread_count(model, stars):
    bprp, g, parallax, prob = stars
    errors = dict(bp_rp_err=0.03, g_err=0.02, parallax_err=0.3 + 0 * parallax, draws=200)
    one = model.sample(bprp, g, parallax, prob, seed=7, threads=1, **errors)
    many = model.sample(bprp, g, parallax, prob, seed=7, threads=8, **errors)
    other = model.sample(bprp, g, parallax, prob, seed=8, threads=8, **errors)
    for name in one:
        assert np.array_equal(one[name], many[name], equal_nan=True), name
    assert not np.array_equal(one.mass, other.mass, equal_nan=True)
    # Numbered by an index, a star's draws do not depend on its position.
    index = np.arange(bprp.size) * 1000 + 17
    errors["parallax_err"] = 0.3
    keyed = model.sample(bprp, g, parallax, prob, seed=7, index=index, **errors)
    alone = model.sample(bprp[5], g[5], parallax[5], prob[5], seed=7, index=index[5], **errors)
    assert alone.mass == keyed.mass[5] and alone.teff_p84 == keyed.teff_p84[5]
    assert not np.array_equal(keyed.mass, one.mass, equal_nan=True)


def test_intervals_hold_the_true_mass_about_68_percent_of_the_time(model):
    # A synthetic DA population in the middle of the curves, observed with
    # known errors: the 16-84 % interval of each star should hold its true
    # mass for about 68 % of the stars.
    rng = np.random.default_rng(1)
    size = 2000
    bprp = rng.uniform(-0.2, 0.4, size)
    gabs = rng.uniform(11.0, 13.0, size)
    truth = model.estimate(bprp, gabs, atmosphere="DA", extras=False).mass
    keep = ~np.isnan(truth)
    bprp, gabs, truth = bprp[keep], gabs[keep], truth[keep]
    parallax = rng.uniform(10.0, 30.0, bprp.size)
    g = gabs - 5 * np.log10(parallax / 100)
    errors = (0.02, 0.01, 0.1 * np.ones(bprp.size))
    observed = (bprp + errors[0] * rng.standard_normal(bprp.size),
                g + errors[1] * rng.standard_normal(bprp.size),
                parallax + errors[2] * rng.standard_normal(bprp.size))
    result = model.sample(*observed, bp_rp_err=errors[0], g_err=errors[1],
                          parallax_err=errors[2], draws=400, seed=3, atmosphere="DA",
                          extras=False)
    inside = (result.mass_p16 <= truth) & (truth <= result.mass_p84)
    assert bprp.size > 1000
    assert 0.63 < inside.mean() < 0.73


def test_total_age_intervals_hold_the_truth_near_the_lower_end_of_the_ifmr(model):
    # Injected DA stars with true total ages: where some draws fall below
    # the IFMR's lightest final mass (true masses 0.55-0.60), counting them
    # as older than any age keeps the interval honest (a p84 among them a
    # lower limit, bit 128); leaving them out gave 63 %, biased young.
    rng = np.random.default_rng(1)
    size = 6000
    bprp = rng.uniform(-0.2, 0.4, size)
    gabs = rng.uniform(11.0, 13.0, size)
    truth = model.estimate(bprp, gabs, atmosphere="DA")
    keep = np.isfinite(truth.total_age)
    bprp, gabs = bprp[keep], gabs[keep]
    mass, age = truth.mass[keep], truth.total_age[keep]
    parallax = rng.uniform(10.0, 30.0, bprp.size)
    g = gabs - 5 * np.log10(parallax / 100)
    errors = (0.02, 0.01, 0.1 * np.ones(bprp.size))
    observed = (bprp + errors[0] * rng.standard_normal(bprp.size),
                g + errors[1] * rng.standard_normal(bprp.size),
                parallax + errors[2] * rng.standard_normal(bprp.size))
    r = model.sample(*observed, bp_rp_err=errors[0], g_err=errors[1], parallax_err=errors[2],
                     draws=400, seed=3, atmosphere="DA")
    high = np.where(r.flag & 128, np.inf, r.total_age_p84)
    inside = (r.total_age_p16 <= age) & (age <= high)
    aged = np.isfinite(r.total_age)
    near = (mass >= 0.55) & (mass < 0.60) & aged
    assert near.sum() > 200 and np.any(r.flag[near] & 128)
    assert 0.66 < inside[near].mean() < 0.80
    assert 0.64 < inside[aged].mean() < 0.72 and aged.sum() > 2500


@pytest.mark.parametrize("options, word", [
    (dict(bp_rp_err=-0.1, g_err=0.0, parallax_err=0.0), "bp_rp_err"),
    (dict(bp_rp_err=0.1, g_err="x", parallax_err=0.0), "g_err"),
    (dict(bp_rp_err=0.1, g_err=0.1, parallax_err=[0.1, 0.2]), "parallax_err"),
    (dict(bp_rp_err=0.1, g_err=0.1, parallax_err=0.1, draws=0), "draws"),
    (dict(bp_rp_err=0.1, g_err=0.1, parallax_err=0.1, seed=-1), "seed"),
])
def test_sample_errors_name_their_argument(model, options, word):
    with pytest.raises(ValueError, match=word):
        model.sample([0.1, 0.2, 0.3], 15.0, 10.0, 0.9, **options)


def test_nan_inputs_and_impossible_parallaxes(model):
    result = model.sample([0.1, 0.1, np.nan, 0.1], 14.0, [50.0, -1.0, 50.0, 50.0],
                          [0.9, 0.9, 0.9, 0.9], bp_rp_err=[0.0, 0.0, 0.0, np.nan],
                          g_err=0.0, parallax_err=0.0, draws=10)
    assert not np.isnan(result.mass[0])
    assert np.isnan(result.mass[1:]).all()
    assert result.valued.tolist() == [1.0, 0.0, 0.0, 0.0]


@pytest.mark.parametrize("draws", [2**31, 2**63, 10**30])
@pytest.mark.parametrize("extras", [False, True])
def test_too_many_draws_are_refused_naming_the_bound(model, draws, extras):
    # More than can be counted: refused before any memory is taken, never an
    # abort of the interpreter. (Fewer are drawn in bounded memory whatever
    # their count: see extras_test for the selection of many draws.)
    with pytest.raises(ValueError, match=r"draws must be at most 2147483647"):
        model.sample([0.1, 0.2], 15.0, 10.0, 0.9, bp_rp_err=0.1, g_err=0.1,
                     parallax_err=0.1, draws=draws, extras=extras)


def test_draws_in_blocks_give_numpys_percentiles(model, stars):
    # Draws beyond one block of points: the percentiles of the draws
    # themselves, as numpy computes them, and any thread count alike.
    bprp, g, parallax, prob = (v[:4] for v in stars)
    options = dict(bp_rp_err=0.05, g_err=0.05, parallax_err=0.5, draws=10007, seed=3,
                   extras=False)
    one = model.sample(bprp, g, parallax, prob, threads=1, return_draws=True, **options)
    many = model.sample(bprp, g, parallax, prob, threads=4, **options)
    for name in ("mass", "teff"):
        drawn = one.draws[name]
        assert drawn.shape == (4, 10007)
        for star in range(4):
            values = drawn[star][~np.isnan(drawn[star])]
            if values.size == 0:
                continue
            p50, p16, p84 = np.percentile(values, [50, 16, 84])
            assert one[name][star] == p50 and one[name + "_p16"][star] == p16
            assert one[name + "_p84"][star] == p84
        assert np.array_equal(one[name], many[name], equal_nan=True)
