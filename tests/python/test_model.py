# Opening installations: grid files, their rebuild rules and log lines, the
# extra quantities and their cache, several models in one process, pickling.
import logging
import os
import pickle
import shutil

import numpy as np
import pytest

from conftest import SOURCE, albimass, makeinstallation, readresults, runcli

GRID = 40  # private installations build quickly at this size


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "albimass"]


@pytest.fixture
def installation(tmp_path):
    return makeinstallation(tmp_path / "inst")


def test_extras_at_curve_points_are_the_points_own(model):
    # Mid-curve points of three DA tracks, where the 200-node grid follows
    # the tracks to a few parts in ten thousand.
    # The published cooling ages bend where the core crystallises and the
    # convection zone reaches it (near 6000 K at 0.6 Msun): there the grid's
    # straight interpolation between nodes misses by up to 1 %; the median
    # point is within 0.2 %.
    tolerance = {"mass": 0.002, "teff": 0.003, "logg": 0.003, "radius": 0.003,
                 "mbol": 0.01, "cooling_age": 0.015}
    for name, mass in (("045DA", 0.45), ("06DA", 0.6), ("09DA", 0.9)):
        rows = np.loadtxt(SOURCE / "data" / "DA" / f"{name}.dat", skiprows=1)
        rows = rows[(rows[:, 0] > 5000) & (rows[:, 0] < 25000)]
        result = model.estimate(rows[:, 6] - rows[:, 7], rows[:, 5], atmosphere="DA")
        assert np.abs(result.mass - mass).max() < tolerance["mass"], name
        relative = {"teff": 0, "radius": 2, "cooling_age": 4}
        for field, column in (("teff", 0), ("logg", 1), ("radius", 2), ("mbol", 3),
                              ("cooling_age", 4)):
            error = result[field] - rows[:, column]
            if field in relative:
                error = error / rows[:, column]
            assert np.abs(error).max() < tolerance[field], (name, field)
        assert np.median(np.abs(result.cooling_age / rows[:, 4] - 1)) < 0.002, name


def test_logg_grows_with_mass_at_fixed_teff(model):
    x, y = np.meshgrid(np.linspace(-0.5, 1.0, 300), np.linspace(9.0, 16.0, 300))
    for atmosphere in ("DA", "DB"):
        r = model.estimate(x.ravel(), y.ravel(), atmosphere=atmosphere)
        for teff in (8000.0, 15000.0, 30000.0):
            band = np.abs(r.teff - teff) < 0.01 * teff
            order = np.argsort(r.mass[band])
            logg = r.logg[band][order]
            assert band.sum() > 20
            assert np.corrcoef(r.mass[band][order], logg)[0, 1] > 0.99, (atmosphere, teff)
            # radius shrinks as mass grows (the mass-radius relation)
            assert np.corrcoef(r.mass[band], r.radius[band])[0, 1] < -0.95


def test_grid_files_are_those_of_the_command_line(installation, exe, tmp_path, caplog):
    caplog.set_level(logging.INFO, logger="albimass")
    model = albimass.Model(installation, grid=GRID)
    first = messages(caplog)
    assert "computing new index files" in first
    # The open builds DB beside DA, so their lines come in either order.
    assert "building DA grid index" in first and "building DB grid index" in first
    assert "loading both index from files" in first
    # The command line, on the same curves (its own), writing into another folder.
    cli = tmp_path / "cli"
    cli.mkdir()
    runcli(exe, "-e", "--header", "-g", str(GRID), "-d", str(cli), input_text="bprp;gabs;prob\n")
    for name in ("DA.grid", "DB.grid"):
        assert (installation / "data" / name).read_bytes() == (cli / name).read_bytes()
    # Both agree on samples too, at this grid size.
    samples = str(SOURCE / "data" / "samples.csv")
    out = readresults(runcli(exe, "-e", "--header", "-g", str(GRID), "-d", str(cli), samples), 2)
    rows = np.array([[float(v) for v in r.split(";")[:3]]
                     for r in (SOURCE / "data" / "samples.csv").read_text().splitlines()[1:]])
    result = model.estimate(rows[:, 0], rows[:, 1], rows[:, 2])
    assert np.array_equal(result.mass, out[:, 0], equal_nan=True)
    # A second opening only loads.
    caplog.clear()
    albimass.Model(installation, grid=GRID)
    assert messages(caplog)[1:] == ["loading both index from files"]
    assert messages(caplog)[0] == f"model of {installation / 'data'}, curves {model.curves}"


@pytest.mark.parametrize("damage, line", [
    (("DA.grid", b"0.1\n"), "DA.grid is damaged, rebuilding"),
    (("DB.extra.grid", b"0.1\n0.2\n"), "DB.extra.grid is damaged, rebuilding"),
    (("DA.extra.grid", None), None),
])
def test_damaged_or_missing_files_are_rebuilt(installation, caplog, damage, line):
    albimass.Model(installation, grid=GRID)
    data = installation / "data"
    expected = {name: (data / name).read_bytes()
                for name in ("DA.grid", "DB.grid", "DA.extra.grid", "DB.extra.grid")}
    name, text = damage
    if text is None:
        (data / name).unlink()
    else:
        (data / name).write_bytes(text)
    caplog.set_level(logging.INFO, logger="albimass")
    albimass.Model(installation, grid=GRID)
    if line:
        assert line in messages(caplog)
    for file, content in expected.items():
        assert (data / file).read_bytes() == content, file
    assert not list(data.glob("*.tmp")) and not list(data.glob(".*.albimass.*"))


