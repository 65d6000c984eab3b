"""The build backend of pip install .: setuptools' own, asking for cmake and
pybind11 from the package index only where the system has none, so that a
build offline (--no-build-isolation, python3 -m build --no-isolation) from
Debian's cmake and pybind11-dev is not refused for their lack as Python
packages."""
import glob
import os
import re
import shutil
import subprocess

from setuptools import build_meta as _setuptools
from setuptools.build_meta import *  # noqa: F401,F403 (the hooks not changed here)

MinimumCmake = (3, 20)


def _has_cmake():
    cmake = shutil.which("cmake")
    if cmake is None:
        return False
    try:
        said = subprocess.run([cmake, "--version"], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return False
    found = re.search(r"(\d+)\.(\d+)", said)
    return found is not None and (int(found[1]), int(found[2])) >= MinimumCmake


def _has_pybind11():
    try:
        import pybind11  # noqa: F401 (an environment's, from the package index)
        return True
    except ImportError:
        pass
    # The CMake package of a system's pybind11 (Debian: pybind11-dev).
    prefixes = ["/usr", "/usr/local"] + [p for p in os.environ.get("CMAKE_PREFIX_PATH", "").split(os.pathsep) if p]
    return any(glob.glob(os.path.join(p, pattern, "pybind11Config.cmake"))
               for p in prefixes for pattern in ("lib/cmake/pybind11", "lib/*/cmake/pybind11", "share/cmake/pybind11"))


def _missing():
    wanted = []
    if not _has_cmake():
        wanted.append("cmake>=%d.%d" % MinimumCmake)
    if not _has_pybind11():
        wanted.append("pybind11>=2.10")
    return wanted


def get_requires_for_build_wheel(config_settings=None):
    return _setuptools.get_requires_for_build_wheel(config_settings) + _missing()


def get_requires_for_build_editable(config_settings=None):
    return _setuptools.get_requires_for_build_editable(config_settings) + _missing()
