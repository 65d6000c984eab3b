"""import oxelcheck against answers that do not come from the program: a
sparse file past 4 GiB, a FIFO, a run of known content, an unreadable run
tried by a user who may not read it, and blocks= tuples of the wrong types.

Run by CTest as: python3 -m pytest tests/python_known_answers_test.py, with
PYTHONPATH naming the built module.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import zlib

import numpy
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_files import BLOCK, adc, block, crc32c, info  # noqa: E402

import oxelcheck  # noqa: E402


def finding(document, kind):
    return next(f for f in document["findings"] if f["kind"] == kind)


def test_a_sparse_file_past_four_gibibytes(tmp_path):
    path = tmp_path / "big.dat"
    with open(path, "wb") as f:
        f.truncate(2**32 + 100)
    document = oxelcheck.check(str(path))
    assert document["file"] == {"path": str(path), "size_known": True, "size": 4294967396, "first_block": 1,
                                "blocks": 65536, "partial_bytes": 100, "range": False,
                                # 2^32 + 100 zero bytes: adler32's second sum is their count modulo 65521.
                                "checksums": {"adler32": "%04x0001" % ((2**32 + 100) % 65521), "crc32c": "108fcf66"}}
    assert finding(document, "partial_block")["places"] == [{"block": 65537, "item": None, "offset": 4294967296}]
    offsets = oxelcheck.read(str(path), blocks="65535-")["blocks"]["offset"]
    assert offsets.dtype == numpy.dtype("<u8")
    assert offsets.tolist() == [65534 * BLOCK, 65535 * BLOCK]


# Block 1: three ADC items of module 5, after a SYNC100; block 2: a bad
# item after one ADC item; block 3: a sound, empty block; then 100 bytes.
KNOWN_RUN = (block([(info(5, 4, 1), 0), (adc(5, 1, 2, 10), 0), (adc(5, 1, 2, 11), 0), (adc(5, 1, 2, 12), 0)])
             + block([(adc(5, 3, 4, 99), 0), (0x12345678, 0)]) + block([]) + b"\x01" * 100)


def feed(fifo, data):
    writer = threading.Thread(target=lambda: open(fifo, "wb").write(data))
    writer.start()
    return writer


def test_check_and_iterate_on_a_fifo(tmp_path):
    fifo = str(tmp_path / "run.fifo")
    os.mkfifo(fifo)
    writer = feed(fifo, KNOWN_RUN)
    document = oxelcheck.check(fifo, threads=2)
    writer.join()
    assert (document["sound"], document["problems"], document["notes"]) == (False, 2, 0)
    assert document["file"] == {"path": fifo, "size_known": False, "size": 3 * BLOCK + 100, "first_block": 1,
                                "blocks": 3, "partial_bytes": 100, "range": False,
                                "checksums": {"adler32": "%08x" % zlib.adler32(KNOWN_RUN),
                                              "crc32c": "%08x" % crc32c(KNOWN_RUN)}}
    assert finding(document, "bad_item")["places"] == [{"block": 2, "item": 2, "offset": BLOCK + 32}]
    assert finding(document, "partial_block")["places"] == [{"block": 4, "item": None, "offset": 3 * BLOCK}]
    assert document["items"]["adc"] == 4

    writer = feed(fifo, KNOWN_RUN)
    steps = list(oxelcheck.iterate(fifo, step=2))
    writer.join()
    assert [step["adc"]["adc"].tolist() for step in steps] == [[10, 11, 12, 99], []]
    assert [step["adc"]["asic"].tolist() for step in steps] == [[1, 1, 1, 3], []]
    assert [step["blocks"]["offset"].tolist() for step in steps] == [[0, BLOCK], [2 * BLOCK]]
    assert [step["info"]["module"].tolist() for step in steps] == [[5], []]


@pytest.mark.parametrize("call", ["read", "check", "iterate"])
@pytest.mark.parametrize("blocks", [("2", 4), (2, "4"), (2.0, 4), (None, 4), (2, 4.0), (b"2", None)])
def test_a_range_tuple_of_the_wrong_types_is_refused(call, blocks):
    function = {"read": oxelcheck.read, "check": oxelcheck.check,
                "iterate": lambda path, blocks: next(oxelcheck.iterate(path, blocks=blocks))}[call]
    with pytest.raises(ValueError) as refused:
        function("/nonexistent/run.dat", blocks=blocks)
    assert str(refused.value) == "blocks: a tuple (first, last) of block numbers, last None for the end"


CHILD = """
import sys
import oxelcheck
path = sys.argv[1]
for call in (oxelcheck.read, oxelcheck.check, lambda p: next(oxelcheck.iterate(p))):
    try:
        call(path)
        print("no error")
    except PermissionError as error:
        print(type(error).__name__, error.errno, error.filename == path)
