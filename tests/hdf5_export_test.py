#!/usr/bin/env python3
"""oxelcheck --hdf5, read back by h5py: every column of small files against an
independent decode of the same files from the listing, the root attributes,
a range, a pipe, --check in the same pass, the same bytes for any number of
threads; and the failures: no such folder, a full disk, the run file as the
output, a kill while it writes.

Usage: hdf5_export_test.py OXELCHECK
"""
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time

import h5py
import numpy

OXELCHECK = os.path.abspath(sys.argv[1])
BLOCK = 65536
failures = 0


def check(what, got, expected):
    global failures
    if isinstance(got, numpy.ndarray) or isinstance(expected, numpy.ndarray):
        same = numpy.array_equal(numpy.asarray(got), numpy.asarray(expected))
    else:
        same = got == expected
    if not same:
        failures += 1
        print(f"FAIL {what}: got {got!r}, expected {expected!r}")


def block(items, length=None, header=(0, 0, 0, 0, 0)):
    words = list(header) + [len(items) * 8 if length is None else length & 0xFFFFFFFF]
    for h, l in items:
        words += [h, l]
    words = words[: BLOCK // 4]
    words += [0] * (BLOCK // 4 - len(words))
    return struct.pack(f"<{BLOCK // 4}I", *words)


def adc(module, asic, channel, value, hit=1):
    return 3 << 30 | hit << 29 | module << 23 | asic << 19 | channel << 12 | value


def info(m, code, ifield):
    return 2 << 30 | m << 24 | code << 20 | ifield


def run(*args, stdin=None, cwd=None):
    return subprocess.run([OXELCHECK, *args], input=stdin, cwd=cwd, capture_output=True)


LINE = re.compile(
    r"adc data: 0x(?P<adc>[0-9a-f]{4}) hit=(?P<hit>\d) module=(?P<module>\d+) asic=(?P<asic>\d+) "
    r"channel=(?P<channel>\d+): H=0x[0-9a-f]{8} L=0x[0-9a-f]{8}: TS=0x(?P<ts>[0-9a-f]{16})$"
    r"|received (?P<name>PAUSE|RESUME|SYNC100 TS|WR High TS): m=(?P<m>\d+), ifield=0x(?P<ifield>[0-9a-f]{5}): "
    r"H=0x[0-9a-f]{8} L=0x(?P<l>[0-9a-f]{8}): (?:TS|WR)=0x(?P<its>[0-9a-f]{16})$"
    r"|received OXEL Disc: m=(?P<dm>\d+), 0x(?P<difield>[0-9a-f]{5}):  H=0x[0-9a-f]{8} L=0x(?P<dl>[0-9a-f]{8}): "
    r"TS=0x(?P<dts>[0-9a-f]{16})$"
    r"|received undefined information code: (?P<code>\d+)$"
    r"|(?P<wave>Wave form data is not supported!!!)$"
    r"|(?P<bad>bad event data .*)$")
CODES = {"PAUSE": 2, "RESUME": 3, "SYNC100 TS": 4, "WR High TS": 5}


def decode_listing(listing, data, first_block=1):
    """The tables, from the listing's lines; what a line does not show (an
    undefined item's module, ifield and L) from the file's words."""
    adc_rows, info_rows, block_rows = [], [], []
    number = first_block - 1
    item = synced = 0
    current = None
    for line in listing.splitlines():
        if line.startswith("buffer len="):
            number += 1
            item = synced = 0
            offset = (number - 1) * BLOCK
            words = struct.unpack_from("<6I", data, offset)
            current = {"offset": offset, "length": struct.unpack("<i", struct.pack("<I", words[5]))[0],
                       "header": list(words[:5]), "adc": 0, "info": 0, "end": 0}
            block_rows.append(current)
            continue
        if line.startswith("Block received length "):
            current["words"] = max(0, int(line.split()[-1]))
            continue
        found = LINE.match(line)
        if not found:
            continue
        item += 1
        g = found.groupdict()
        if g["adc"] is not None:
            adc_rows.append((number, item, int(g["module"]), int(g["asic"]), int(g["channel"]), int(g["adc"], 16),
                             int(g["hit"]), int(g["ts"], 16), synced))
            current["adc"] += 1
        elif g["name"] is not None:
            code = CODES[g["name"]]
            info_rows.append((number, item, int(g["m"]), code, int(g["ifield"], 16), int(g["l"], 16),
                              int(g["its"], 16), synced))
            current["info"] += 1
            if code == 4:
                synced = 1
        elif g["dm"] is not None:
            info_rows.append((number, item, int(g["dm"]), 6, int(g["difield"], 16), int(g["dl"], 16),
                              int(g["dts"], 16), synced))
            current["info"] += 1
        elif g["code"] is not None:
            h, l = struct.unpack_from("<2I", data, (number - 1) * BLOCK + 24 + (item - 1) * 8)
            info_rows.append((number, item, h >> 24 & 0x3F, int(g["code"]), h & 0xFFFFF, l, 0, synced))
            current["info"] += 1
        elif g["wave"] is not None:
            current["end"] = 2
        else:
            current["end"] = 1
    return adc_rows, info_rows, block_rows


ADC_COLUMNS = [("block", "u4"), ("item", "u2"), ("module", "u1"), ("asic", "u1"), ("channel", "u1"), ("adc", "u2"),
               ("hit", "u1"), ("ts", "u8"), ("synced", "u1")]
INFO_COLUMNS = [("block", "u4"), ("item", "u2"), ("module", "u1"), ("code", "u1"), ("ifield", "u4"), ("l", "u4"),
                ("ts", "u8"), ("synced", "u1")]
BLOCK_COLUMNS = [("offset", "u8"), ("length", "i4"), ("words", "u4"), ("header", "u4"), ("adc", "u4"),
                 ("info", "u4"), ("end", "u1")]


def compare(what, path, listing, data, first_block=1):
    adc_rows, info_rows, block_rows = decode_listing(listing, data, first_block)
    with h5py.File(path, "r") as f:
        for group, columns, rows in (("adc", ADC_COLUMNS, adc_rows), ("info", INFO_COLUMNS, info_rows)):
            for i, (name, dtype) in enumerate(columns):
                dataset = f[group][name]
                check(f"{what}: /{group}/{name} dtype", dataset.dtype, numpy.dtype("<" + dtype))
                check(f"{what}: /{group}/{name}", dataset[:], numpy.array([r[i] for r in rows], dtype=dtype))
                check(f"{what}: /{group}/{name} has a doc", bool(dataset.attrs.get("doc")), True)
        for name, dtype in BLOCK_COLUMNS:
            dataset = f["blocks"][name]
            check(f"{what}: /blocks/{name} dtype", dataset.dtype, numpy.dtype("<" + dtype))
            expected = numpy.array([r[name] for r in block_rows], dtype=dtype)
            if name == "header":
                expected = expected.reshape(len(block_rows), 5)
            check(f"{what}: /blocks/{name}", dataset[:], expected)
        for group in ("adc", "info", "blocks"):
            for name in f[group]:
                dataset = f[group][name]
                if dataset.shape[0]:
                    check(f"{what}: /{group}/{name} filters", (dataset.compression, dataset.shuffle), ("gzip", True))
        return dict(f.attrs)


def damaged_run():
    """Every kind of item and each time rule, a clamped and a negative length,
    a bad and a wave-form item mid-block, an odd length; then 100 bytes."""
    blocks = [
        block([(adc(1, 2, 3, 0x123), 0xF0000005), (info(1, 4, 1), 0x80000000), (adc(1, 2, 3, 4), 5),
               (info(2, 2, 0xABCDE), 0xFFFFFFFF), (info(2, 3, 7), 9), (info(3, 5, 0x12345), 0x55),
               (info(3, 6, 0x54321), 0xF0000007), (info(4, 0, 3), 1), (info(5, 15, 4), 2), (adc(63, 15, 127, 4095, 0), 0)],
              header=(1, 2, 3, 4, 5)),
        block([(adc(7, 1, 1, i % 4096), i) for i in range(8200)], length=65536),
        block([(adc(1, 1, 1, 1), 1)], length=-8),
        block([(adc(2, 2, 2, 2), 2), (0x12345678, 0x9ABCDEF0), (adc(2, 2, 2, 3), 3)]),
        block([(info(9, 4, 2), 3), (0x40000000, 0), (adc(2, 2, 2, 3), 3)]),
        block([(adc(3, 3, 3, 3), 3), (adc(3, 3, 3, 4), 4)], length=13),
    ]
    return b"".join(blocks) + b"\x01" * 100


with tempfile.TemporaryDirectory() as tmp:
    data = damaged_run()
    path = os.path.join(tmp, "run.dat")
    with open(path, "wb") as out:
        out.write(data)
    listing = run("-f", path).stdout.decode()

    result = run("--hdf5=" + os.path.join(tmp, "run.h5"), "-f", path)
    check("status", (result.returncode, result.stdout, result.stderr), (0, b"", b""))
    attrs = compare("whole file", os.path.join(tmp, "run.h5"), listing, data)
    check("attributes", {k: (v.item() if hasattr(v, "item") else v) for k, v in attrs.items()},
          {"format": "oxelcheck-hdf5", "format_version": 1, "source": path, "source_size": len(data),
           "first_block": 1, "blocks": 6, "partial_bytes": 100,
           "program_version": run("--version").stdout.decode().split()[1]})

    # A range keeps the file's block numbers; a pipe gives what the file gives.
    ranged = os.path.join(tmp, "range.h5")
    check("range status", run("--hdf5=" + ranged, "--blocks=2-4", "-f", path).returncode, 0)
    compare("blocks 2 to 4", ranged, run("--blocks=2-4", "-f", path).stdout.decode(), data, first_block=2)
    with h5py.File(ranged) as f:
        check("range attributes", (int(f.attrs["first_block"]), int(f.attrs["blocks"]), int(f.attrs["partial_bytes"])),
              (2, 3, 0))
    piped = os.path.join(tmp, "pipe.h5")
    check("pipe status", run("--hdf5=" + piped, "-f", "/dev/stdin", stdin=data).returncode, 0)
    compare("from a pipe", piped, listing, data)
    with h5py.File(piped) as f:
        check("pipe's source", (f.attrs["source"], int(f.attrs["source_size"])), ("/dev/stdin", len(data)))

    # With --check: the report of --check alone, its status, and the same file.
    both = os.path.join(tmp, "both.h5")
    checked = run("--check", "--hdf5=" + both, "-f", path)
    alone = run("--check", "-f", path)
    check("--check in the same pass", (checked.returncode, checked.stdout, checked.stderr),
          (alone.returncode, alone.stdout, b""))
    compare("with --check", both, listing, data)

    # The same bytes for any number of threads, and every level readable.
    files = {}
    for threads in ("1", "4", "16"):
        name = os.path.join(tmp, f"t{threads}.h5")
        run("--threads=" + threads, "--hdf5=" + name, "-f", path)
        files[threads] = open(name, "rb").read()
    check("the same bytes for 1, 4 and 16 threads", len({files[t] for t in files}), 1)
    for level in ("0", "9"):
        name = os.path.join(tmp, f"level{level}.h5")
        check(f"level {level} status", run("--hdf5-compression=" + level, "--hdf5=" + name, "-f", path).returncode, 0)
        with h5py.File(name) as f:
            check(f"level {level}: ts", f["adc/ts"][:], h5py.File(os.path.join(tmp, "run.h5"))["adc/ts"][:])
            check(f"level {level}: filters", f["adc/ts"].compression, None if level == "0" else "gzip")

    # An empty run: every dataset there, of length 0.
    empty = os.path.join(tmp, "empty.dat")
    open(empty, "wb").close()
    run("--hdf5=" + os.path.join(tmp, "empty.h5"), "-f", empty)
    with h5py.File(os.path.join(tmp, "empty.h5")) as f:
        check("empty: datasets", sorted(f["adc"]) + sorted(f["info"]) + sorted(f["blocks"]),
              sorted(n for n, _ in ADC_COLUMNS) + sorted(n for n, _ in INFO_COLUMNS) + sorted(n for n, _ in BLOCK_COLUMNS))
        check("empty: lengths", {f[g][n].shape[0] for g in ("adc", "info", "blocks") for n in f[g]}, {0})

    # Failures: a message naming the file, status 17, nothing left behind.
    result = run("--hdf5=" + os.path.join(tmp, "x.h5"), "-f", os.path.join(tmp, "missing.dat"))
    check("no such run", (result.returncode, result.stdout, result.stderr.decode()),
          (16, b"", f"oxelcheck: {os.path.join(tmp, 'missing.dat')}: No such file or directory\n"))
    check("no such run: no file", os.path.exists(os.path.join(tmp, "x.h5")), False)
    missing = os.path.join(tmp, "no", "such.h5")
    result = run("--hdf5=" + missing, "-f", path)
    check("no such folder", (result.returncode, result.stderr.decode()),
          (17, f"oxelcheck: {missing}: No such file or directory\n"))
    result = run("--hdf5=" + path, "-f", path)
    check("the run as the output", (result.returncode, result.stderr.decode()),
          (17, f"oxelcheck: {path}: is the input file {path}: not written over\n"))
    check("the run untouched", open(path, "rb").read(), data)
    result = run("--hdf5=/dev/null", "-f", path)
    check("not a regular file", result.returncode, 17)

    disk = os.path.join(tmp, "disk")
    os.mkdir(disk)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", disk], capture_output=True).returncode == 0:
        try:
            old = os.path.join(disk, "run.h5")
            with open(old, "wb") as out:
                out.write(b"the old file\n")
            result = run("--hdf5=" + old, "-f", path)
            check("full disk", (result.returncode, result.stderr.decode().startswith(f"oxelcheck: {old}: ")), (17, True))
            check("full disk: the old file kept", open(old, "rb").read(), b"the old file\n")
            check("full disk: no temporary file", sorted(os.listdir(disk)), ["run.h5"])
        finally:
            subprocess.run(["umount", disk])
    else:
        print("skipped: the full disk (no small tmpfs can be mounted here)")

    # A kill while it writes leaves the old file under the name.
    big = os.path.join(tmp, "big.dat")
    with open(big, "wb") as out:
        for b in range(400):
            out.write(block([(adc(b % 64, 1, 1, i % 4096), i) for i in range(8000)]))
    old = os.path.join(tmp, "killed.h5")
    for how in (signal.SIGKILL, signal.SIGTERM):
        with open(old, "wb") as out:
            out.write(b"the old file\n")
        child = subprocess.Popen([OXELCHECK, "--threads=1", "--hdf5=" + old, "-f", big])
        deadline = time.time() + 60
        while time.time() < deadline and not any(n.startswith(".killed.h5.") for n in os.listdir(tmp)):
            time.sleep(0.001)
        child.send_signal(how)
        child.wait()
        check(f"{how.name}: the old file kept", open(old, "rb").read(), b"the old file\n")
        strays = [n for n in os.listdir(tmp) if n.startswith(".killed.h5.")]
        if how == signal.SIGKILL:
            # Nothing can act on SIGKILL: its temporary file stays, beside the name, never under it.
            for n in strays:
                os.unlink(os.path.join(tmp, n))
        else:
            # A signal that can be caught also takes the temporary file away.
            check("SIGTERM: no temporary file left", strays, [])
            check("SIGTERM: ended by it", child.returncode, -signal.SIGTERM)

print(f"hdf5 export: {failures} failed")
sys.exit(1 if failures else 0)
