#!/usr/bin/env python3
"""oxelcheck --hdf5, read back by h5py: every column of small files against an
independent decode of the same files from the listing, the root attributes,
a range, a pipe, --check in the same pass, the same bytes for any number of
threads, a run of more rows than a chunk holds; and the failures: no such
folder, a run that cannot be read, a write that fails, the run file as the
output, a kill while it writes.

Usage: hdf5_export_test.py OXELCHECK
"""
import json
import os
import resource
import signal
import subprocess
import sys
import tempfile
import time
import zlib

import h5py
import numpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_files import ADC_COLUMNS, BLOCK_COLUMNS, INFO_COLUMNS, adc, block, crc32c, damaged_run, decode_listing, info  # noqa: E402

OXELCHECK = os.path.abspath(sys.argv[1])
failures = 0


def check(what, got, expected):
    global failures
    if isinstance(got, numpy.ndarray) or isinstance(expected, numpy.ndarray):
        same = numpy.array_equal(numpy.asarray(got), numpy.asarray(expected))
    else:
        same = got == expected
    if not same:
        failures += 1
        print(f"FAIL {what}: got {repr(got)[:300]}, expected {repr(expected)[:300]}")


def checksums(data):
    return {"source_adler32": "%08x" % zlib.adler32(data), "source_crc32c": "%08x" % crc32c(data)}


def source_checksums(name):
    with h5py.File(name) as f:
        return {k: f.attrs[k] for k in ("source_adler32", "source_crc32c") if k in f.attrs}


def run(*args, stdin=None, cwd=None):
    return subprocess.run([OXELCHECK, *args], input=stdin, cwd=cwd, capture_output=True)


def wait_for(condition, seconds=60):
    """Waits until `condition()` is true, at most `seconds`; a FAIL if never."""
    deadline = time.time() + seconds
    while not condition():
        if time.time() > deadline:
            raise AssertionError(f"still not so after {seconds} s: {condition.__code__.co_names}")
        time.sleep(0.001)


def all_stopped(pid):
    """True once every thread of process `pid` is stopped (by SIGSTOP)."""
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] != "T":
                    return False
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return True


def temporaries(folder, name):
    """The temporary files beside `name` in `folder`: ".NAME." and more."""
    return sorted(n for n in os.listdir(folder) if n.startswith("." + name + "."))


