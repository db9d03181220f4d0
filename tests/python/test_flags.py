# The edge (4) and ambiguous (8) bits of the flag column: the same bits for
# a star whether it is looked up plainly, dereddened, or sampled.
import numpy as np
import pytest

from conftest import albimass
from albimass import _albimass

# DA stars of the default installation (Bedard 2020 thick H, grid 200):
# on the blue hook of a cool 0.3 Msun curve (2500 K, log g 7.16), where the
# warm massive curves give it a second answer; 0.07 mag below the lightest
# curve at 10000 K (within a cell of its end, and so light that its core is
# likely helium: bit 512); mid-diagram (0.65 Msun, 8900 K).
STARS = np.array([[1.23, 16.485], [0.089, 10.653], [0.25, 12.7]])
BITS = [8, 4 | 512, 0]
CLASSES = [{"atmosphere": "DA"}, {"prob": 0.9}, {}]


def redden(model, ebv):
    """The stars reddened by `ebv` through the coefficients at their own
    Teff and log g, so that dereddening brings them back."""
    x, y = STARS.T
    truth = model.estimate(x, y, atmosphere="DA", ages=False)
    dust = model._extinction(3.1)
    k = np.array([_albimass.coefficients(dust, lg, t) for lg, t in zip(truth.logg, truth.teff)])
    return x + (k[:, 1] - k[:, 2]) * ebv, y + k[:, 0] * ebv


@pytest.fixture(scope="module")
def reddened(model):
    return redden(model, 0.02)


@pytest.mark.parametrize("ebv", [0.02, 0.2])
@pytest.mark.parametrize("classes", CLASSES, ids=["DA", "prob", "both"])
def test_marks_agree_in_every_path(model, classes, ebv):
    x, y = STARS.T
    plain = model.estimate(x, y, ages=False, **classes)
    assert list(plain.flag) == BITS
    zero = model.estimate(x, y, ebv=0.0, ages=False, **classes)
    assert list(zero.flag) == BITS
    rx, ry = redden(model, ebv)
    back = model.estimate(rx, ry, ebv=ebv, ages=False, **classes)
    assert list(back.flag) == BITS
    # Looked up where it is seen, the reddened edge star (and at 0.2 the
    # hook star too) falls off the curves: the bits of a dereddened star
    # come from its dereddened place.
    seen = model.estimate(rx, ry, ages=False, **classes)
    assert seen.flag[1] == 2
    # Sampling with noise: the bits of the central place (parallax 100 mas
    # makes G the absolute magnitude), observed or dereddened.
    errors = {"bp_rp_err": 0.01, "g_err": 0.01, "parallax_err": 0.0, "draws": 100,
              "ages": False}
    prob = classes.get("prob")
    rest = {k: v for k, v in classes.items() if k != "prob"}
    sampled = model.sample(x, y, 100.0, prob, **errors, **rest)
    assert list(sampled.flag) == BITS
    sampled = model.sample(rx, ry, 100.0, prob, ebv=ebv, **errors, **rest)
    assert list(sampled.flag) == BITS


def test_marks_leave_the_values_alone_and_need_a_value(model, reddened):
    rx, ry = reddened
    for ebv in (None, 0.02):
        with_ages = model.estimate(rx, ry, 0.9, ebv=ebv)
        flags = with_ages.flag
        # Only stars with a mass carry marks: a star off the curves has 2 alone.
        off = model.estimate([3.0, *rx], [9.0, *ry], 0.9, ebv=ebv)
        assert off.flag[0] == 2
        assert np.array_equal(off.flag[1:], flags)
        for name in albimass.QUANTITIES + albimass.AGES:
            assert np.array_equal(off[name][1:], with_ages[name], equal_nan=True)
    # Zero errors: the sample is the estimate, flag included.
    x, y = STARS.T
    for ebv in (None, 0.02):
        sampled = model.sample(x, y, 100.0, 0.9, bp_rp_err=0.0, g_err=0.0, parallax_err=0.0,
                               ebv=ebv, draws=5)
        point = model.estimate(x, y, 0.9, ebv=ebv)
        assert np.array_equal(sampled.flag, point.flag)
        assert np.array_equal(sampled.mass, point.mass, equal_nan=True)


def test_sample_table_carries_the_marks(model):
    pandas = pytest.importorskip("pandas")
    x, y = STARS.T
    stars = pandas.DataFrame({"bp_rp": x, "phot_g_mean_mag": y, "parallax": 100.0,
                              "bp_rp_error": 0.01, "phot_g_mean_mag_error": 0.01,
                              "parallax_error": 0.0, "pwd_da": 0.9})
    out = model.sample_table(stars, prob="pwd_da", draws=50, extras=False)
    assert list(out["flag"]) == BITS


@pytest.mark.parametrize("classes", CLASSES, ids=["DA", "prob", "both"])
def test_marks_hold_past_the_first_block_of_stars_on_any_thread_count(model, reddened, classes):
    # Some 40000 stars: the loop's blocks of stars start mid-catalogue.
    copies = 13334
    rx, ry = reddened
    for x, y, ebv in ((*STARS.T, None), (rx, ry, 0.02)):
        for threads in (1, 3):
            r = model.estimate(np.tile(x, copies), np.tile(y, copies), ebv=ebv, ages=False,
                               threads=threads, **classes)
            assert np.array_equal(r.flag, np.tile(BITS, copies))