def test_other_grid_size_and_force_rebuild(installation, caplog):
    albimass.Model(installation, grid=GRID)
    caplog.set_level(logging.INFO, logger="albimass")
    small = albimass.Model(installation, grid=GRID // 2)
    assert f"DA.grid does not match grid size {GRID // 2}, rebuilding" in messages(caplog)
    assert len((installation / "data" / "DA.extra.grid").read_text().splitlines()) == 4 + (GRID // 2) ** 2
    caplog.clear()
    albimass.Model(installation, grid=GRID // 2, force=True)
    assert messages(caplog)[1:3] == ["forced reindexing option", "computing new index files"]
    # One pass over the nodes gives all six quantities: no second build.
    assert "building DA extra index" not in messages(caplog)
    assert small.grid == GRID // 2


def test_two_installations_in_one_process(installation, model, samples):
    bprp, gabs, prob = samples
    small = albimass.Model(installation, grid=GRID)
    again = albimass.Model(installation, grid=GRID)
    coarse = small.estimate(bprp, gabs, prob)
    fine = model.estimate(bprp, gabs, prob)
    assert not np.array_equal(coarse.mass, fine.mass, equal_nan=True)
    valued = ~np.isnan(coarse.mass) & ~np.isnan(fine.mass)
    assert np.abs(coarse.mass[valued] - fine.mass[valued]).max() < 0.05
    # Opening another installation leaves the first one's answers alone.
    assert np.array_equal(model.estimate(bprp, gabs, prob).mass, fine.mass, equal_nan=True)
    assert np.array_equal(again.estimate(bprp, gabs, prob).mass, coarse.mass, equal_nan=True)


def test_curves_without_the_quantities_give_nan_extras(tmp_path, samples, caplog):
    caplog.set_level(logging.INFO, logger="albimass")
    bprp, gabs, prob = samples
    plain = makeinstallation(tmp_path / "plain", header="Teff[K] a b c d G BP RP")
    model = albimass.Model(plain, grid=GRID)
    warnings = [r for r in caplog.records if "hold no log g" in r.getMessage()]
    assert len(warnings) == 2 and all(r.levelno == logging.WARNING for r in warnings)
    assert {"DA", "DB"} == {w.getMessage().split()[-3] for w in warnings}
    result = model.estimate(bprp, gabs, prob)
    assert not np.isnan(result.mass).all()
    for field in ("logg", "radius", "mbol", "cooling_age"):
        assert np.isnan(result[field]).all(), field
    # The extra grid of none is kept too, so a later open reads no curve file
    # to learn that the quantities are missing, and says so again.
    nodes = (plain / "data" / "DA.extra.grid").read_text().splitlines()[4:]
    assert len(nodes) == GRID * GRID and set(nodes) == {"nan;nan;nan;nan"}
    caplog.clear()
    albimass.Model(plain, grid=GRID)
    assert len([r for r in caplog.records if "hold no log g" in r.getMessage()]) == 2


def test_an_age_or_mbol_of_zero_is_a_value(tmp_path, samples):
    # Curves whose age and Mbol fields are all exactly 0: every star with a
    # mass gets 0.0 for both (not NaN), stars without a mass NaN.
    bprp, gabs, prob = samples
    folder = makeinstallation(tmp_path / "zero")
    for file in (folder / "data").glob("D?/*.dat"):
        lines = file.read_text().splitlines()
        rows = [line.split() for line in lines[1:]]
        for row in rows:
            row[3], row[4] = "0.0", "0"
        file.write_text("\n".join([lines[0]] + [" ".join(r) for r in rows]) + "\n")
    result = albimass.Model(folder, grid=GRID).estimate(bprp, gabs, prob)
    valued = ~np.isnan(result.mass)
    assert valued.sum() > 100 and (~valued).sum() > 0
    for field in ("mbol", "cooling_age"):
        assert (result[field][valued] == 0.0).all(), field
        assert np.isnan(result[field][~valued]).all(), field
    assert (result.logg[valued] > 6).all()


def test_missing_installation_names_the_folder(tmp_path):
    for folder in (tmp_path / "nowhere", tmp_path):
        with pytest.raises(FileNotFoundError, match=str(folder)):
            albimass.Model(folder)
    with pytest.raises(ValueError, match="grid"):
        albimass.Model(tmp_path, grid=0)


def test_data_folder_is_taken_for_its_installation(installation):
    model = albimass.Model(installation / "data", grid=GRID)
    assert model.installation == installation


def test_pickled_model_reopens_its_installation(installation, samples):
    bprp, gabs, prob = samples
    model = albimass.Model(installation, grid=GRID)
    copy = pickle.loads(pickle.dumps(model))
    assert (copy.installation, copy.grid) == (installation, GRID)
    assert np.array_equal(copy.estimate(bprp, gabs, prob).teff,
                          model.estimate(bprp, gabs, prob).teff, equal_nan=True)


def test_version_is_the_programs(exe):
    # Both come from the build's project version.
    name, version = runcli(exe, "--version").split()
    assert name == "albimass"
    assert albimass.__version__ == version
    assert all(part.isdigit() for part in version.split("."))


def moved_installation(folder, shift):
    """A private installation whose DA curves lie `shift` mag fainter in G."""
    makeinstallation(folder)
    for file in (folder / "data" / "DA").glob("*.dat"):
        lines = file.read_text().splitlines(keepends=True)
        body = []
        for line in lines[1:]:
            fields = line.split()
            fields[5] = repr(float(fields[5]) + shift)
            body.append(" ".join(fields) + "\n")
        file.write_text(lines[0] + "".join(body))
    return folder


def test_two_installations_from_two_threads(tmp_path, exe, samples):
    """Two installations opened and used from two threads at once give each
    its own command line's values, bit for bit."""
    import shutil
    import threading

    bprp, gabs, prob = samples
    folders = [makeinstallation(tmp_path / "shipped"), moved_installation(tmp_path / "moved", 0.02)]
    expected = []
    for folder in folders:
        # The command line of an installation is the program beside its data folder.
        shutil.copy(exe, folder / "albimass")
        text = runcli(str(folder / "albimass"), "-e", "--header", "-g", str(GRID),
                      str(SOURCE / "data" / "samples.csv"))
        expected.append(readresults(text, 2))
    assert not np.array_equal(expected[0], expected[1], equal_nan=True)
    for f in folders:
        for grid in (f / "data").glob("*.grid"):
            grid.unlink()  # both threads build their grids while the other does too
    start = threading.Barrier(len(folders))
    results, failures = [None] * len(folders), []

    def run(k):
        try:
            start.wait()
            model = albimass.Model(folders[k], grid=GRID)
            results[k] = [model.estimate(bprp, gabs, prob) for _ in range(3)]
        except Exception as error:  # reported below, on the test's thread
            failures.append(error)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(folders))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not failures and all(not t.is_alive() for t in threads)
    for k, runs in enumerate(results):
        for result in runs:
            assert np.array_equal(result.mass, expected[k][:, 0], equal_nan=True), k
            assert np.array_equal(result.teff, expected[k][:, 1], equal_nan=True), k


def test_a_cached_open_reads_no_curve_file(tmp_path):
    """strace: a fresh open reads every curve file twice (its fingerprint,
    then the build), a cached one none."""
    import shutil
    import subprocess
    import sys

    strace = shutil.which("strace")
    if strace is None:
        pytest.skip("strace is not installed")
    folder = makeinstallation(tmp_path / "install")
    curves = sorted((folder / "data").glob("D?/*.dat"))
    script = f"import albimass; albimass.Model({str(folder)!r}, grid={GRID})"
    opened = []
    for run in ("fresh", "cached"):
        trace = tmp_path / f"{run}.trace"
        subprocess.run([strace, "-f", "-qq", "-e", "trace=open,openat", "-o", str(trace),
                        sys.executable, "-c", script], check=True, timeout=120,
                       env=dict(os.environ))
        text = trace.read_text()
        opened.append({c.name: text.count(str(c) + '"') for c in curves})
    assert set(opened[0].values()) == {2}, opened[0]
    assert set(opened[1].values()) == {0}, opened[1]


def test_grids_of_other_curves_are_rebuilt_not_used(tmp_path, caplog, samples):
    # The grids and record of one set of curves put in the data folder of
    # another (the way -f once wrote the shipped curves' grids into a
    # family's cache): the open says so, builds all four grids anew, and
    # gives what a fresh open of those curves gives.
    bprp, gabs, prob = samples
    first = makeinstallation(tmp_path / "first")
    albimass.Model(first, grid=GRID)
    other = makeinstallation(tmp_path / "other")
    for file in (other / "data" / "DA").glob("0[45]*DA.dat"):
        file.unlink()  # other curves: fewer of them
    fresh_folder = makeinstallation(tmp_path / "fresh")
    for file in (fresh_folder / "data" / "DA").glob("0[45]*DA.dat"):
        file.unlink()
    fresh = albimass.Model(fresh_folder, grid=GRID).estimate(bprp, gabs, prob)
    for name in ("DA.grid", "DB.grid", "DA.extra.grid", "DB.extra.grid", "grids.curves"):
        shutil.copy2(first / "data" / name, other / "data" / name)
    caplog.set_level(logging.INFO, logger="albimass")
    model = albimass.Model(other, grid=GRID)
    said = messages(caplog)
    assert any(line.startswith("the grids were built from other curves") for line in said), said
    assert "computing new index files" in said
    result = model.estimate(bprp, gabs, prob)
    for field in ("mass", "teff", "logg", "cooling_age"):
        assert np.array_equal(result[field], fresh[field], equal_nan=True), field
    assert result.meta["curves"] == model.curves != albimass.Model(first, grid=GRID).curves