def bytes_read_by(pid):
    """Bytes process `pid` has read so far, by the kernel's count."""
    with open(f"/proc/{pid}/io") as io:
        return next(int(line.split()[1]) for line in io if line.startswith("rchar:"))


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
           "program_version": run("--version").stdout.decode().split()[1], **checksums(data)})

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
    check("pipe's checksums", source_checksums(piped), checksums(data))
    # The run's checksums only where every byte of it is read, and not when turned off.
    check("range's checksums", source_checksums(ranged), {})
    unsummed = os.path.join(tmp, "unsummed.h5")
    check("--no-checksums status", run("--no-checksums", "--hdf5=" + unsummed, "-f", path).returncode, 0)
    check("--no-checksums", source_checksums(unsummed), {})

    # With --check: the report of --check alone, its status, and the same file.
    both = os.path.join(tmp, "both.h5")
    checked = run("--check", "--hdf5=" + both, "-f", path)
    alone = run("--check", "-f", path)
    check("--check in the same pass", (checked.returncode, checked.stdout, checked.stderr),
          (alone.returncode, alone.stdout, b""))
    compare("with --check", both, listing, data)
    check("--check's checksums", source_checksums(both), checksums(data))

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

    # A run of many chunks in every group, walked by threads in chunks of
    # blocks: the rows in order across the chunks' edges, and the same bytes
    # for any number of threads, from a file, a pipe and with --check.
    many = os.path.join(tmp, "many.dat")
    with open(many, "wb") as out:
        for b in range(40):
            if b % 4 == 3:
                items = [(info(b % 64, 4 + i % 3, i), i) for i in range(8000)]
            else:
                items = [(adc(b % 64, i % 16, i % 128, (i * 7) % 4096, i % 2), i * 3) for i in range(7000 + 30 * b)]
                items[100:100] = [(info(1, 4, b), 5), (info(1, 2, 7), 9)]
            out.write(block(items, header=(b, 2, 3, 4, 5)))
        out.write(b"\x01" * 300)
    many_data = open(many, "rb").read()
    # The pipe a FIFO whose name is as long as the file's, so that only the
    # source attribute's letters differ.
    fifo = os.path.join(tmp, "many.fif")
    os.mkfifo(fifo)
    made = {}
    for how, args in (("1 thread", ["--threads=1", "-f", many]), ("4 threads", ["--threads=4", "-f", many]),
                      ("16 threads", ["--threads=16", "-f", many]), ("a pipe", ["-f", fifo]),
                      ("with --check", ["--check", "-f", many])):
        name = os.path.join(tmp, "many.h5")
        feeder = subprocess.Popen(["cp", many, fifo]) if fifo in args else None
        result = run("--hdf5=" + name, *args)
        if feeder:
            feeder.wait()
        check(f"many chunks, {how}: status", (result.returncode, result.stderr), (2 if "--check" in args else 0, b""))
        with h5py.File(name) as f:
            check(f"many chunks, {how}: rows", (f["adc/ts"].shape[0] > 3 * 65536, f["info/ts"].shape[0] > 65536), (True, True))
        made[how] = open(name, "rb").read().replace(b"many.fif", b"many.dat")
    check("many chunks: the same bytes for 1, 4 and 16 threads and a pipe",
          [how for how in made if how != "with --check" and made[how] != made["1 thread"]], [])
    # With --check, the same tables (compared below) and the run's good time beside them.
    with h5py.File(os.path.join(tmp, "many.h5")) as f:
        check("many chunks, with --check: good time", "good_time" in f, True)
    compare("many chunks", os.path.join(tmp, "many.h5"), run("-f", many).stdout.decode(), many_data)

    # A file's blocks are read by position, a pipe's in order: the same rows
    # and attributes whatever the range, one that ends before the last
    # block, at it or in the partial block (41), with its checksums where it
    # starts at 1; only the source's size is the file's, and a pipe's the
    # bytes read.
    def contents(name):
        with h5py.File(name) as f:
            columns = {f"{g}/{c}": f[g][c][:].tolist() for g in ("adc", "info", "blocks") for c in f[g]}
            return columns, {k: v for k, v in f.attrs.items() if k not in ("source", "source_size")}, \
                f.attrs["source_size"]
    for blocks in ("2-3", "2-", "40-", "41-", "1-"):
        name = os.path.join(tmp, "many.h5")
        ranged = {}
        for how, source in (("file", many), ("pipe", fifo)):
            feeder = subprocess.Popen(["cp", many, fifo]) if source == fifo else None
            result = run("--blocks=" + blocks, "--hdf5=" + name, "-f", source)
            if feeder:
                feeder.wait()
            check(f"--blocks={blocks} from a {how}: status", (result.returncode, result.stderr), (0, b""))
            ranged[how] = contents(name)
        check(f"--blocks={blocks}: the same rows and attributes from the file and a pipe", ranged["file"][:2],
              ranged["pipe"][:2])
        check(f"--blocks={blocks}: the file's size", ranged["file"][2], len(many_data))

    # An empty run: every dataset there, of length 0.
    empty = os.path.join(tmp, "empty.dat")
    open(empty, "wb").close()
    empty_h5 = os.path.join(tmp, "empty.h5")
    run("--hdf5=" + empty_h5, "-f", empty)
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

    big = os.path.join(tmp, "big.dat")
    with open(big, "wb") as out:
        for b in range(400):
            out.write(block([(adc(b % 64, 1, 1, i % 4096), i) for i in range(8000)]))

    # A write fails (here: past the file size limit, as on a full disk) as
    # the file is closed (a small run) or as its chunks are written, by a
    # thread of their own, while the blocks are walked.
    def small_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (64 << 10, 64 << 10))

    old = os.path.join(tmp, "failed.h5")
    for source in (path, big):
        with open(old, "wb") as out:
            out.write(b"the old file\n")
        result = subprocess.run([OXELCHECK, "--hdf5=" + old, "-f", source], capture_output=True, preexec_fn=small_files)
        check(f"failed write, {source}", (result.returncode, result.stdout, result.stderr.decode()),
              (17, b"", f"oxelcheck: {old}: File too large\n"))
        check(f"failed write, {source}: the old file kept", open(old, "rb").read(), b"the old file\n")
        check(f"failed write, {source}: no temporary file", temporaries(tmp, "failed.h5"), [])

    # A run that cannot be read: the old file kept, nothing beside it.
    result = run("--hdf5=" + old, "-f", tmp)
    check("a run that cannot be read", (result.returncode, result.stdout, result.stderr.decode()),
          (16, b"", f"oxelcheck: {tmp}: Is a directory\n"))
    check("a run that cannot be read: the old file kept", open(old, "rb").read(), b"the old file\n")
    check("a run that cannot be read: no temporary file", temporaries(tmp, "failed.h5"), [])

    # More rows than a chunk holds (65,536): 20 blocks of 3,300 ADC items,
    # against the rows the blocks were made of.
    rows = [(b + 1, i + 1, b % 64, i % 16, i % 128, (b * 3300 + i) % 4096, i % 2) for b in range(20) for i in range(3300)]
    many = os.path.join(tmp, "many.dat")
    with open(many, "wb") as out:
        for b in range(20):
            out.write(block([(adc(*r[2:6], hit=r[6]), 0) for r in rows[b * 3300:(b + 1) * 3300]]))
    result = run("--hdf5=" + os.path.join(tmp, "many.h5"), "-f", many)
    check("many rows: status", (result.returncode, result.stderr), (0, b""))
    with h5py.File(os.path.join(tmp, "many.h5") if result.returncode == 0 else empty_h5) as f:
        check("many rows: more than one chunk", f["adc/adc"].shape[0] > f["adc/adc"].chunks[0], True)
        for n, name in enumerate(("block", "item", "module", "asic", "channel", "adc", "hit")):
            check(f"many rows: /adc/{name}", f["adc"][name][:], numpy.array([r[n] for r in rows]))
        # A chunk of zeros is stored alike whether full or a dataset's last,
        # its tail zero: every chunk is coded by the program's own deflate,
        # none again by the library as the dataset is cut to its rows.
        for name in ("ts", "synced"):
            d = f["adc"][name]
            last = (d.shape[0] - 1) // d.chunks[0] * d.chunks[0]
            check(f"many rows: /adc/{name} is zero", bool((d[:] == 0).all()), True)
            check(f"many rows: /adc/{name}, its last chunk stored as its first",
                  d.id.read_direct_chunk((last,)), d.id.read_direct_chunk((0,)))

    # A kill while it writes leaves the old file under the name. The run
    # is a hole of 64 GiB: the export is still at it when the signal comes.
    hole_run = os.path.join(tmp, "hole.dat")
    with open(hole_run, "wb") as out:
        out.truncate(64 << 30)
    old = os.path.join(tmp, "killed.h5")
    for how in (signal.SIGKILL, signal.SIGTERM):
        with open(old, "wb") as out:
            out.write(b"the old file\n")
        child = subprocess.Popen([OXELCHECK, "--threads=1", "--hdf5=" + old, "-f", hole_run])
        wait_for(lambda: temporaries(tmp, "killed.h5"))
        child.send_signal(how)
        child.wait()
        check(f"{how.name}: the old file kept", open(old, "rb").read(), b"the old file\n")
        strays = temporaries(tmp, "killed.h5")
        if how == signal.SIGKILL:
            # Nothing can act on SIGKILL: its temporary file stays, beside the
            # name, never under it, and named with the process that wrote it...
            named = f".killed.h5.{child.pid}."
            check("SIGKILL: ended by it", child.returncode, -signal.SIGKILL)
            check("SIGKILL: one temporary file, which names its writer",
                  [n[:-6] for n in strays if len(n) == len(named) + 6], [named])
            check("SIGKILL: nothing else left", len(strays), 1)
            # ... which the next write beside the name sees gone, and so removes it.
            check("SIGKILL: the next export", run("--hdf5=" + old, "-f", path).returncode, 0)
            check("SIGKILL: its temporary file removed by the next export", temporaries(tmp, "killed.h5"), [])
        else:
            # A signal that can be caught also takes the temporary file away.
            check("SIGTERM: no temporary file left", strays, [])
            check("SIGTERM: ended by it", child.returncode, -signal.SIGTERM)

    # A run that shrinks while it is exported is not exported, with --check or
    # without: the export is stopped once it has the run open (its temporary
    # file is there), the run is cut short, and it goes on. The run is a hole
    # of 64 GiB, which no export reads through before it is stopped.
    shrinking = os.path.join(tmp, "shrinking.dat")
    old = os.path.join(tmp, "shrinking.h5")
    hole = 64 << 30
    for mode in ([], ["--check"]):
        what = " ".join(["export", *mode])
        with open(shrinking, "wb") as out:
            out.truncate(hole)
        with open(old, "wb") as out:
            out.write(b"the old file\n")
        child = subprocess.Popen([OXELCHECK, *mode, "--threads=1", "--hdf5=" + old, "-f", shrinking],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        wait_for(lambda: temporaries(tmp, "shrinking.h5"))
        child.send_signal(signal.SIGSTOP)
        wait_for(lambda: all_stopped(child.pid))
        check(f"{what}: stopped before the end of the run", bytes_read_by(child.pid) < hole, True)
        os.truncate(shrinking, 10 * 65536)
        child.send_signal(signal.SIGCONT)
        out, err = child.communicate()
        check(f"{what}: a run that shrank", (child.returncode, out, err.decode()),
              (16, b"", f"oxelcheck: {shrinking}: the file shrank while it was read\n"))
        check(f"{what}: the old file kept", open(old, "rb").read(), b"the old file\n")
        check(f"{what}: no temporary file left", temporaries(tmp, "shrinking.h5"), [])

# The good time, stored where the check ran in the same pass: the JSON's
# [from, to] pairs; without the check, no such dataset.
with tempfile.TemporaryDirectory() as tmp:
    timed = os.path.join(tmp, "timed.dat")
    with open(timed, "wb") as out:
        for b in range(1, 13):
            items = [(info(m, 4, 0), b << 20) for m in (1, 2)]
            items += [(adc(1, 0, i % 64, 100), 0) for i in range(40)]
            items += [(adc(2, 0, i % 64, 300), 0) for i in range(40 if b <= 6 else 0)]
            out.write(block(items))
    checked = os.path.join(tmp, "checked.h5")
    result = run("--check", "--json", "--hdf5=" + checked, "-f", timed)
    check("good time: status", result.returncode, 2)
    with h5py.File(checked) as f:
        check("good time: dataset", (f["good_time"].shape, f["good_time"].dtype.str), ((1, 2), "<f8"))
        # The JSON's six figures.
        check("good time: the JSON's", numpy.allclose(f["good_time"][:], json.loads(result.stdout)["good_time"],
                                                      rtol=1e-5, atol=0), True)
    plain = os.path.join(tmp, "plain.h5")
    check("no check: status", run("--hdf5=" + plain, "-f", timed).returncode, 0)
    with h5py.File(plain) as f:
        check("no check: no good time", "good_time" in f, False)

print(f"hdf5 export: {failures} failed")
sys.exit(1 if failures else 0)
