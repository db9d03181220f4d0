# Shared fixtures of the Python package tests: the package from the build
# tree (skipped when it was not built), the command line beside it, and
# private installations made of copies of the shipped curves.
import os
import pathlib
import shutil
import subprocess

import numpy as np
import pytest

try:
    import albimass
except ImportError as error:  # every test is skipped, see below
    albimass = None
    MISSING = f"the albimass Python module was not built ({error})"


def pytest_collection_modifyitems(config, items):
    if albimass is None:
        for item in items:
            item.add_marker(pytest.mark.skip(reason=MISSING))

SOURCE = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def model():
    return albimass.Model()


@pytest.fixture(scope="session")
def exe():
    path = os.environ.get("ALBIMASS_EXE")
    if not path:
        path = str(albimass.default_installation() / "albimass")
    if not os.access(path, os.X_OK):
        pytest.skip("the albimass program was not built")
    return path


@pytest.fixture(scope="session")
def samples():
    """bprp, gabs, prob of the shipped sample file, read as the program reads them."""
    rows = (SOURCE / "data" / "samples.csv").read_text().splitlines()[1:]
    values = np.array([[float(v) for v in row.split(";")[:3]] for row in rows])
    return values[:, 0], values[:, 1], values[:, 2]


def runcli(exe, *arguments, input_text=None):
    done = subprocess.run([exe, *arguments], input=input_text, capture_output=True,
                          text=True, check=True)
    return done.stdout


def readresults(text, fields):
    """The computed fields of a results CSV, 0.0 turned into NaN."""
    rows = text.splitlines()[1:]
    values = np.array([[float(v) for v in row.split(";")[-fields:]] for row in rows])
    values[values == 0.0] = np.nan
    return values


def makeinstallation(folder, header=None):
    """A private installation with copies of the shipped curves; `header`
    replaces the header line of every curve file."""
    for name in ("DA", "DB"):
        target = folder / "data" / name
        shutil.copytree(SOURCE / "data" / name, target)
        if header is not None:
            for file in target.glob("*.dat"):
                lines = file.read_text().splitlines(keepends=True)
                file.write_text(header + "\n" + "".join(lines[1:]))
    return folder
