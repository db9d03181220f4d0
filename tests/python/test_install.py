# cmake --install puts the program, its data, the manual page and the
# package where Debian's tools look for that prefix, and the installed tree
# runs as a normal user who cannot write there: grids go to the user's
# $XDG_CACHE_HOME, the web tool's files and logs to $XDG_STATE_HOME, and
# nothing is written below the prefix. Run as root, the tree is used as
# uid 65534 (nobody).
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import sysconfig
import tempfile
import time

import pytest

from conftest import SOURCE, albimass

NOBODY = 65534


@pytest.fixture(scope="module")
def tree():
    """An installed tree below a prefix in a folder every user may read, and
    a home folder of the user who runs it."""
    build = os.environ.get("ALBIMASS_BUILD")
    cmake = shutil.which("cmake")
    if not build or not cmake:
        pytest.skip("needs the build folder (ALBIMASS_BUILD) and cmake")
    if os.geteuid() == 0 and not shutil.which("setpriv"):
        pytest.skip("running as root without setpriv: cannot run the tree as a normal user")
    top = pathlib.Path(tempfile.mkdtemp(prefix="albimass-install-", dir="/tmp"))
    try:
        top.chmod(0o755)
        prefix = top / "prefix"
        subprocess.run([cmake, "--install", build, "--prefix", str(prefix)], check=True,
                       capture_output=True, timeout=120)
        home = top / "home"
        home.mkdir()
        if os.geteuid() == 0:
            os.chown(home, NOBODY, NOBODY)
        yield prefix, home
    finally:
        shutil.rmtree(top, ignore_errors=True)


def files_below(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


def packages_of(prefix):
    # The folder Debian's python3 reads for /usr/local, with the prefix replaced.
    local = sysconfig.get_path("purelib", "posix_local") if "posix_local" in \
        sysconfig.get_scheme_names() else "/usr/local/lib/python3.11/dist-packages"
    return prefix / pathlib.Path(local).relative_to("/usr/local")


def as_user(home, command, **options):
    """`command` as a normal user with a fresh environment whose home and XDG
    folders are in `home`."""
    env = {"PATH": "/usr/bin:/bin", "HOME": str(home), "LANG": "C.UTF-8",
           "XDG_CACHE_HOME": str(home / "cache"), "XDG_STATE_HOME": str(home / "state"),
           "BROWSER": "true"}
    env.update(options.pop("env", {}))
    if os.geteuid() == 0:
        command = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                   *command]
    return subprocess.run(command, env=env, cwd=home, capture_output=True, text=True,
                          **options)


def test_install_puts_each_file_where_debian_looks(tree):
    prefix, _ = tree
    assert os.access(prefix / "bin" / "albimass", os.X_OK)
    assert (prefix / "share" / "albimass" / "data" / "DA").is_dir()
    assert (prefix / "share" / "albimass" / "data" / "plotly.min.js").is_file()
    assert (prefix / "share" / "albimass" / "installed").is_file()
    page = (prefix / "share" / "man" / "man1" / "albimass.1").read_text()
    assert page.startswith(f'.TH ALBIMASS 1 "" "albimass {albimass.__version__}"')
    models = (prefix / "share" / "man" / "man1" / "albimass-models.1").read_text()
    assert models.startswith(f'.TH ALBIMASS-MODELS 1 "" "albimass-models {albimass.__version__}"')
    for command in ("generate", "import", "sample", "tracks", "families"):
        assert f".TP\n\\fB{command}\\fR\n" in models, command
    doc = prefix / "share" / "doc" / "albimass"
    for name in ("LICENSE", "CITATION.cff", "README.md", "docs/design.md", "docs/python.md"):
        assert (doc / name).is_file(), name
    assert not list((doc / "docs").glob("*.roff"))  # the pages' sources stay behind
    assert (packages_of(prefix) / "albimass" / "__init__.py").is_file()
    assert (packages_of(prefix) / "albimass" / "_albimass.pyi").is_file()
    assert (packages_of(prefix) / "albimass" / "py.typed").is_file()
    man = shutil.which("man")
    if man:
        shown = subprocess.run([man, "-l", str(prefix / "share" / "man" / "man1" / "albimass.1")],
                               capture_output=True, text=True, env=dict(os.environ, MANWIDTH="80"),
                               timeout=60)
        assert "--version" in shown.stdout and "XDG_CACHE_HOME" in shown.stdout


