# Model.estimate against the command line, its broadcasting, its input
# types and its errors.
import numpy as np
import pytest

from conftest import SOURCE, albimass, readresults, runcli


def same(a, b):
    """Equal bit for bit, NaN where the other is NaN."""
    return np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True)


def test_probability_mode_matches_the_command_line(model, exe, samples):
    bprp, gabs, prob = samples
    cli = readresults(runcli(exe, "-e", "--header", str(SOURCE / "data" / "samples.csv")), 2)
    result = model.estimate(bprp, gabs, prob)
    assert same(result.mass, cli[:, 0])
    assert same(result.teff, cli[:, 1])
    assert np.isnan(cli[:, 0]).any() and not np.isnan(cli[:, 0]).all()


def test_no_prob_mode_matches_the_command_line(model, exe, samples):
    bprp, gabs, _ = samples
    cli = readresults(runcli(exe, "-e", "--header", "--no-prob",
                             str(SOURCE / "data" / "samples.csv")), 4)
    result = model.estimate(bprp, gabs)
    assert same(result.mass, cli[:, 0])
    assert same(result.teff, cli[:, 1])
    assert same(result.mass_err, cli[:, 2])
    assert same(result.teff_err, cli[:, 3])
    # One class alone: the mean is that class's value, and no error.
    da, db = model.estimate(bprp, gabs, atmosphere="DA"), model.estimate(bprp, gabs, atmosphere="DB")
    alone = np.isnan(da.mass) != np.isnan(db.mass)
    assert alone.any()
    assert same(result.mass[alone], np.fmax(da.mass, db.mass)[alone])
    assert np.isnan(result.mass_err[alone]).all()


def test_atmosphere_forces_a_class_and_nan_prob_gives_no_class(model, samples):
    bprp, gabs, _ = samples
    assert same(model.estimate(bprp, gabs, atmosphere="DA").mass, model.estimate(bprp, gabs, 1.0).mass)
    assert same(model.estimate(bprp, gabs, atmosphere="DB").mass, model.estimate(bprp, gabs, 0.5).mass)
    result = model.estimate(bprp[:3], gabs[:3], [0.9, np.nan, 0.1])
    for name in albimass.QUANTITIES:
        assert np.isnan(result[name][1]), name
        assert not np.isnan(result[name][[0, 2]]).any(), name
    assert result.flag[1] == 1 and result.flag[0] & 3 == 0 and result.flag[2] & 3 == 0


def test_non_finite_inputs_spoil_only_their_star(model, samples):
    bprp, gabs, prob = (v[:6].copy() for v in samples)
    clean = model.estimate(bprp, gabs, prob)
    bprp[1], gabs[3], prob[5] = np.inf, np.nan, -np.inf
    result = model.estimate(bprp, gabs, prob)
    assert same(result.mass[[0, 2, 4]], clean.mass[[0, 2, 4]])
    assert np.isnan(result.mass[[1, 3]]).all()
    assert np.isnan(result.mass[5])  # a probability of -inf gives no class


@pytest.mark.parametrize("prob", [np.inf, -np.inf, 5.0, float("1e999"), -1.0, 1.0 + 2**-52,
                                  -5e-324, np.nan])
def test_probability_outside_zero_one_gives_no_class(model, samples, prob, caplog):
    # Also among stars that have a class, in the vector lanes and the scalar rest.
    bprp, gabs, _ = (v[:9] for v in samples)
    probs = np.array([0.9, prob, 0.1, 1.0, prob, 0.0, -0.0, 0.5, prob])
    result = model.estimate(bprp, gabs, probs)
    outside = np.array([False, True, False, False, True, False, False, False, True])
    for name, values in result.items():
        if name == "flag":
            assert (values[outside] == 1).all() and (values[~outside] != 1).all()
        else:
            assert np.isnan(values[outside]).all(), name
    dadb = np.where(probs[~outside] > 0.5, "DA", "DB")
    for k, (b, g, cls) in enumerate(zip(bprp[~outside], gabs[~outside], dadb)):
        assert same(result.mass[~outside][k], model.estimate(b, g, atmosphere=cls).mass)
    drawn = model.sample(bprp[:2], gabs[:2] + 10, 100.0, [prob, 0.9], bp_rp_err=0.01,
                         g_err=0.01, parallax_err=1.0, draws=20, extras=False)
    assert np.isnan(drawn.mass[0]) and drawn.valued[0] == 0.0 and drawn.flag[0] == 1
    warned = [r.getMessage() for r in caplog.records if "outside [0, 1]" in r.getMessage()]
    assert warned == ([] if np.isnan(prob) else
                      ["3 probabilities outside [0, 1] given no class",
                       "1 probability outside [0, 1] given no class"])


