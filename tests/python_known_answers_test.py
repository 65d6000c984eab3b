"""import oxelcheck against answers that do not come from the program: a
sparse file past 4 GiB, a FIFO, a run of known content, an unreadable run
tried by a user who may not read it, and blocks= tuples of the wrong types.

Run by CTest as: python3 -m pytest tests/python_known_answers_test.py, with
PYTHONPATH naming the built module.
"""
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
