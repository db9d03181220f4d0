# The result columns of --quantities: for every column and each choice
# that changes them, the command line, the web tool's download and the
# Python package's estimate_table give the same numbers, bit for bit.
import io
import os
import re
import socket
import subprocess
import time
import urllib.request
import uuid

import numpy as np
import pandas as pd
import pytest

from conftest import SOURCE, albimass

NAMES = ["mass", "teff", "logg", "radius", "mbol", "cooling_age", "initial_mass", "ms_age",
         "total_age"]

# Stars inside, at the edges of and outside the curves, with an E(B-V), an
# apparent G and a parallax (G - 5 log10(100 / parallax) is the gabs).
STARS = """bprp;gabs;prob;ebv;g;parallax
0.0958;12.098;0.923;0.01;14.1;39.8
0.3;13.5;0.2;0.0;15.0;50.0
-0.2;10.5;0.7;0.03;13.2;30.0
0.5;14.2;0.6;0.02;16.0;44.0
0.02;11.9;0.1;0.05;12.9;70.0
1.1;15.5;0.95;0.0;17.5;40.0
5.0;12.0;0.9;0.0;14.0;40.0
0.1;11.5;nan;0.01;13.0;50.0
0.001;12.0;0.8;0.0;14.0;40.0
-0.45;9.8;0.4;0.0;12.0;35.0
"""

# (command-line options, estimate_table arguments)
CASES = [
    ([], {}),
    (["--no-prob"], {"prob": None}),
    (["--ebv", "ebv"], {"ebv": "ebv"}),
    (["--ebv", "ebv", "--rv", "2.5", "--no-prob"], {"ebv": "ebv", "r_v": 2.5, "prob": None}),
    (["--parallax", "parallax", "--gabs", "g"], {"abs_g": None, "g": "g", "parallax": "parallax"}),
    (["--ifmr", "elbadry2018", "--lifetimes", "parsec", "--feh", "-0.5"],
     {"ifmr": "elbadry2018", "lifetimes": "parsec", "feh": -0.5}),
    (["--lifetimes", "mist_rotating", "--age-unit", "Gyr"],
     {"lifetimes": "mist_rotating", "age_unit": "Gyr"}),
]


def python_table(model, arguments):
    table = pd.read_csv(io.StringIO(STARS), sep=";")
    given = {"bp_rp": "bprp", "abs_g": "gabs", "prob": "prob", **arguments}
    return model.estimate_table(table, **given)


def read_results(text, nulls):
    rows = text.splitlines()
    header = rows[0].split(";")
    cells = [row.split(";") for row in rows[1:]]
    return header, {name: [row[k] for row in cells] for k, name in enumerate(header)}


def values(cells, nulls):
    none = "" if nulls else "0.0"
    return np.array([np.nan if c == none else float(c) for c in cells])


def same(expected, got):
    expected = np.asarray(expected, dtype=float)
    return np.array_equal(expected.view(np.int64), got.view(np.int64)) or (
        np.array_equal(np.isnan(expected), np.isnan(got)) and
        np.array_equal(expected[~np.isnan(expected)], got[~np.isnan(got)]))


def checkagrees(text, python, nulls):
    header, columns = read_results(text, nulls)
    added = [name for name in python.columns if name not in STARS.split("\n")[0].split(";")]
    assert header[6:] == added
    for name in added:
        if name == "flag":
            assert [int(c) for c in columns[name]] == list(python[name]), name
            continue
        expected = np.asarray(python[name], dtype=float)
        got = values(columns[name], nulls)
        if not nulls:
            expected = np.where(expected == 0.0, np.nan, expected)  # 0.0 stands for none
        assert same(expected, got), (name, expected, got)


@pytest.fixture(scope="module")
def inputfile(tmp_path_factory):
    path = tmp_path_factory.mktemp("quantities") / "stars.csv"
    path.write_text(STARS)
    return path


@pytest.mark.parametrize("options, arguments", CASES)
@pytest.mark.parametrize("nulls", [False, True])
def test_command_line_columns_are_pythons(exe, model, inputfile, options, arguments, nulls):
    python = python_table(model, arguments)
    command = [exe, "-e", "--header", "--quantities", "all", *options, str(inputfile)]
    if nulls:
        command.append("--nulls")
    done = subprocess.run(command, capture_output=True, text=True, timeout=120, check=True)
    checkagrees(done.stdout, python, nulls)


@pytest.mark.parametrize("asked", [["teff", "mass"], ["flag", "total_age", "logg"], ["radius"]])
def test_named_columns_come_in_the_order_named(exe, model, inputfile, asked):
    done = subprocess.run([exe, "-e", "--header", "--quantities", ",".join(asked),
                           str(inputfile)], capture_output=True, text=True, timeout=120,
                          check=True)
    header, columns = read_results(done.stdout, False)
    assert header == STARS.split("\n")[0].split(";") + asked
    python = python_table(model, {})
    for name in asked:
        if name != "flag":
            expected = np.where(python[name] == 0.0, np.nan, python[name])
            assert same(expected, values(columns[name], False)), name


