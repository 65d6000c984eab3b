"""The Python examples of README.md and doc/guide.md: each of their Python
blocks stands, as written and in order, in doc/python-examples.py; mypy
--strict passes on that file (where mypy is here) with the built package's
types; and it runs, on copies of the sample named as the examples name their
runs, with the program on PATH. The blocks of doc/hdf5-format.md that read
an HDF5 file run on the program's export of the same run (its pandas recipe
is tests/python_frame_test.py's).

Usage: python_examples_test.py SOURCE_DIR MODULE_DIR WORK_DIR [PROGRAM_DIR]
(MODULE_DIR: the built package's folder, build/python; PROGRAM_DIR: the
folder of oxelcheck, build.)
"""
import gzip
import importlib
import os
import re
import shutil
import subprocess
import sys

source, modules, work = sys.argv[1:4]
programs = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else os.path.dirname(os.path.abspath(modules))
examples = os.path.join(source, "doc", "python-examples.py")
failed = []


def importable(name):
    try:
        importlib.import_module(name)
        return True
    except ImportError:
        return False


def python_blocks(name):
    with open(os.path.join(source, name), encoding="utf-8") as document:
        return [(name, number, code) for number, code in
                enumerate(re.findall(r"^```python\n(.*?)^```", document.read(), re.S | re.M), 1)]


blocks = python_blocks("README.md") + python_blocks(os.path.join("doc", "guide.md"))
with open(examples, encoding="utf-8") as file:
    program = file.read()
at = 0
for name, number, code in blocks:
    found = program.find(code, at)
    if found < 0:
        failed.append(f"{name}'s Python block {number} is not, in order, in doc/python-examples.py:\n{code}")
    else:
        at = found + len(code)
# README's check; the guide's live lines, HDF5, read, iterate, columns and
# file objects, check, frame and the campaign.
if len(blocks) < 9:
    failed.append(f"README.md and doc/guide.md have {len(blocks)} Python blocks, not the 9 of the check, the live "
                  "lines, HDF5, read, iterate, columns and file objects, check, frame and the campaign")

shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
environment = dict(os.environ, PYTHONPATH=modules, MYPYPATH=modules, PATH=f"{programs}:{os.environ['PATH']}")
# h5py has no types: a script that imports it says so to mypy, as this one does.
settings = os.path.join(os.path.dirname(work), "mypy.ini")
with open(settings, "w") as file:
    file.write("[mypy]\n[mypy-h5py.*]\nignore_missing_imports = True\n")
if not importable("mypy"):
    print("mypy is not here (Debian: apt-get install python3-mypy): the examples are not type-checked")
else:
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--config-file", settings, "--cache-dir",
                           os.path.join(os.path.dirname(work), "mypy-cache"), examples],
                          capture_output=True, text=True, env=environment)
    if done.returncode != 0 or done.stdout or done.stderr:
        failed.append(f"mypy --strict ended {done.returncode} on doc/python-examples.py:\n{done.stdout}{done.stderr}")

for run in ("run0042.dat", "run0043.dat", "run.dat"):
    shutil.copy(os.path.join(source, "sample", "run.dat"), os.path.join(work, run))
with open(os.path.join(source, "sample", "run.dat"), "rb") as run, \
        gzip.open(os.path.join(work, "run0042.dat.gz"), "wb") as packed:
    shutil.copyfileobj(run, packed)
export = subprocess.run([os.path.join(programs, "oxelcheck"), "--hdf5=run0042.h5", "-f", "run0042.dat"], cwd=work,
                        capture_output=True, text=True)
wanted = [m for m in ("pandas", "distributed", "h5py") if not importable(m)]
if "no HDF5 support" in export.stderr:
    wanted.append("the program's HDF5 export")
elif export.returncode != 0:
    failed.append(f"the export of run0042.dat ended {export.returncode}: {export.stderr}")
if wanted:
    print(f"{', '.join(wanted)} not here: the examples are not run")
else:
    for name, number, code in python_blocks(os.path.join("doc", "hdf5-format.md")):
        if "def table(group)" in code:
            continue  # tests/python_frame_test.py's
        done = subprocess.run([sys.executable, "-c", code], cwd=work, capture_output=True, text=True, env=environment)
        if done.returncode != 0:
            failed.append(f"{name}'s Python block {number} ended {done.returncode}:\n{code}{done.stderr}")
    done = subprocess.run([sys.executable, examples], cwd=work, capture_output=True, text=True, env=environment)
    # The sample is damaged: the campaign says False for each run. (The
    # workers, which import the file, print its other lines too, at any time.)
    lines = done.stdout.splitlines()
    if done.returncode != 0 or "run0042.dat False" not in lines or "run0043.dat False" not in lines:
        failed.append(f"doc/python-examples.py ended {done.returncode} and said:\n{done.stdout}{done.stderr}")

for failure in failed:
    print(failure)
sys.exit(1 if failed else 0)
