# tools/fitmodels.py: runs as a program, writes its header only after a
# whole fit, and reproduces the committed calibration from the tables.
import os
import subprocess

import pytest

from conftest import SOURCE, albimass

FIT = SOURCE / "tools" / "fitmodels.py"
TABLES = SOURCE / "tests" / "fixtures" / "montreal_2021" / "original"


def test_fit_runs_as_a_program():
    assert os.access(FIT, os.X_OK), "tools/fitmodels.py has no run bit"


@pytest.mark.parametrize("tables", ["missing", "empty"])
def test_failed_fit_leaves_the_old_header(tmp_path, tables):
    folder = tmp_path / "tables"
    if tables == "empty":
        folder.mkdir()
        (folder / "Table_Mass_0.2").write_text("")
    out = tmp_path / "modelfit.hpp"
    out.write_text("old\n")
    done = subprocess.run([str(FIT), "--out", str(out), str(folder)], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 1
    assert "cannot fit the tables in" in done.stderr
    assert out.read_text() == "old\n"
    left = sorted(p.name for p in tmp_path.iterdir())
    assert left == (["modelfit.hpp", "tables"] if tables == "empty" else ["modelfit.hpp"])


def test_fit_reproduces_the_committed_header(tmp_path):
    out = tmp_path / "modelfit.hpp"
    subprocess.run([str(FIT), "--out", str(out), str(TABLES)], check=True, capture_output=True,
                   timeout=300)
    assert out.read_bytes() == (SOURCE / "src" / "families" / "modelfit.hpp").read_bytes()
    assert [p.name for p in tmp_path.iterdir()] == ["modelfit.hpp"]  # no temporary left


def test_citation_names_this_version_and_the_licence():
    yaml = pytest.importorskip("yaml")
    citation = yaml.safe_load((SOURCE / "CITATION.cff").read_text())
    assert citation["cff-version"] == "1.2.0"
    assert citation["version"] == albimass.__version__
    assert citation["license"] == "MIT"
    assert (SOURCE / "LICENSE").read_text().startswith("MIT License\n")
    # Every reference is one the model documentation lists too.
    models = (SOURCE / "docs" / "models.md").read_text()
    for reference in citation["references"]:
        first = reference["authors"][0]["family-names"]
        assert f"{first}, " in models and str(reference["year"]) in models, first