def test_every_line_of_a_large_input_in_order(exe, model, tmp_path):
    # Large enough for the loop on every processor: the pieces keep their order.
    rng = np.random.default_rng(5)
    count = 60000
    bprp = rng.uniform(-0.5, 1.2, count).round(4)
    gabs = rng.uniform(9.5, 16.0, count).round(4)
    prob = rng.uniform(0, 1, count).round(3)
    bprp[bprp == 0.0] = 0.001  # the command line reads 0.0 as no colour
    path = tmp_path / "many.csv"
    lines = ["bprp;gabs;prob"] + [f"{a};{b};{c}" for a, b, c in zip(bprp, gabs, prob)]
    path.write_text("\n".join(lines) + "\n")
    done = subprocess.run(["/bin/bash", "-c", 'ulimit -f 100000; exec "$@"', "run", exe, "-e",
                           "--header", "--quantities", "mass,cooling_age,flag", str(path)],
                          capture_output=True, text=True, timeout=120, check=True)
    header, columns = read_results(done.stdout, False)
    assert [float(v) for v in columns["bprp"]] == list(bprp)
    table = pd.DataFrame({"bprp": bprp, "gabs": gabs, "prob": prob})
    python = model.estimate_table(table, bp_rp="bprp", abs_g="gabs", prob="prob")
    for name in ("mass", "cooling_age"):
        expected = np.where(python[name] == 0.0, np.nan, python[name])
        assert same(expected, values(columns[name], False)), name
    assert [int(c) for c in columns["flag"]] == list(python["flag"])
    valued = int(np.count_nonzero(~np.isnan(python["mass"])))
    assert f"results with a value: {valued} of {count}" in done.stderr


@pytest.mark.parametrize("options, message", [
    (["--quantities", "mass,Teff"], "no column Teff;"),
    (["--quantities", "mass_da"], "no column mass_da;"),
    (["--quantities", "total_age", "--ifmr", "nosuch"], "--ifmr"),
    (["--quantities", "total_age", "--feh", "3"], "lies outside the mist tables"),
    (["--quantities", "mass", "--age-unit", "Myr"], "--age-unit"),
])
def test_a_column_that_cannot_be_made_is_refused(exe, inputfile, options, message):
    done = subprocess.run([exe, "-e", "--header", *options, str(inputfile)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode != 0
    assert message in done.stderr
    assert done.stdout == ""


def test_default_output_is_unchanged_beside_the_new_options(exe, inputfile):
    plain = subprocess.run([exe, "-e", "--header", str(inputfile)], capture_output=True,
                           timeout=120, check=True).stdout
    aged = subprocess.run([exe, "-e", "--header", "--ifmr", "elbadry2018", str(inputfile)],
                          capture_output=True, timeout=120, check=True).stdout
    assert plain == aged


# ---- the web tool ------------------------------------------------------------


def freeport():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def webtool(exe, tmp_path_factory):
    home = tmp_path_factory.mktemp("webhome")
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env.update({"BROWSER": "true", "HOME": str(home)})
    for attempt in range(5):
        port = freeport()
        errors = open(home / f"stderr{attempt}", "w+")
        server = subprocess.Popen([exe, "-l", str(home / "log"), "--tcpport", str(port)],
                                  env=env, cwd=home, stdout=subprocess.DEVNULL, stderr=errors)
        deadline = time.monotonic() + 60
        token = None
        while time.monotonic() < deadline and server.poll() is None:
            errors.seek(0)
            found = re.search(rf"http://127\.0\.0\.1:{port}(/\w*)/\?token=(\w+)",
                              errors.read())
            if found:
                prefix, token = found.group(1), found.group(2)
                break
            time.sleep(0.05)
        if token:
            break
        server.kill()
        server.wait()
    else:
        pytest.fail("the web tool did not start")
    yield port, prefix, token
    server.terminate()
    server.wait(timeout=30)


def upload(port, prefix, token, text, fields):
    boundary = uuid.uuid4().hex
    parts = []
    for name, value in fields.items():
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n'
                     f'{value}\r\n')
    parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="myfile"; '
                 f'filename="stars.csv"\r\nContent-Type: text/csv\r\n\r\n{text}\r\n')
    body = ("".join(parts) + f"--{boundary}--\r\n").encode()
    request = urllib.request.Request(
        f"http://127.0.0.1:{port}{prefix}/upload", data=body, method="POST",
        headers={"Content-Type": f"multipart/form-data; boundary={boundary}",
                 "Cookie": f"albimass-{port}={token}"})
    with urllib.request.urlopen(request, timeout=120) as answer:
        return answer.read().decode()


@pytest.mark.parametrize("options", [options for options, _ in CASES] +
                         [["--keep-rows"], ["--keep-rows", "--no-prob", "--ebv", "ebv"]])
