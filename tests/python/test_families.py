# Model families: the table of families, an installation per family built
# once into the cache folder, independent models of two families, and the
# errors of a bad choice.
import logging
import os
import re
import stat
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from conftest import SOURCE, albimass, readresults, runcli

GRID = 60
# Mid-diagram DA stars: 0.65 Msun at 8900 K, 0.83 Msun at 8500 K.
BPRP = np.array([0.25, 0.3])
GABS = np.array([12.7, 13.3])


@pytest.fixture
def cache(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    return tmp_path / "cache" / "albimass" / "families"


def test_families_table_lists_every_family():
    table = albimass.families()
    names = list(table["name"])
    assert names[0] == "bedard2020"
    for name in ("bedard2020_thin", "fontaine2001", "renedo2010_z001", "camisassa2019_one",
                 "lpcode2022", "basti2010", "lauffer2018"):
        assert name in names
    row = table[names.index("bedard2020")]
    assert row["da_masses"] == "0.20-1.30 (23)" and row["db_masses"] == "0.20-1.30 (23)"
    assert row["reference"].startswith("Bédard")
    assert 1450 < row["teff_min"] < 1550 and row["teff_max"] > 140000
    assert table[names.index("renedo2010_z001")]["atmospheres"] == "DA (DB from bedard2020)"
    # Every family's tracks ship.
    assert all(table["available"])


def test_family_installation_is_built_once_into_the_cache(cache, caplog):
    caplog.set_level(logging.INFO, logger="albimass")
    model = albimass.Model(family="bedard2020_thin", passbands="dr2", grid=GRID)
    folder = cache / "bedard2020_thin-dr2-v3"
    assert model.installation == folder
    assert len(list((folder / "data" / "DA").glob("*.dat"))) == 23
    assert model.family == "bedard2020_thin" and model.passband == "dr2"
    assert model.references[0].startswith("Bédard") and len(model.references) == 6
    made = [r for r in caplog.records if "made the dr2 curves" in r.getMessage()]
    assert len(made) == 1
    stamp = (folder / "data" / "DA" / "06DA.dat").stat().st_mtime_ns
    again = albimass.Model(family="bedard2020_thin", passbands="dr2", grid=GRID)
    assert (folder / "data" / "DA" / "06DA.dat").stat().st_mtime_ns == stamp
    assert len([r for r in caplog.records if "made the dr2 curves" in r.getMessage()]) == 1
    assert np.array_equal(again.estimate(BPRP, GABS, atmosphere="DA").mass,
                          model.estimate(BPRP, GABS, atmosphere="DA").mass)
    assert not list(cache.glob(".*albimass*")), "no half-built folder is left"


def test_two_families_give_independent_models(cache):
    thick = albimass.Model(family="bedard2020", grid=GRID)
    renedo = albimass.Model(family="renedo2010_z001", grid=GRID)
    a = thick.estimate(BPRP, GABS, atmosphere="DA")
    b = renedo.estimate(BPRP, GABS, atmosphere="DA")
    assert np.all(np.isfinite(a.mass)) and np.all(np.isfinite(b.mass))
    # The La Plata C/O tracks give other masses and ages for the same stars.
    assert np.all(np.abs(a.mass - b.mass) > 0.003)
    assert np.all(np.abs(a.cooling_age / b.cooling_age - 1) > 0.005)
    # The first model is unchanged by opening the second.
    assert np.array_equal(thick.estimate(BPRP, GABS, atmosphere="DA").mass, a.mass)
    # A DA-only family has bedard2020's DB curves.
    assert np.array_equal(renedo.estimate(BPRP, GABS, atmosphere="DB").mass,
                          thick.estimate(BPRP, GABS, atmosphere="DB").mass)
    meta = renedo.estimate_table(
        __import__("astropy.table").table.Table({"bp_rp": BPRP, "abs_g": GABS,
                                                 "prob": [1.0, 1.0]}),
        abs_g="abs_g", prob="prob", ages=False).meta
    assert meta["family"] == "renedo2010_z001"
    assert any(r.startswith("Renedo") for r in meta["refs"])


def test_composite_family_takes_the_ultramassive_tracks(cache):
    model = albimass.Model(family="bedard2020+camisassa2019_one@1.1", grid=GRID)
    names = sorted(p.name for p in (model.installation / "data" / "DA").glob("*.dat"))
    assert "115919DA.dat" in names and "105DA.dat" in names and "11DA.dat" not in names
    assert model.references[:2] == [
        "Bédard, Bergeron, Brassard & Fontaine 2020, ApJ 901, 93",
        "Camisassa, Althaus, Córsico et al. 2019, A&A 625, A87"]


def test_cached_curves_of_an_earlier_albimass_or_other_tracks_are_not_taken(cache, tmp_path):
    # A folder of the same family and passbands made by an earlier albimass
    # (named without the version of the curve making) is left alone.
    stale = cache / "lauffer2018-edr3"
    (stale / "data" / "DA").mkdir(parents=True)
    (stale / "data" / "family.txt").write_text("family lauffer2018\npassbands edr3\n")
    model = albimass.Model(family="lauffer2018", grid=GRID)
    assert model.installation == cache / "lauffer2018-edr3-v3"
    assert len(list((model.installation / "data" / "DA").glob("*.dat"))) > 0
    # The same family from another models folder is made apart, from those tracks.
    shipped = SOURCE / "data" / "models"
    models = tmp_path / "models"
    (models / "cooling").mkdir(parents=True)
    (models / "atmospheres").symlink_to(shipped / "atmospheres")
    (models / "cooling" / "lauffer2018").mkdir()
    for track in (shipped / "cooling" / "lauffer2018").iterdir():
        if "M1.0" not in track.name:
            (models / "cooling" / "lauffer2018" / track.name).symlink_to(track)
    other = albimass.Model(family="lauffer2018", models=models, grid=GRID)
    assert other.installation.parent == cache
    assert other.installation.name.startswith("lauffer2018-edr3-v3-")
    assert (len(list((other.installation / "data" / "DA").glob("*.dat")))
            < len(list((model.installation / "data" / "DA").glob("*.dat"))))


@pytest.mark.parametrize("arguments, error, message", [
    ({"family": "nosuch"}, ValueError, "unknown family nosuch"),
    ({"family": "bedard2020", "passbands": "dr3"}, ValueError, "passband"),
    ({"family": "bedard2020", "passband": "dr2", "passbands": "edr3"}, ValueError, "differ"),
    ({"family": "bedard2020", "installation": SOURCE}, ValueError, "not both"),
    ({"family": "lauffer2018", "models": SOURCE / "docs"}, FileNotFoundError, "lauffer2018"),
])
def test_bad_family_choices_say_what_is_wrong(cache, arguments, error, message):
    with pytest.raises(error, match=message):
        albimass.Model(grid=GRID, **arguments)
    assert not list(cache.glob(".*albimass*")) if cache.exists() else True


@pytest.mark.parametrize("family", [
    "bedard2020+lpcode2022@\n1.1", "bedard2020+lpcode2022@ 1.1", "bedard2020+lpcode2022@1.1 ",
    "bedard2020+lpcode2022@1e0", "bedard2020+lpcode2022@+1.1", "bedard2020\n", "../bedard2020",
])
def test_a_family_outside_the_grammar_makes_no_folder(cache, family):
    with pytest.raises(ValueError):
        albimass.Model(family=family, grid=GRID)
    assert not cache.exists() or not list(cache.iterdir())


def test_an_installation_is_the_users_alone_whatever_the_umask(cache):
    old = os.umask(0)
    try:
        model = albimass.Model(family="bedard2020_thin", grid=GRID)
    finally:
        os.umask(old)
    folder = model.installation
    base = cache.parent.parent
    level = folder / "data" / "DA"
    while level != base.parent:
        assert stat.S_IMODE(level.stat().st_mode) == 0o700, level
        level = level.parent
    for file in (folder / "data" / "family.txt", folder / "data" / "DA" / "06DA.dat"):
        assert stat.S_IMODE(file.stat().st_mode) == 0o644, file


@pytest.mark.parametrize("level", ["", "albimass", "albimass/families",
                                   "albimass/families/bedard2020_thin-edr3-v3",
                                   "albimass/families/bedard2020_thin-edr3-v3/data"])
def test_a_cache_folder_others_may_write_is_refused(cache, level):
    albimass.Model(family="bedard2020_thin", grid=GRID)
    folder = cache.parent.parent / level
    folder.chmod(0o777)
    with pytest.raises((PermissionError, RuntimeError), match="refusing the folder " +
                       re.escape(str(folder).rstrip("/")) + ": writable by others"):
        albimass.Model(family="bedard2020_thin", grid=GRID)


def test_a_long_wait_for_the_lock_is_warned_of(cache):
    model = albimass.Model(family="bedard2020_thin", grid=GRID)
    lock = model.installation / "data" / "albimass.lock"
    # Another process holds the lock for two seconds, its id in the file as
    # albimass writes it.
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import fcntl, os, sys, time
        fd = os.open({str(lock)!r}, os.O_RDWR | os.O_CREAT, 0o644)
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.ftruncate(fd, 0)
        os.write(fd, str(os.getpid()).encode())
        print("held", flush=True)
        time.sleep(2)
    """)], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        with pytest.warns(UserWarning, match=f"waiting for the data folder's lock, held by PID "
                                             f"{holder.pid}"):
            again = albimass.Model(family="bedard2020_thin", grid=GRID)
        assert again.installation == model.installation
    finally:
        holder.kill()
        holder.wait()


MONTREAL = SOURCE / "tests" / "fixtures" / "montreal_2021"


def montreal_nodes(cls):
    files = sorted((MONTREAL / cls).glob("Table_Mass_*.csv"))
    assert len(files) == 12, MONTREAL
    return np.vstack([np.loadtxt(f, delimiter=",", skiprows=1) for f in files])


@pytest.mark.parametrize("cls", ["DA", "DB"])
def test_age_intervals_hold_the_montreal_ages(cache, cls):
    # Stars injected at the Montreal group's own nodes (5000-30000 K, every
    # mass), observed with known errors: the 16-84 % interval of the cooling
    # age holds the Montreal age for about 68 % of them (Mestel ages: 11 %).
    # Not so at the lightest and heaviest curves (0.2 and 1.3 Msun), whose
    # stars keep only the draws inside the curves: their `valued` says so.
    nodes = montreal_nodes(cls)
    nodes = nodes[(nodes[:, 0] >= 5000) & (nodes[:, 0] <= 30000)]
    nodes = np.repeat(nodes, 20, axis=0)
    rng = np.random.default_rng(5)
    parallax = rng.uniform(10.0, 40.0, len(nodes))
    g = nodes[:, 3] - 5 * np.log10(parallax / 100)
    errors = (0.02, 0.01, 0.1)
    observed = (nodes[:, 4] - nodes[:, 5] + errors[0] * rng.standard_normal(len(nodes)),
                g + errors[1] * rng.standard_normal(len(nodes)),
                parallax + errors[2] * rng.standard_normal(len(nodes)))
    model = albimass.Model(family="bedard2020", grid=200)
    r = model.sample(*observed, bp_rp_err=errors[0], g_err=errors[1], parallax_err=errors[2],
                     draws=300, seed=1, atmosphere=cls)
    edge = r.valued < 0.9
    assert 0.1 < edge.mean() < 0.25  # the two outer sequences of twelve
    valued = ~np.isnan(r.cooling_age_p16) & ~edge
    age = nodes[valued, -1]
    inside = (r.cooling_age_p16[valued] <= age) & (age <= r.cooling_age_p84[valued])
    assert 0.62 < inside.mean() < 0.72
    assert abs(np.median(r.cooling_age[valued] / age) - 1) < 0.01


def test_cool_da_stars_with_a_second_answer_are_flagged(cache):
    # The Montreal DA nodes below 3750 K lie on the blue hooks of the cool
    # sequences; the few of them that get a (wrong, warm and massive) value
    # from the curves the hooks run over carry the ambiguity bit, the warm
    # nodes in the middle of the diagram carry neither bit.
    model = albimass.Model(family="bedard2020", grid=200)
    nodes = montreal_nodes("DA")
    cool = nodes[nodes[:, 0] < 3750]
    r = model.estimate(cool[:, 4] - cool[:, 5], cool[:, 3], atmosphere="DA", ages=False)
    valued = ~np.isnan(r.mass)
    assert 0 < valued.sum() < 20
    assert np.all(r.flag[valued] & 8), "every valued hook node is ambiguous"
    assert np.all(r.teff[valued] > 3900), "and its value is the warm one"
    warm = nodes[(nodes[:, 0] > 6000) & (nodes[:, 0] < 30000) & (nodes[:, 1] > 7.3)
                 & (nodes[:, 1] < 9.1)]
    r = model.estimate(warm[:, 4] - warm[:, 5], warm[:, 3], atmosphere="DA", ages=False)
    assert np.isfinite(r.mass).all()
    assert not np.any(r.flag & 12)
    # The node marks: ambiguity only on the cool side of the diagram.
    marks = model.place_marks("DA")
    assert marks.shape == (200, 200)
    assert 0 < (marks & 8).astype(bool).sum() < marks.size // 10
    assert (marks & 4).astype(bool).sum() > 0


def test_stars_next_to_the_curve_ends_carry_the_edge_bit(cache):
    model = albimass.Model(family="bedard2020", grid=200)
    # At 10000 K: just inside the lightest DA curve (a grid cell is about
    # 0.045 mag in G) and well inside it.
    nodes = montreal_nodes("DA")
    light = nodes[nodes[:, 0] == 10000][0]
    assert light[1] < 7.2, "the 0.2 Msun node"
    x = np.full(3, light[4] - light[5])
    y = light[3] + np.array([0.07, 0.3, 1.0])
    r = model.estimate(x, y, atmosphere="DA", ages=False)
    assert np.isfinite(r.mass).all()
    assert list(r.flag & 4) == [4, 0, 0]


# Stars over the diagram, DA and DB alike, with the ultramassive corner.
CROSS_BPRP, CROSS_GABS = (a.ravel() for a in np.meshgrid(np.linspace(-0.5, 1.2, 12),
                                                         np.linspace(9.8, 15.8, 11)))
CROSS_PROB = np.where(np.arange(CROSS_BPRP.size) % 3 == 0, 0.2, 0.9)


@pytest.mark.parametrize("family", ["camisassa2019_one", "basti2010_sep", "renedo2010_z001",
                                    "bedard2020+camisassa2019_one@1.1"])
def test_the_command_lines_family_is_the_models(cache, exe, tmp_path, family):
    # The command line's --family (made into a data folder of its own) and
    # Model(family=...) give the same values bit for bit, and each names
    # the same model: the log line, the FITS header and the table's meta.
    from astropy.io import fits
    stars = "bprp;gabs;prob\n" + "".join(
        f"{b!r};{g!r};{p!r}\n" for b, g, p in zip(CROSS_BPRP, CROSS_GABS, CROSS_PROB))
    own = tmp_path / "own"
    own.mkdir()
    (tmp_path / "in.csv").write_text(stars)
    common = ["-e", "--header", "-g", str(GRID), "-d", str(own), "--family", family]
    out = readresults(runcli(exe, *common, "-l", str(tmp_path / "log"), str(tmp_path / "in.csv")),
                      2)
    model = albimass.Model(family=family, grid=GRID)
    result = model.estimate(CROSS_BPRP, CROSS_GABS, CROSS_PROB)
    assert np.array_equal(result["mass"], out[:, 0], equal_nan=True)
    assert np.array_equal(result["teff"], out[:, 1], equal_nan=True)
    assert (~np.isnan(out[:, 0])).sum() > 10  # camisassa2019_one: ultramassive only
    assert result.meta["family"] == family and len(result.meta["curves"]) == 12
    named = f"model {family}, curves {result.meta['curves']}"
    assert named in (tmp_path / "log").read_text()
    runcli(exe, *common, "--fits", "-o", str(tmp_path / "out.fits"), str(tmp_path / "in.csv"))
    with fits.open(tmp_path / "out.fits") as table:
        header = table[1].header
        assert (header["FAMILY"], header["CURVES"]) == (family, result.meta["curves"])


def test_the_shipped_curves_and_a_family_are_told_apart(cache, exe, tmp_path):
    # A star near the 1.2 Msun curve at 8.5 kK, where the composite's
    # ultramassive tracks and the shipped curves differ by 0.04 Msun: the
    # command line without --family gives the shipped curves' answer.
    model = albimass.Model(family="bedard2020+camisassa2019_one@1.1", grid=200)
    shipped = albimass.Model(grid=200)
    star = "bprp;gabs;prob\n0.3;14.75;0.9\n"
    own = tmp_path / "own"
    own.mkdir()
    plain = readresults(runcli(exe, "-e", "--header", "-d", str(own), input_text=star), 2)
    chosen = readresults(runcli(exe, "-e", "--header", "-d", str(own), "--family",
                                "bedard2020+camisassa2019_one@1.1", input_text=star), 2)
    assert plain[0, 0] == shipped.estimate([0.3], [14.75], [0.9])["mass"][0]
    assert chosen[0, 0] == model.estimate([0.3], [14.75], [0.9])["mass"][0]
    assert chosen[0, 0] < plain[0, 0] - 0.03
