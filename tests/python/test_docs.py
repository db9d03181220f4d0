# The examples in the package's docstrings and in docs/python.md run and give
# what they show.
import doctest
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

from conftest import SOURCE, albimass  # noqa: F401  (skips the tests when the module was not built)


# The modules whose docstrings show examples: each public name is defined in
# one of them (the package itself holds the module's overview and Estimate).
@pytest.mark.parametrize("name", ["albimass", "albimass._model", "albimass._families",
                                  "albimass._installation", "albimass._magnitudes",
                                  "albimass.dask"])
def test_docstring_examples(name):
    module = __import__(name, fromlist=["_"])
    if name == "albimass.dask":
        pytest.importorskip("dask.dataframe")
    failures, tried = doctest.testmod(module, extraglobs={"np": np},
                                      optionflags=doctest.NORMALIZE_WHITESPACE)
    assert tried > 0 and failures == 0


def marked_blocks():
    text = (SOURCE / "docs" / "python.md").read_text()
    return re.findall(r"<!-- run by tests/python/test_docs.py -->\n```python\n(.*?)```", text,
                      re.S)


def test_worked_example_runs_and_draws_its_figure(tmp_path):
    pytest.importorskip("matplotlib")
    pytest.importorskip("astropy")
    blocks = marked_blocks()
    assert len(blocks) == 1
    shutil.copy(SOURCE / "tests" / "fixtures" / "gaia_dr3_wd.ecsv", tmp_path)
    script = tmp_path / "example.py"
    script.write_text(blocks[0])
    done = subprocess.run(f"ulimit -f 20000; exec {sys.executable} example.py", shell=True,
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "total_age" in done.stdout and "cummings2018_mist" in done.stdout
    assert "Gyr" in done.stdout and "solMass" in done.stdout
    figure = (tmp_path / "wd_ages.png").read_bytes()
    assert figure[:8] == b"\x89PNG\r\n\x1a\n" and len(figure) > 10000
