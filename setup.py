"""The build of pip install . (pyproject.toml): the project's own CMake build
(CMakeLists.txt) run by setuptools, and what it makes packaged as a wheel:
the module oxelcheck with its native part; the program oxelcheck into the
environment's bin; its HDF5 module into lib/oxelcheck, where the program
looks for it (../lib/oxelcheck from its folder); its manual page.

OXELCHECK_CMAKE_ARGS adds options to the CMake configuration (such as
-DOXELCHECK_HDF5=OFF); CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs."""
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

Here = os.path.dirname(os.path.abspath(__file__))


def project_version():
    """project(oxelcheck VERSION ...) of CMakeLists.txt: the one place the version is written."""
    with open(os.path.join(Here, "CMakeLists.txt"), encoding="utf-8") as lists:
        found = re.search(r"project\(oxelcheck VERSION (\S+)", lists.read())
    if found is None:
        sys.exit("setup.py: CMakeLists.txt has no project(oxelcheck VERSION ...)")
    return found[1]


def run(command):
    print("setup.py: " + shlex.join(command), flush=True)
    subprocess.run(command, check=True)


class CMakeBuild(build_ext):
    """Builds the native part by CMake; the program's files, staged by
    cmake --install, become the wheel's data (installed under the
    environment's prefix)."""

    def build_extension(self, ext):
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        stage = os.path.abspath(os.path.join(self.build_temp, "stage"))
        configure = ["cmake", "-S", Here, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DOXELCHECK_TESTS=OFF",
                     "-DPython3_EXECUTABLE=" + sys.executable, "-DCMAKE_INSTALL_PREFIX=" + stage,
                     "-DCMAKE_INSTALL_LIBDIR=lib", "-DOXELCHECK_MODULE_DIR=lib/oxelcheck"]
        try:
            import pybind11  # an isolated build's, from the package index
            configure.append("-Dpybind11_DIR=" + pybind11.get_cmake_dir())
        except ImportError:
            pass  # the system's (Debian: pybind11-dev)
        configure += shlex.split(os.environ.get("OXELCHECK_CMAKE_ARGS", ""))
        run(configure)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        run(["cmake", "--build", build, "-j", jobs])
        native = glob.glob(os.path.join(build, "python", "oxelcheck", "_native*.so"))
        if len(native) != 1:
            sys.exit("setup.py: CMake built no Python module: pybind11 or numpy was not found for " + sys.executable)
        shutil.rmtree(stage, ignore_errors=True)
        run(["cmake", "--install", build, "--component", "program", "--prefix", stage])

        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(native[0], target)
        # The HDF5 writer, where it was built, beside the module that loads it.
        writer = os.path.join(build, "python", "oxelcheck", "oxelcheck-hdf5.so")
        if os.path.exists(writer):
            shutil.copy2(writer, os.path.join(os.path.dirname(target), "oxelcheck-hdf5.so"))
        data = {}
        for folder, _, files in os.walk(stage):
            for name in sorted(files):
                data.setdefault(os.path.relpath(folder, stage), []).append(os.path.join(folder, name))
        self.distribution.data_files = sorted(data.items())


setup(
    version=project_version(),
    packages=["oxelcheck"],
    package_dir={"": "python"},
    package_data={"oxelcheck": ["py.typed", "*.pyi"]},
    ext_modules=[Extension("oxelcheck._native", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # Beside the developers' CMake folders (build/), not in one of them.
    options={"build": {"build_base": "build-python"}},
)
