# Spectroscopic input on the command line (--teff, --logg, --atmosphere):
# the result columns are those of Model.from_spectroscopy, bit for bit, and
# the options that do not go with it are refused by name.
import subprocess

import numpy as np
import pytest

from conftest import albimass

# Inside the DA and DB tracks, where two pairs enclose the place, below the
# lowest and above the highest track, too hot for the tracks, and a Teff of
# 0.0, read as no value (the line is dropped, as a diagram's 0.0 colour is).
STARS = """name;teff;logg
a;10000;8.0
b;25000;7.5
c;5000;8.5
d;100000;9.9
e;8000;7.0
f;15000.5;8.75
g;40000;6.5
h;3500;7.8
i;0.0;8.0
"""
TEFF = [10000, 25000, 5000, 100000, 8000, 15000.5, 40000, 3500]

# (command-line options, from_spectroscopy arguments, columns asked)
CASES = [
    ([], {}, None),
    (["--atmosphere", "DB"], {"atmosphere": "DB"}, None),
    (["--ifmr", "elbadry2018", "--lifetimes", "parsec", "--feh", "-0.5"],
     {"ifmr": "elbadry2018", "lifetimes": "parsec", "feh": -0.5}, "all"),
    (["--atmosphere", "DB", "--age-unit", "Gyr"], {"atmosphere": "DB"}, "all"),
    ([], {}, "total_age,logg,flag,mass"),
]
DEFAULT = ["mass", "radius", "mbol", "cooling_age", "flag"]
ALL = ["mass", "teff", "logg", "radius", "mbol", "cooling_age", "initial_mass", "ms_age",
       "total_age", "flag"]


def run(exe, path, *options):
    return subprocess.run(["/bin/bash", "-c", 'ulimit -f 10000; exec "$@"', "run", exe, "-e",
                           "--header", *options, str(path)], capture_output=True, text=True,
                          timeout=60)


@pytest.fixture(scope="module")
def inputfile(tmp_path_factory):
    path = tmp_path_factory.mktemp("spectro") / "stars.csv"
    path.write_text(STARS)
    return path


@pytest.mark.parametrize("options, arguments, asked", CASES)
@pytest.mark.parametrize("nulls", [False, True])
def test_columns_are_from_spectroscopys(exe, model, inputfile, options, arguments, asked,
                                        nulls):
    quantities = ["--quantities", asked] if asked else []
    done = run(exe, inputfile, "--teff", "teff", "--logg", "logg", *quantities, *options,
               *(["--nulls"] if nulls else []))
    assert done.returncode == 0, done.stderr
    rows = [row.split(";") for row in done.stdout.splitlines()]
    names = DEFAULT if asked is None else ALL if asked == "all" else asked.split(",")
    assert rows[0] == ["name", "teff", "logg", *names]
    assert [row[:3] for row in rows[1:]] == [row.split(";") for row in STARS.split()[1:9]]
    python = model.from_spectroscopy(TEFF, [float(r[2]) for r in rows[1:9]], **arguments)
    gyr = "Gyr" in options
    for k, name in enumerate(names):
        cells = [row[3 + k] for row in rows[1:]]
        if name == "flag":
            assert [int(c) for c in cells[:8]] == list(python.flag), name
            continue
        got = np.array([np.nan if c == ("" if nulls else "0.0") else float(c) for c in cells[:8]])
        expected = np.asarray(getattr(python, name), dtype=float)
        if gyr and name.endswith("age"):
            expected = expected / 1e9
        assert np.array_equal(np.isnan(expected), np.isnan(got)), (name, expected, got)
        valued = ~np.isnan(expected)
        assert np.array_equal(expected[valued].view(np.int64), got[valued].view(np.int64)), \
            (name, expected, got)


@pytest.mark.parametrize("options, says", [
    (["--teff", "teff"], "--teff and --logg go together"),
    (["--logg", "logg"], "--teff and --logg go together"),
    (["--teff", "teff", "--logg", "logg", "--bprp", "teff"], "the diagram's --bprp, --gabs"),
    (["--teff", "teff", "--logg", "logg", "--gabs", "logg"], "the diagram's --bprp, --gabs"),
    (["--teff", "teff", "--logg", "logg", "--parallax", "logg"], "the diagram's --bprp, --gabs"),
    (["--teff", "teff", "--logg", "logg", "--no-prob"], "neither --ebv nor --no-prob"),
    (["--teff", "teff", "--logg", "logg", "--atmosphere", "DC"], "--atmosphere must be DA or DB"),
    (["--teff", "teff", "--logg", "logg", "--max-bprp", "1"], "no colour or magnitude filter"),
])
def test_what_does_not_go_with_spectroscopic_input_is_refused(exe, inputfile, options, says):
    done = run(exe, inputfile, *options)
    assert done.returncode != 0
    assert says in done.stderr
    assert done.stdout == ""


def test_the_model_the_tests_compare_with_is_the_programs(model):
    assert albimass.default_installation() == model.installation
