"""Every shell command of README.md and doc/ runs: each ```sh block, as
written, in a folder of runs named as the examples name them, ends with the
status this table expects; each indented command of README.md, which builds
or installs, is one the table names with the test or the CI step that runs
it, and README's test command is .ci/run's, word for word. The lines of the
listing and of the reports that doc/guide.md quotes are the program's.

Usage: doc_commands_test.py SOURCE_DIR BUILD_DIR WORK_DIR [PYTHON]
(PYTHON: the one that imports the built module; this one by default.)
"""
import glob
import gzip
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

source, build, work = (os.path.abspath(a) for a in sys.argv[1:4])
python = sys.argv[4] if len(sys.argv) > 4 else sys.executable
failed = []

# A block by a piece of its text: the status it ends with, run on healthy
# runs (run.dat, good-run.dat) and on a copy of the sample (sample/run.dat).
Statuses = {
    "oxelcheck -f run.dat | less": 0,
    "oxelcheck --check -f run.dat": 0,
    "oxelcheck --hdf5=run.h5 -f run.dat": 0,
    "zcat run.dat.gz": 0,
    "oxelcheck --blocks 2 -f sample/run.dat | less": 0,
    # The two scripts that gate on a run's modules: run.dat has others than 2, 5, 7 and 12.
    'seen == {2, 5, 7, 12} else 1)': 1,
    "modules missing": 1,
    "oxelcheck --check --reference=good.json -f run.dat": 0,
    "build/oxelgen run fading.dat": 0,
    "oxelcheck-campaign --workers 2": 0,
    "build/oxelcheck -f sample/run.dat > sample/run.listing": 0,
}
# A followed run ends on Ctrl-C, once what it publishes is there: the file
# that block writes, and its status then.
Followed = {
    "--html=/var/www/shift.html": ("shift.html", 0),
    "curl -s --data-binary @- http://dashboard/ingest": ("dashboard.jsonl", None),
}
# Blocks that build the program, the packages or the benchmark: where each
# runs, and the text that place holds.
Elsewhere = {
    "cmake -S . -B build-sanitize": (".ci/run", None),
    "bench/run": ("bench/run", "Usage: bench/run"),
}
# README's indented commands, which build and install: where each runs.
Installs = {
    "cmake -S . -B build && cmake --build build -j && build/oxelcheck -f sample/run.dat":
        ("tests/doc_commands_test.py", "build/oxelcheck -f sample/run.dat"),
    "cmake -S . -B build && cmake --build build -j && ctest": (".ci/run", None),
    "apt-get install cmake g++ libgtest-dev": (".ci/run", "apt-get install -y"),
    "cd build && cpack -G DEB": (".ci/run", "cpack -G DEB"),
    "cmake --install build --prefix": ("tests/install_test.sh", 'cmake --install "$build" --prefix'),
    "python3 -m venv V && V/bin/pip install": ("tests/python_package_test.sh", '"$venv/bin/pip" install'),
    "/usr/bin/python3 -m venv --system-site-packages V": ("tests/python_package_test.sh", '-m venv --system-site-packages'),
}


def fenced(text, language):
    return re.findall(r"^```" + language + r"\n(.*?)^```", text, re.S | re.M)


def indented_commands(text):
    """The indented blocks outside fences that are commands, whole lines joined."""
    outside = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)
    blocks = re.findall(r"(?:^    .*\n)+", outside, re.M)
    return [b.strip().replace("\\\n", "") for b in blocks]


def holds(place, text):
    with open(os.path.join(source, place), encoding="utf-8") as file:
        return text in file.read()


def entry(table, block):
    found = [key for key in table if key in block]
    return table[found[0]] if len(found) == 1 else None


# The folder: the build's program and generator on PATH and as build/, a
# copy of the sample, healthy runs, and stand-ins for a pager and for curl.
shutil.rmtree(work, ignore_errors=True)
os.makedirs(os.path.join(work, "bin"))
os.symlink(build, os.path.join(work, "build"))
shutil.copytree(os.path.join(source, "sample"), os.path.join(work, "sample"))
shims = {"less": "#!/bin/sh\ncat >/dev/null\n",
         "curl": f"#!/bin/sh\ncat >> {work}/dashboard.jsonl\necho >> {work}/dashboard.jsonl\n",
         "oxelcheck-campaign": f"#!/bin/sh\nexec {python} -m oxelcheck.campaign \"$@\"\n"}