def test_web_download_is_the_command_lines(exe, webtool, inputfile, options):
    port, prefix, token = webtool
    fields = {"separator": ";", "decimal": ".", "header": "on", "bprp": "bprp", "gabs": "gabs",
              "prob": "prob", "quantities": "all", "nulls": "on"}
    k = 0
    while k < len(options):
        name = options[k].lstrip("-")
        if name in ("no-prob", "keep-rows"):
            fields[name] = "on"
            k += 1
        else:
            fields[name] = options[k + 1]
            k += 2
    got = upload(port, prefix, token, STARS, fields)
    command = [exe, "-e", "--header", "--quantities", "all", "--nulls", *options, str(inputfile)]
    expected = subprocess.run(command, capture_output=True, text=True, timeout=120,
                              check=True).stdout
    assert got == expected


@pytest.mark.parametrize("options", [[], ["--no-prob"]])
def test_nulls_empty_the_default_columns_without_a_value(exe, inputfile, options):
    command = [exe, "-e", "--header", *options, str(inputfile)]
    plain = subprocess.run(command, capture_output=True, text=True, timeout=120,
                           check=True).stdout
    nulls = subprocess.run(command + ["--nulls"], capture_output=True, text=True, timeout=120,
                           check=True).stdout
    expected = [";".join("" if k >= 6 and v == "0.0" else v for k, v in enumerate(row.split(";")))
                for row in plain.splitlines()]
    assert nulls.splitlines() == expected
    assert any(row.endswith(";") for row in expected)


# ---- one row for every line ----------------------------------------------------

KEEP = """bprp;gabs;prob;plx
0.0958;14.1;0.923;40
;13.5;0.2;40
0.3;15.0;0.2;-1
0.1;abc;0.5;40
0.3;15.5;0.2;40
0.0;14.0;0.5;40
0.2;14.5;0.5;
-0.1;13.0;0.6;35
"""
REASONS = ["", "no colour", "no parallax", "bad line", "filtered", "no colour", "no parallax",
           ""]


@pytest.mark.parametrize("options", [[], ["--no-prob"], ["--quantities", "mass,teff,flag"],
                                     ["--quantities", "all", "--nulls", "--no-prob"]])
def test_keep_rows_writes_every_line_with_its_reason(exe, tmp_path, options):
    path = tmp_path / "keep.csv"
    path.write_text(KEEP)
    base = [exe, "-e", "--header", "--parallax", "plx", "--gabs", "gabs", "--max-bprp", "0.25",
            *options, str(path)]
    kept = subprocess.run(base + ["--keep-rows"], capture_output=True, text=True, timeout=120,
                          check=True)
    # Without --keep-rows a line that does not read ends the run: left out there.
    readable = tmp_path / "readable.csv"
    readable.write_text(KEEP.replace("0.1;abc;0.5;40\n", ""))
    plain = subprocess.run(base[:-1] + [str(readable)], capture_output=True, text=True,
                           timeout=120, check=True).stdout.splitlines()
    rows = kept.stdout.splitlines()
    assert rows[0] == plain[0] + ";reason"
    lines = KEEP.splitlines()
    assert len(rows) == len(lines)
    assert [row.rsplit(";", 1)[1] for row in rows[1:]] == REASONS
    samples = iter(plain[1:])
    width = len(plain[0].split(";"))
    for line, row, reason in zip(lines[1:], rows[1:], REASONS):
        assert row.startswith(line + ";")
        if reason:
            # The results empty, in the columns of the others.
            assert row == line + ";" * (width - 4) + ";" + reason
        else:
            assert row == next(samples) + ";"
    assert next(samples, None) is None
    assert "input lines: 8 read, 8 written, 6 dropped" in kept.stderr


def test_keep_rows_keeps_the_order_of_a_large_input(exe, tmp_path):
    rng = np.random.default_rng(9)
    count = 50000
    lines = ["bprp;gabs;prob"]
    for k in range(count):
        bprp = "" if k % 7 == 3 else f"{rng.uniform(0.001, 1.2):.4f}"
        lines.append(f"{bprp};{rng.uniform(9.5, 16.0):.4f};{k}")
    path = tmp_path / "many.csv"
    path.write_text("\n".join(lines) + "\n")
    for options in ([], ["--quantities", "mass"]):
        done = subprocess.run(["/bin/bash", "-c", 'ulimit -f 100000; exec "$@"', "run", exe,
                               "-e", "--header", "--keep-rows", *options, str(path)],
                              capture_output=True, text=True, timeout=120, check=True)
        rows = done.stdout.splitlines()[1:]
        assert [row.split(";")[2] for row in rows] == [str(k) for k in range(count)]
        wrong = [row for k, row in enumerate(rows) if row.endswith(";no colour") != (k % 7 == 3)]
        assert wrong == [], options