"""


def test_an_unreadable_run_is_a_permission_error():
    # Root reads any file: the module is tried by user nobody there, from a
    # copy in a folder nobody can enter; another user is refused the file as it is.
    folder = tempfile.mkdtemp()
    try:
        os.chmod(folder, 0o755)
        shutil.copytree(os.path.dirname(oxelcheck.__file__), os.path.join(folder, "oxelcheck"))
        run = os.path.join(folder, "unreadable.dat")
        with open(run, "wb") as f:
            f.write(block([]))
        os.chmod(run, 0)
        as_nobody = {"user": 65534, "group": 65534, "extra_groups": []} if os.geteuid() == 0 else {}
        child = subprocess.run([sys.executable, "-c", CHILD, run], capture_output=True, text=True, timeout=120,
                               env=dict(os.environ, PYTHONPATH=folder), cwd=folder, **as_nobody)
        assert (child.stdout, child.stderr, child.returncode) == ("PermissionError 13 True\n" * 3, "", 0)
    finally:
        shutil.rmtree(folder)


NO_THREAD_CHILD = """
import hashlib, json, resource, sys, threading
import numpy
import oxelcheck
# From here no thread can be had: this user may run one process (this one).
resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))
try:
    threading.Thread(target=lambda: None).start()
    print("a thread started")
except RuntimeError:
    pass
run = sys.argv[1]
with open(run, "rb") as stream:
    tables = {"path": oxelcheck.read(run), "file object": oxelcheck.read(stream)}
print(json.dumps({how: {table: {name: [str(a.dtype), len(a), hashlib.sha256(a.tobytes()).hexdigest()]
                                for name, a in columns.items()}
                        for table, columns in read.items()}
                  for how, read in tables.items()}, sort_keys=True))
"""


def digests(read):
    import hashlib
    return {table: {name: [str(a.dtype), len(a), hashlib.sha256(a.tobytes()).hexdigest()] for name, a in columns.items()}
            for table, columns in read.items()}


def test_read_with_no_thread_to_be_had_equals_the_free_read():
    # A batch system's process limit: the parts of the run that no thread
    # took are walked on the calling thread, into the same arrays. Enough
    # blocks for as many parts as the machine has cores (64 a part), each
    # block its own items, so that a part left out changes the arrays.
    folder = tempfile.mkdtemp()
    try:
        os.chmod(folder, 0o755)
        shutil.copytree(os.path.dirname(oxelcheck.__file__), os.path.join(folder, "oxelcheck"))
        run = os.path.join(folder, "run.dat")
        with open(run, "wb") as f:
            for b in range(16 * 64 + 7):
                f.write(block([(info(b % 64, 4, b >> 4), b)] +
                              [(adc(b % 64, i % 16, i % 128, (b * 7 + i) % 4096), 0) for i in range(b % 5)]))
        os.chmod(run, 0o644)
        free = digests(oxelcheck.read(run))
        assert free["adc"]["block"][1] == sum(b % 5 for b in range(16 * 64 + 7))
        # Root starts threads past any limit: the child is user nobody there.
        as_nobody = {"user": 65534, "group": 65534, "extra_groups": []} if os.geteuid() == 0 else {}
        child = subprocess.run([sys.executable, "-c", NO_THREAD_CHILD, run], capture_output=True, text=True, timeout=120,
                               env=dict(os.environ, PYTHONPATH=folder, OPENBLAS_NUM_THREADS="1"), cwd=folder,
                               **as_nobody)
        assert (child.stderr, child.returncode) == ("", 0)
        assert json.loads(child.stdout) == {"path": free, "file object": free}
    finally:
        shutil.rmtree(folder)


REFERENCE_CHILD = """
import sys
import oxelcheck
try:
    oxelcheck.check(sys.argv[2], reference=sys.argv[1])
except ValueError as error:
    print(error)
"""


@pytest.mark.parametrize("kind", ["fifo", "device"])
def test_a_reference_that_is_not_a_regular_file_is_refused_unread(tmp_path, kind):
    # A FIFO that no one writes would block its reader for ever: a child,
    # so that a reader that blocks fails the test at the time-out.
    path = tmp_path / "ref.json"
    if kind == "fifo":
        os.mkfifo(path)
    else:
        path = "/dev/null"
    child = subprocess.run([sys.executable, "-c", REFERENCE_CHILD, str(path), str(tmp_path / "no-such-run.dat")],
                           capture_output=True, text=True, timeout=120)
    assert (child.stdout, child.stderr, child.returncode) == (
        f"{path}: not a regular file: a reference is a report in a file\n", "", 0)