for name, text in shims.items():
    path = os.path.join(work, "bin", name)
    with open(path, "w") as file:
        file.write(text)
    os.chmod(path, 0o755)
environment = dict(os.environ, PATH=f"{work}/bin:{build}:{os.environ['PATH']}",
                   PYTHONPATH=os.path.join(build, "python"))
generate = os.path.join(build, "oxelgen")
os.makedirs(os.path.join(work, "runs"))
# The good run is the run, longer: the same modules, at the same rates.
for run, blocks, seed in (("run.dat", 16, 1), ("good-run.dat", 32, 1), ("runs/run0001.dat", 8, 3),
                          ("runs/run0002.dat", 8, 4)):
    subprocess.run([generate, "run", os.path.join(work, run), str(blocks), str(seed)], check=True)
with open(os.path.join(work, "run.dat"), "rb") as run, gzip.open(os.path.join(work, "run.dat.gz"), "wb") as packed:
    shutil.copyfileobj(run, packed)
with open(os.path.join(work, "good.json"), "wb") as reference:
    subprocess.run([os.path.join(build, "oxelcheck"), "--check", "--json", "-f", "good-run.dat"], cwd=work,
                   stdout=reference, check=True)
has_hdf5 = b"no HDF5 support" not in subprocess.run(
    [os.path.join(build, "oxelcheck"), "--hdf5=/dev/null/x.h5", "-f", "run.dat"], cwd=work, capture_output=True).stderr
has_dask = subprocess.run([python, "-c", "import distributed, oxelcheck"], env=environment).returncode == 0




def followed(name, block, written, status):
    """Runs a block that follows run.dat until what it publishes is in
    `written`, then ends it as a shift would, by Ctrl-C (SIGINT)."""
    block = block.replace("/var/www/", "")
    target = os.path.join(work, written)
    process = subprocess.Popen(["bash", "-e", "-o", "pipefail", "-c", block], cwd=work, env=environment,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
    # A condition, not a time: the first snapshot is due 5 s of wall clock
    # after the start; two minutes is only the limit of a hung program.
    deadline = time.monotonic() + 120
    while not (os.path.exists(target) and os.path.getsize(target) > 0) and process.poll() is None:
        if time.monotonic() > deadline:
            break
        time.sleep(0.1)
    seen = os.path.exists(target) and os.path.getsize(target) > 0
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGINT)
    _, err = process.communicate(timeout=60)
    if not seen:
        failed.append(f"{name}: nothing in {written}:\n{block}{err.decode()}")
    elif status is not None and process.returncode != status:
        failed.append(f"{name}: ended {process.returncode} after Ctrl-C, not {status}:\n{block}{err.decode()}")
    elif written.endswith(".jsonl"):
        with open(target, encoding="utf-8") as lines:
            for line in filter(str.strip, lines):
                json.loads(line)


documents = [os.path.join(source, "README.md")] + sorted(glob.glob(os.path.join(source, "doc", "*.md")))
ran = 0
for document in documents:
    name = os.path.relpath(document, source)
    with open(document, encoding="utf-8") as file:
        text = file.read()
    for number, block in enumerate(fenced(text, "sh"), 1):
        what = f"{name}, shell block {number}"
        if entry(Followed, block) is not None:
            followed(what, block, *entry(Followed, block))
            ran += 1
            continue
        if entry(Elsewhere, block) is not None:
            place, mark = entry(Elsewhere, block)
            lines = [line for line in block.splitlines() if line.strip()] if mark is None else [mark]
            missing = [line for line in lines if not holds(place, line)]
            if missing:
                failed.append(f"{what} is said to run in {place}, which lacks: {missing}")
            continue
        status = entry(Statuses, block)
        if status is None:
            failed.append(f"{what}: not in this test's table of blocks and statuses:\n{block}")
            continue
        if "--hdf5" in block and not has_hdf5:
            print(f"{what}: this build has no HDF5 export: not run")
            continue
        if "oxelcheck-campaign" in block and not has_dask:
            print(f"{what}: distributed is not here (apt-get install python3-distributed): not run")
            continue
        # A script that takes a run (its "$1") is given run.dat.
        done = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", block, "script", "run.dat"], cwd=work,
                              env=environment, capture_output=True, text=True, timeout=600)
        ran += 1
        if done.returncode != status:
            failed.append(f"{what} ended {done.returncode}, not {status}:\n{block}{done.stdout}{done.stderr}")