def test_broadcasting_and_input_types(model, samples):
    bprp, gabs, _ = (v[:4] for v in samples)
    table = __import__("astropy.table", fromlist=["Table"]).Table({"x": bprp, "y": gabs})
    expected = model.estimate(bprp, gabs, 0.9)
    cases = [
        ("lists", (list(bprp), list(gabs), 0.9)),
        ("astropy columns", (table["x"], table["y"], [0.9] * 4)),
        ("integer prob", (bprp, gabs, np.ones(4, dtype=int))),
        ("column vector prob", (bprp, gabs, np.full((1,), 0.9))),
    ]
    for label, arguments in cases:
        assert same(model.estimate(*arguments).mass, expected.mass), label
    scalar = model.estimate(float(bprp[0]), float(gabs[0]), 0.9)
    assert isinstance(scalar.mass, np.float64) and same(scalar.mass, expected.mass[0])
    grid = model.estimate(bprp[:, None], gabs[None, :], 0.9)
    assert grid.mass.shape == (4, 4)
    assert same(np.diag(grid.mass), expected.mass)
    single = model.estimate(bprp.astype(np.float32), gabs.astype(np.float32), 0.9)
    assert single.mass.dtype == np.float64
    assert same(single.mass, model.estimate(bprp.astype(np.float32).astype(float),
                                            gabs.astype(np.float32).astype(float), 0.9).mass)
    empty = model.estimate([], [], [])
    assert empty.mass.shape == (0,)


def test_threads_give_the_same_numbers(model, samples):
    bprp, gabs, prob = (np.tile(v, 100) for v in samples)
    one = model.estimate(bprp, gabs, prob, threads=1)
    many = model.estimate(bprp, gabs, prob, threads=7)
    for name in one:
        assert same(one[name], many[name]), name


@pytest.mark.parametrize("call, word", [
    (lambda m: m.estimate("abc", 12.0, 0.9), "bp_rp"),
    (lambda m: m.estimate(0.1, ["12", "13"], 0.9), "abs_g"),
    (lambda m: m.estimate(0.1, 12.0, [None]), "prob"),
    (lambda m: m.estimate([0.1, 0.2], [12.0, 12.1, 12.2], 0.9), "abs_g"),
    (lambda m: m.estimate([0.1, 0.2], [12.0, 12.1], [0.9, 0.1, 0.5]), "prob"),
    (lambda m: m.estimate(0.1, 12.0, atmosphere="DC"), "atmosphere"),
    (lambda m: m.estimate(0.1, 12.0, 0.9, atmosphere="DA"), "atmosphere"),
    (lambda m: m.estimate(0.1, 12.0, 0.9, threads=0), "threads"),
    (lambda m: m.estimate(1j, 12.0, 0.9), "bp_rp"),
], ids=["text", "numeric text", "None", "shapes", "prob shape", "atmosphere name",
        "prob with atmosphere", "threads", "complex"])
def test_errors_name_their_argument(model, call, word):
    with pytest.raises(ValueError, match=word):
        call(model)


@pytest.mark.parametrize("g, parallax, expected", [
    (15.0, 100.0, 15.0),
    (15.0, 10.0, 10.0),
    (20.0, 1.0, 10.0),
    (15.0, 0.0, np.nan),
    (15.0, -2.0, np.nan),
    (15.0, np.nan, np.nan),
    (np.nan, 10.0, np.nan),
])
def test_absolute_g(g, parallax, expected):
    assert same(albimass.absolute_g(g, parallax), expected)


def test_absolute_g_broadcasts_and_checks():
    assert albimass.absolute_g([15.0, 16.0], 10.0).tolist() == [10.0, 11.0]
    with pytest.raises(ValueError, match="parallax_mas"):
        albimass.absolute_g([15.0, 16.0], [1.0, 2.0, 3.0])
