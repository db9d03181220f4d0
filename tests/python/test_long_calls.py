# Long calls: Ctrl-C (a real SIGINT sent to a child process) stops sample
# and estimate mid-call, and sample shows a progress bar when asked or
# watched.
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from conftest import albimass
from albimass import _progress

# The child puts Python's Ctrl-C handler back (a shell may start it with
# SIGINT ignored), says "go" as the call starts, and prints how long the
# interrupted call ran; with a reference call first, how long that took.
CHILD = """
import signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)
import numpy as np, albimass
model = albimass.Model()
def call():
{call}
full = None
if {reference}:
    start = time.perf_counter()
    call()
    full = time.perf_counter() - start
print("go", flush=True)
start = time.perf_counter()
try:
    call()
except KeyboardInterrupt:
    print("interrupted", time.perf_counter() - start, full, flush=True)
"""

# A Monte Carlo that would run for hours, on one thread and on four; a
# dereddened lookup of three million stars on one thread.
CALLS = {
    "sample 1 thread": ("    model.sample(np.full(100, 0.1), 17.0, 10.0, 0.9, bp_rp_err=0.02,"
                        " g_err=0.01, parallax_err=0.3, draws=10**9, threads=1)", False),
    "sample 4 threads": ("    model.sample(np.full(100, 0.1), 17.0, 10.0, 0.9, bp_rp_err=0.02,"
                         " g_err=0.01, parallax_err=0.3, draws=10**9, threads=4)", False),
    "estimate": ("    model.estimate(np.linspace(-0.3, 0.8, 3_000_000), 12.0, 0.9, ebv=0.05,"
                 " ages=False, threads=1)", True),
}


@pytest.mark.parametrize("name", CALLS)
def test_ctrl_c_stops_a_call_mid_way(name):
    call, reference = CALLS[name]
    script = CHILD.format(call=call, reference=reference)
    child = subprocess.Popen(["bash", "-c", 'ulimit -f 1000; exec "$0" -c "$1"', sys.executable,
                              script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=os.environ)
    try:
        assert child.stdout.readline().strip() == "go"
        time.sleep(0.05)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    words = out.split()
    assert words[0] == "interrupted", out + err
    ran = float(words[1])
    if reference:
        # Stopped well before the whole call would have ended.
        assert ran < float(words[2]) / 2, out


def test_a_progress_bar_counts_the_stars_when_asked(model, capsys, monkeypatch):
    monkeypatch.setattr(_progress, "DELAY", 0.0)
    args = (np.linspace(0.0, 0.5, 40), 17.0, 10.0, 0.9)
    errors = {"bp_rp_err": 0.02, "g_err": 0.01, "parallax_err": 0.3, "draws": 50}
    shown = model.sample(*args, **errors, threads=2, progress=True)
    err = capsys.readouterr().err
    assert "sample" in err and "100%" in err and "40.0/40.0" in err
    # Not watched (standard error is no terminal here), and not asked: no bar.
    for progress in (None, False):
        quiet = model.sample(*args, **errors, threads=2, progress=progress)
        assert capsys.readouterr().err == ""
        assert np.array_equal(quiet.mass, shown.mass, equal_nan=True)


def test_the_bar_is_on_by_default_only_when_watched(monkeypatch):
    class Stream:
        def __init__(self, tty):
            self.tty = tty

        def isatty(self):
            return self.tty

    monkeypatch.delitem(sys.modules, "IPython", raising=False)
    for tty in (True, False):
        monkeypatch.setattr(sys, "stderr", Stream(tty))
        assert _progress._watched() is tty