# The sample remade by the developers' guide is the sample.
for made in ("run.listing", "run.check"):
    with open(os.path.join(source, "sample", made), "rb") as a, open(os.path.join(work, "sample", made), "rb") as b:
        if a.read() != b.read():
            failed.append(f"sample/{made} remade as doc/development.md says differs from the reviewed one")

# The guide's quoted lines: the sample's listing and report, and the report
# of the 64-module run it names (oxelgen wide wide.dat 400 1).
with open(os.path.join(source, "doc", "guide.md"), encoding="utf-8") as file:
    guide = file.read()
subprocess.run([generate, "wide", os.path.join(work, "wide.dat"), "400", "1"], check=True)
wide = subprocess.run([os.path.join(build, "oxelcheck"), "--check", "-f", "wide.dat"], cwd=work, capture_output=True,
                      text=True).stdout
quoted = {}
for made in ("run.listing", "run.check"):
    with open(os.path.join(source, "sample", made), encoding="utf-8") as file:
        quoted[made] = {line.rstrip() for line in file.read().splitlines()}
quoted["wide"] = {line.rstrip() for line in wide.splitlines()}
sections = (("## Reading the listing", "## Checking a run", "run.listing"),
            ("## Checking a run", "### For a script", "run.check"))
for start, end, made in sections:
    text = re.sub(r"^```.*?^```", "", guide[guide.index(start):guide.index(end)], flags=re.S | re.M)
    for block in re.findall(r"(?:^    .*\n)+", text, re.M):
        lines = [line[4:].rstrip() for line in block.splitlines()]
        whose = "wide" if any("64 with items" in line or "stand out" in line for line in lines) else made
        for line in lines:
            if not re.fullmatch(r"\.\.\.( \d+ more lines)?", line.strip()) and line not in quoted[whose]:
                failed.append(f"doc/guide.md quotes a line that {whose} does not have: {line!r}")

# README's indented commands, each accounted for.
with open(os.path.join(source, "README.md"), encoding="utf-8") as file:
    readme = file.read()
commands = indented_commands(readme)
for command in commands:
    where = entry(Installs, command)
    if where is None:
        failed.append(f"README's command is not in this test's table of where each runs:\n{command}")
        continue
    place, mark = where
    if not holds(place, command if mark is None else mark):
        failed.append(f"README's command is said to run in {place}, which lacks {mark or command!r}")
# The first: its listing of the sample is the reviewed one.
first = [c for c in commands if c.endswith("build/oxelcheck -f sample/run.dat")]
listing = subprocess.run([os.path.join(work, "build", "oxelcheck"), "-f", "sample/run.dat"], cwd=work,
                         capture_output=True)
with open(os.path.join(source, "sample", "run.listing"), "rb") as reviewed:
    if len(first) != 1 or listing.stdout != reviewed.read() or listing.returncode != 0:
        failed.append("README's first command does not list the sample as sample/run.listing has it")
# The second is the one .ci/run runs, as a line of its own.
with open(os.path.join(source, ".ci", "run"), encoding="utf-8") as file:
    ci = file.read().splitlines()
second = [c for c in commands if "ctest" in c]
if len(second) != 1 or second[0] not in ci:
    failed.append(f"README's test command {second} is not a line of .ci/run")

for failure in failed:
    print(failure)
print(f"documents' commands: {ran} blocks run, {len(commands)} README commands accounted for, {len(failed)} failed")
sys.exit(1 if failed else 0)
