# The examples in the package's docstrings run and give what they show.
import doctest

import pytest

from conftest import albimass  # noqa: F401  (skips the tests when the module was not built)


@pytest.mark.parametrize("name", ["albimass", "albimass.dask"])
def test_docstring_examples(name):
    module = __import__(name, fromlist=["_"])
    if name == "albimass.dask":
        pytest.importorskip("dask.dataframe")
    failures, tried = doctest.testmod(module, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert tried > 0 and failures == 0
