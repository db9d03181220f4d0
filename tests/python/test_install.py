# cmake --install puts the package where Debian's python3 looks for that
# prefix, and the installed package finds its installation data there.
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest


def test_installed_package_opens_its_installation(tmp_path):
    build = os.environ.get("ALBIMASS_BUILD")
    cmake = shutil.which("cmake")
    if not build or not cmake:
        pytest.skip("needs the build folder (ALBIMASS_BUILD) and cmake")
    prefix = tmp_path / "prefix"
    subprocess.run([cmake, "--install", build, "--prefix", str(prefix)], check=True,
                   capture_output=True)
    # The folder Debian's python3 reads for /usr/local, with the prefix replaced.
    local = sysconfig.get_path("purelib", "posix_local") if "posix_local" in \
        sysconfig.get_scheme_names() else "/usr/local/lib/python3.11/dist-packages"
    relative = pathlib.Path(local).relative_to("/usr/local")
    packages = prefix / relative
    assert (packages / "albimass" / "__init__.py").is_file()
    script = ("import albimass; m = albimass.Model(); "
              "print(albimass.default_installation()); "
              "print(m.estimate(0.0958, 12.098, 0.923).mass)")
    env = dict(os.environ, PYTHONPATH=str(packages))
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                          text=True, check=True, cwd=tmp_path)
    folder, mass = done.stdout.split()
    assert pathlib.Path(folder) == prefix / "share" / "albimass"
    assert abs(float(mass) - 0.622) < 0.001
    assert (prefix / "share" / "albimass" / "data" / "DA.extra.grid").is_file()
