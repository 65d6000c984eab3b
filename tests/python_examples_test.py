"""README's Python examples: each of its Python blocks stands, as written,
in doc/python-examples.py; mypy --strict passes on that file (where mypy is
here) with the built package's types; and it runs, on copies of the sample
named as the examples name their runs.

Usage: python_examples_test.py SOURCE_DIR MODULE_DIR WORK_DIR
(MODULE_DIR: the built package's folder, build/python.)
"""
import gzip
import importlib
import os
import re
import shutil
import subprocess
import sys

source, modules, work = sys.argv[1:4]
examples = os.path.join(source, "doc", "python-examples.py")
failed = []


def importable(name):
    try:
        importlib.import_module(name)
        return True
    except ImportError:
        return False


with open(os.path.join(source, "README.md"), encoding="utf-8") as readme:
    text = readme.read()
section = text[text.index("### Python: `import oxelcheck`"):text.index("### JSON and HTML")]
blocks = re.findall(r"```python\n(.*?)```", section, re.S)
with open(examples, encoding="utf-8") as file:
    program = file.read()
at = 0
for number, code in enumerate(blocks, 1):
    found = program.find(code, at)
    if found < 0:
        failed.append(f"README's Python block {number} is not, in order, in doc/python-examples.py:\n{code}")
    else:
        at = found + len(code)
if len(blocks) < 6:
    failed.append(f"README's Python section has {len(blocks)} Python blocks, not the 6 of read, iterate, columns and "
                  "file objects, check, frame and the campaign")

shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
environment = dict(os.environ, PYTHONPATH=modules, MYPYPATH=modules)
if not importable("mypy"):
    print("mypy is not here (Debian: apt-get install python3-mypy): the examples are not type-checked")
else:
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir",
                           os.path.join(os.path.dirname(work), "mypy-cache"), examples],
                          capture_output=True, text=True, env=environment)
    if done.returncode != 0 or done.stdout or done.stderr:
        failed.append(f"mypy --strict ended {done.returncode} on doc/python-examples.py:\n{done.stdout}{done.stderr}")

wanted = [m for m in ("pandas", "distributed") if not importable(m)]
if wanted:
    print(f"{', '.join(wanted)} not here: the examples are not run")
else:
    for run in ("run0042.dat", "run0043.dat"):
        shutil.copy(os.path.join(source, "sample", "run.dat"), os.path.join(work, run))
    with open(os.path.join(source, "sample", "run.dat"), "rb") as run, \
            gzip.open(os.path.join(work, "run0042.dat.gz"), "wb") as packed:
        shutil.copyfileobj(run, packed)
    done = subprocess.run([sys.executable, examples], cwd=work, capture_output=True, text=True, env=environment)
    # The sample is damaged: the campaign says False for each run. (The
    # workers, which import the file, print its other lines too, at any time.)
    lines = done.stdout.splitlines()
    if done.returncode != 0 or "run0042.dat False" not in lines or "run0043.dat False" not in lines:
        failed.append(f"doc/python-examples.py ended {done.returncode} and said:\n{done.stdout}{done.stderr}")

for failure in failed:
    print(failure)
sys.exit(1 if failed else 0)
