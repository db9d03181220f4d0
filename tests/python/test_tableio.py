# The command line's tables in the formats astronomers keep: a Gaia
# archive VOTable in BINARY2 reads as the same table in TABLEDATA or CSV,
# and the ECSV, VOTable and FITS results read back through astropy typed,
# with their units, nulls and meta, and the same values as the CSV.
import subprocess
import warnings

import numpy as np
import pytest

from conftest import albimass  # noqa: F401  (skips the module when not built)

table_module = pytest.importorskip("astropy.table")
u = pytest.importorskip("astropy.units")
votable = pytest.importorskip("astropy.io.votable")

STARS = """source_id;ra;dec;name;bp_rp;phot_g_mean_mag;parallax;ebv
4295806720;45.0;-10.5;"a, b";0.0958;14.1;39.8;0.01
6917528997577384320;10.25;89.5;c;0.3;15.0;50.0;0.0
12;359.9;-89.0;d;5.0;14.0;40.0;0.0
13;1.0;2.0;e;-0.2;13.2;30.0;0.03
"""
OPTIONS = ["--header", "--bprp", "bp_rp", "--gabs", "phot_g_mean_mag", "--parallax", "parallax",
           "--no-prob", "--ebv", "ebv", "--quantities", "mass,teff,cooling_age,flag", "--nulls"]


def run(exe, *arguments):
    command = ["/bin/bash", "-c", 'ulimit -f 20000; exec "$@"', "run", exe, "-e", *arguments]
    return subprocess.run(command, capture_output=True, text=True, timeout=120, check=True)


@pytest.fixture
def stars(tmp_path):
    path = tmp_path / "stars.csv"
    path.write_text(STARS)
    return path


def csvcolumns(text):
    rows = [row.split(";") for row in text.splitlines()]
    return rows[0], rows[1:]


@pytest.mark.parametrize("suffix,option", [(".ecsv", "--ecsv"), (".vot", "--votable"),
                                           (".fits", "--fits")])
def test_results_read_back_typed_with_units_and_nulls(exe, stars, tmp_path, suffix, option):
    plain = run(exe, *OPTIONS, str(stars)).stdout
    names, rows = csvcolumns(plain)
    for chosen in (["-o", str(tmp_path / f"by-name{suffix}")],
                   [option, "-o", str(tmp_path / "by-option.out")]):
        run(exe, *OPTIONS, str(stars), *chosen)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            table = table_module.Table.read(chosen[-1], format={".ecsv": "ascii.ecsv",
                                                                ".vot": "votable",
                                                                ".fits": "fits"}[suffix])
        assert table.colnames == names
        assert table["source_id"].dtype.kind == "i"
        assert list(table["source_id"]) == [4295806720, 6917528997577384320, 12, 13]
        assert str(table["name"][0]) == "a, b"
        units = {"ra": u.deg, "dec": u.deg, "bp_rp": u.mag, "phot_g_mean_mag": u.mag,
                 "parallax": u.mas, "ebv": u.mag, "mass": u.solMass, "teff": u.K,
                 "cooling_age": u.yr}
        for name, unit in units.items():
            assert table[name].unit == unit, name
        assert table["flag"].dtype.kind == "i"
        for k, name in enumerate(names):
            if table[name].dtype.kind not in "fi":
                continue
            for r, row in enumerate(rows):
                value = table[name][r]
                if row[k] == "":  # no value: masked (a NaN in a FITS float column)
                    assert np.ma.is_masked(value) or np.isnan(value), (name, r)
                else:
                    assert float(value) == float(row[k]), (name, r)
        # The star outside the curves has no mass.
        assert np.ma.is_masked(table["mass"][2]) or np.isnan(table["mass"][2])
        if suffix == ".ecsv":
            assert table.meta["family"] and table.meta["version"]
            assert table.meta["references"]
            assert table["mass"].description == "white-dwarf mass"
            assert table["mass"].meta["ucd"] == "phys.mass"
        if suffix == ".vot":
            field = votable.parse(chosen[-1]).get_first_table().get_field_by_id("mass")
            assert field.ucd == "phys.mass" and field.description == "white-dwarf mass"
        if suffix == ".fits":
            from astropy.io import fits
            header = fits.getheader(chosen[-1], 1)
            assert header["CREATOR"].startswith("albimass ")


@pytest.mark.parametrize("serialisation", ["binary2", "binary"])
def test_a_binary_votable_reads_as_the_csv(exe, stars, tmp_path, serialisation):
    plain = table_module.Table.read(str(stars), format="ascii.csv", delimiter=";")
    plain["flagged"] = np.array([True, False, True, False])
    plain["n"] = table_module.MaskedColumn(np.array([1, 2, 3, 4], dtype=np.int32),
                                           mask=[False, True, False, False])
    plain["vec"] = np.zeros((4, 3))
    written = votable.from_table(plain)
    written.get_first_table().get_field_by_id("n").values.null = -7
    path = tmp_path / f"stars-{serialisation}.vot"
    votable.writeto(written, str(path), tabledata_format=serialisation)
    fromvot = run(exe, "--bprp", "bp_rp", "--gabs", "phot_g_mean_mag", "--parallax", "parallax",
                  "--no-prob", str(path))
    same = STARS.splitlines()
    flagged = ["1", "0", "1", "0"]
    n = ["1", "", "3", "4"]
    # A text cell is quoted only where it holds the separator, a quote or a ";".
    lines = [same[0] + ";flagged;n"] + [row.replace('"a, b"', "a, b") + f";{flagged[k]};{n[k]}"
                                        for k, row in enumerate(same[1:])]
    (tmp_path / "same.csv").write_text("\n".join(lines) + "\n")
    fromcsv = run(exe, "--header", "--bprp", "bp_rp", "--gabs", "phot_g_mean_mag", "--parallax",
                  "parallax", "--no-prob", str(tmp_path / "same.csv"))
    assert fromvot.stdout == fromcsv.stdout
    assert f"table, {serialisation.upper()}) (left out, not one value a row: vec)" in fromvot.stderr
