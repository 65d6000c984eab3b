"""The Python examples of README.md and doc/guide.md, each block as it
stands there, in order, as one program: tests/python_examples_test.py checks
that the documents' blocks are these, type-checks this file with mypy
--strict, and runs it where run.dat, run0042.dat, run0043.dat and the export
run0042.h5 are, with oxelcheck on PATH."""

# README: the check, its verdict and its findings.
import oxelcheck

report = oxelcheck.check("run0042.dat")                  # the document of --check --json
print(report["verdict_line"])                                 # the line the text report starts with
for finding in report["findings"]:
    if finding["count"] > 0:                             # every kind is listed, most with 0
        print(finding["name"], finding["count"], "problem" if finding["problem"] else "note")

# The guide, on shift: the live JSON lines.
import json, subprocess
command = ["oxelcheck", "--check", "--follow", "--every=5", "--json", "-f", "run.dat"]
p = subprocess.Popen(command + ["--blocks=1-3"], stdout=subprocess.PIPE, text=True)   # to block 3; without, to Ctrl-C
assert p.stdout is not None                                 # (it is a pipe)
for line in p.stdout:
    doc = json.loads(line)
    print(doc["as_of"], doc["file"]["blocks"], [a["text"] for a in doc.get("alarms", [])])

# The guide, the export: an HDF5 file read back.
import h5py, numpy as np
with h5py.File("run0042.h5") as f:
    values = f["adc/adc"][:][f["adc/module"][:] == 5]     # module 5's ADC values
    spectrum, edges = np.histogram(values, bins=256, range=(0, 4096))

# The guide, Python: reading a run.
import numpy as np
import oxelcheck

tables = oxelcheck.read("run0042.dat")                   # {"adc": {...}, "info": {...}, "blocks": {...}}
adc = tables["adc"]                                      # column name: numpy array
values = adc["adc"][adc["module"] == 5]                  # module 5's ADC values (uint16)
spectrum, edges = np.histogram(values, bins=256, range=(0, 4096))
part = oxelcheck.read("run0042.dat", blocks="100-199")   # or 7, or (100, None): the file's block numbers

# Step by step.
hits = np.zeros(64, dtype=np.int64)                      # ADC items per module
for step in oxelcheck.iterate("run0042.dat", step=1024):  # 1024 blocks at a time: any size of run
    hits += np.bincount(step["adc"]["module"], minlength=64)

# Only some columns; a file object; a run as it is written.
import gzip

adc = oxelcheck.read("run0042.dat", columns=["adc/module", "adc/adc"])["adc"]  # only these two are made
offsets = oxelcheck.read("run0042.dat", columns="/blocks/offset")["blocks"]["offset"]  # the HDF5 file's names
with gzip.open("run0042.dat.gz") as stream:               # a file object: read in order, as a pipe
    for step in oxelcheck.iterate(stream, step=1024, columns="adc"):
        hits += np.bincount(step["adc"]["module"], minlength=64)
for step in oxelcheck.iterate("run0042.dat", follow=True, blocks="1-3"):   # to block 3; no blocks: to Ctrl-C
    print(len(step["blocks"]["offset"]), "blocks as written")

# The check.
report = oxelcheck.check("run0042.dat", threads=4)       # json.loads of --check --json
print(report["verdict_line"])                                 # "run0042.dat: DAMAGED: 3 problems, 2 notes"
if not report["sound"]:
    print([f["name"] for f in report["findings"] if f["problem"] and f["count"] > 0])   # the problems found

# pandas.
frame = oxelcheck.frame("run0042.dat", "adc")            # a DataFrame, a column per column
print(frame.groupby("module")["adc"].mean())
blocks = oxelcheck.frame("run0042.dat", "blocks")        # the header's words as header_0 to header_4

# A campaign.
import oxelcheck.campaign

if __name__ == "__main__":                   # its workers are processes that import this file
    runs = ["run0042.dat", "run0043.dat"]
    for run, document in zip(runs, oxelcheck.campaign.check_runs(runs)):   # a local cluster, a worker per core
        print(run, document.get("error", document.get("sound")))          # {"path", "error"} for an unreadable run
    by_module = oxelcheck.adc_frame(runs).groupby("module")["adc"].mean().compute()
