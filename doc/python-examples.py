"""The Python examples of README.md, each block as it stands there, in order,
as one program: tests/python_examples_test.py checks that README's blocks
are these, type-checks this file with mypy --strict, and runs it where
run0042.dat and run0043.dat are runs."""

# Reading a run.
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
if not report["sound"]:
    print(report["file"]["path"], [f["name"] for f in report["findings"] if f["problem"]])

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
