# The floors of the package's modules (tests/floors.py): an import that runs
# up to a higher module, or back into the package's __init__, is a fault.
import runpy
import shutil
import types

import pytest

from conftest import SOURCE

# The checker is a script of the tests folder, not a module of the package.
floors = types.SimpleNamespace(**runpy.run_path(str(SOURCE / "tests" / "floors.py")))


@pytest.fixture
def package(tmp_path):
    shutil.copytree(SOURCE / "python" / "albimass", tmp_path / "python" / "albimass")
    return tmp_path


def test_the_package_as_it_is_keeps_its_floors(package):
    assert floors.modulefaults(package) == []


@pytest.mark.parametrize("module, line, fault", [
    ("_progenitors", "from . import Model", "imports Model"),  # a name of __init__
    ("_columns", "import albimass", "imports __init__"),
    ("_arguments", "from albimass._model import Model", "imports _model"),
    ("_result", "def later():\n    from ._progenitors import FLAGS", "imports _progenitors"),
    ("_families", "from ._families import x\nfrom .. import y", "imports __init__"),
    ("_installation", "from ._families import record", "imports _families"),  # same floor
])
def test_an_import_that_runs_up_is_named(package, module, line, fault):
    path = package / "python" / "albimass" / (module + ".py")
    path.write_text(path.read_text() + "\n" + line + "\n")
    faults = floors.modulefaults(package)
    assert len(faults) == 1 and fault in faults[0] and module in faults[0], faults


def test_a_module_without_a_floor_is_named(package):
    (package / "python" / "albimass" / "_new.py").write_text("")
    assert floors.modulefaults(package) == ["python/albimass/_new.py: not on a floor of the package"]
