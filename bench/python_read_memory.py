#!/usr/bin/env python3
"""Peak memory of oxelcheck.read of a 256 MiB run, every column against the
columns one analysis needs (one of /adc, one of /blocks), each read in a
fresh interpreter, taken in turn; and an interpreter that only imports the
module, for what Python and numpy hold themselves.

Usage: PYTHONPATH=build/python python3 bench/python_read_memory.py [ROUNDS]
"""
import os
import resource
import struct
import subprocess
import sys
import tempfile

BLOCK_WORDS = 16384
ITEMS = 8189  # the most items a block's payload holds
BLOCKS = 4096  # 256 MiB

READ = """
import sys, oxelcheck
columns = None if sys.argv[2] == "all" else sys.argv[2].split(",")
if sys.argv[2] != "none":
    tables = oxelcheck.read(sys.argv[1], columns=columns)
"""


def run_file(path):
    items = []
    for i in range(ITEMS):
        items += [3 << 30 | 1 << 29 | (i % 64) << 23 | (i % 16) << 19 | (i % 128) << 12 | i % 4096, i]
    block = struct.pack(f"<{BLOCK_WORDS}I", *([0] * 5 + [ITEMS * 8] + items + [0] * (BLOCK_WORDS - 6 - 2 * ITEMS)))
    with open(path, "wb") as file:
        for _ in range(BLOCKS):
            file.write(block)


def peak_mib(path, columns):
    child = subprocess.Popen([sys.executable, "-c", READ, path, columns])
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"the read of {columns} ended {child.returncode}")
    return usage.ru_maxrss / 1024


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    choices = ["none", "all", "adc/adc,blocks/offset"]
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "run.dat")
        run_file(path)
        peaks = {c: [] for c in choices}
        for _ in range(rounds):
            for c in choices:
                peaks[c].append(peak_mib(path, c))
    low = {c: min(p) for c, p in peaks.items()}
    print(f"peak RSS of read, {BLOCKS * BLOCK_WORDS * 4 >> 20} MiB run, {BLOCKS * ITEMS:,} ADC rows, "
          f"least of {rounds} rounds:")
    for c in choices:
        label = {"none": "import only", "all": "every column"}.get(c, "columns=" + c)
        print(f"  {label:40} {low[c]:8.1f} MiB   above import {low[c] - low['none']:8.1f} MiB")
    print(f"  ratio every column / chosen, above import: "
          f"{(low['all'] - low['none']) / (low[choices[2]] - low['none']):.1f}")


if __name__ == "__main__":
    main()