def test_installed_program_runs_as_a_normal_user(tree):
    prefix, home = tree
    before = files_below(prefix)
    exe = str(prefix / "bin" / "albimass")
    samples = str(prefix / "share" / "albimass" / "data" / "samples.csv")
    done = as_user(home, [exe, "-e", "--header", samples], timeout=300)
    assert done.returncode == 0, done.stderr
    built = subprocess.run([os.environ["ALBIMASS_EXE"], "-e", "--header",
                            str(SOURCE / "data" / "samples.csv")], capture_output=True,
                           text=True, check=True, timeout=300)
    assert done.stdout == built.stdout
    # The grid cache is named by the version and the installed curves' fingerprint.
    fingerprint = (prefix / "share" / "albimass" / "data" / "curves.sha256").read_text()
    assert len(fingerprint) == 64
    grids = home / "cache" / "albimass" / f"{albimass.__version__}-{fingerprint[:12]}" / \
        (prefix / "share" / "albimass").relative_to("/")
    assert (grids / "DA.grid").is_file() and (grids / "DB.grid").is_file()
    assert (home / "cache").stat().st_mode & 0o777 == 0o700
    assert files_below(prefix) == before
    # The version needs no folder at all.
    assert as_user(home, [exe, "--version"], timeout=60).stdout == \
        f"albimass {albimass.__version__}\n"


def test_installed_web_tool_keeps_its_files_in_the_state_folder(tree):
    prefix, home = tree
    before = files_below(prefix)
    command = [str(prefix / "bin" / "albimass"), "--tcpport", "0"]
    if os.geteuid() == 0:
        command = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                   *command]
    env = {"PATH": "/usr/bin:/bin", "HOME": str(home), "BROWSER": "true",
           "XDG_CACHE_HOME": str(home / "cache"), "XDG_STATE_HOME": str(home / "state")}
    server = subprocess.Popen(command, env=env, cwd=home, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
    try:
        log = ""
        deadline = time.monotonic() + 120
        while "opening webserver" not in log and time.monotonic() < deadline:
            line = server.stderr.readline()
            if not line:
                break
            log += line
        assert "opening webserver" in log, log
        logs = home / "state" / "albimass" / "log"
        deadline = time.monotonic() + 30
        while not (logs / "error.log").exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        assert (logs / "access.log").is_file() and (logs / "error.log").is_file()
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
    assert files_below(prefix) == before


def test_installed_package_uses_the_users_cache(tree):
    prefix, home = tree
    before = files_below(prefix)
    script = ("import albimass; m = albimass.Model(); "
              "print(albimass.default_installation()); print(m.grid_folder); "
              "print(m.estimate(0.0958, 12.098, 0.923).mass); print(albimass.__version__)")
    done = as_user(home, [sys.executable, "-c", script],
                   env={"PYTHONPATH": str(packages_of(prefix))}, timeout=300)
    assert done.returncode == 0, done.stderr
    folder, grids, mass, version = done.stdout.split()
    assert pathlib.Path(folder) == prefix / "share" / "albimass"
    fingerprint = (prefix / "share" / "albimass" / "data" / "curves.sha256").read_text()[:12]
    assert pathlib.Path(grids) == home / "cache" / "albimass" / f"{version}-{fingerprint}" / \
        (prefix / "share" / "albimass").relative_to("/")
    assert (pathlib.Path(grids) / "DA.extra.grid").is_file()
    assert abs(float(mass) - 0.622) < 0.001
    assert version == albimass.__version__
    assert files_below(prefix) == before
