# One installation opened by several processes at once, the command line
# and Python mixed: whoever builds holds the data folder's lock, the others
# wait, and every process gives the same numbers as a run alone.
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

from conftest import SOURCE, makeinstallation, readresults

PYTHON = """
import sys, numpy as np, albimass
rows = open(sys.argv[2]).read().splitlines()[1:]
v = np.array([[float(x) for x in r.split(";")[:3]] for r in rows])
m = albimass.Model(sys.argv[1], grid=int(sys.argv[3]), force=sys.argv[4] == "1")
r = m.estimate(v[:, 0], v[:, 1], v[:, 2], extras=False)
np.save(sys.argv[5], np.stack([r.mass, r.teff], axis=1))
"""


@pytest.fixture
def shared(tmp_path, exe):
    top = makeinstallation(tmp_path / "inst")
    shutil.copy(exe, top / "albimass")
    shutil.copy(SOURCE / "data" / "samples.csv", tmp_path / "samples.csv")
    return top


def startall(top, tmp, grid, force, count):
    """`count` command-line runs and `count` Python opens, started at once."""
    env = dict(os.environ, PYTHONPATH=os.environ.get("PYTHONPATH", ""), BROWSER="true")
    started = []
    for k in range(count):
        flags = ["-f"] if force and k % 2 == 0 else []
        started.append(subprocess.Popen(
            ["/bin/bash", "-c", "ulimit -f 200000; exec \"$@\"", "run", str(top / "albimass"),
             "-e", "--header", "-g", str(grid), *flags, str(tmp / "samples.csv"),
             "-o", str(tmp / f"out{k}.csv")],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env))
        started.append(subprocess.Popen(
            [sys.executable, "-c", PYTHON, str(top), str(tmp / "samples.csv"), str(grid),
             "1" if force and k % 2 == 1 else "0", str(tmp / f"py{k}.npy")],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env))
    for process in started:
        _, errors = process.communicate(timeout=240)
        assert process.returncode == 0, errors.decode(errors="replace")


@pytest.mark.parametrize("force", [False, True])
def test_processes_on_one_empty_data_folder_agree(shared, tmp_path, force):
    grid, count = 90, 4
    startall(shared, tmp_path, grid, force, count)
    first = (tmp_path / "out0.csv").read_bytes()
    for k in range(count):
        assert (tmp_path / f"out{k}.csv").read_bytes() == first, k
    cli = readresults(first.decode(), 2)
    for k in range(count):
        assert np.array_equal(np.load(tmp_path / f"py{k}.npy"), cli, equal_nan=True), k
    # The same as a run alone, after the others: no star lost its value.
    alone = subprocess.run([str(shared / "albimass"), "-e", "--header", "-g", str(grid),
                            str(tmp_path / "samples.csv")], capture_output=True, check=True)
    assert alone.stdout == first
    assert 0 < np.isnan(cli[:, 0]).sum() < len(cli) // 2
    left = [p.name for p in (shared / "data").iterdir() if ".albimass." in p.name]
    assert left == []


def test_the_data_folder_stays_locked_while_python_builds(tmp_path):
    # A model that builds the grids holds its data folder's lock from
    # before the first file of the build is begun until the grids are
    # loaded: while one of its files is being written (a marked temporary
    # name beside the target), no one else can take the lock.
    import fcntl
    import time
    top = makeinstallation(tmp_path / "inst")
    data = top / "data"
    env = dict(os.environ, PYTHONPATH=os.environ.get("PYTHONPATH", ""))
    opening = subprocess.Popen(
        [sys.executable, "-c", "import sys, albimass; albimass.Model(sys.argv[1], grid=150)",
         str(top)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    mark = f".albimass.{opening.pid}."
    seen = False
    deadline = time.monotonic() + 60
    while not seen and opening.poll() is None and time.monotonic() < deadline:
        seen = any(mark in p.name for p in data.iterdir())
        if not seen:
            time.sleep(0.0005)
    assert seen, "no file of the build was seen being written"
    with open(data / "albimass.lock", "rb") as lock:
        with pytest.raises(BlockingIOError):
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    _, errors = opening.communicate(timeout=120)
    assert opening.returncode == 0, errors.decode(errors="replace")
    assert (data / "DB.grid").is_file()
