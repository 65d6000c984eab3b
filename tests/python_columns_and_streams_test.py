"""import oxelcheck reading what it is asked: only the columns named (their
values those of the whole read and of the HDF5 file's datasets, only their
arrays allocated), a binary file object read as a stream (io.BytesIO,
gzip.open, a pipe's, one that hands over a few bytes at a time), and
iterate(follow=True) on a run that the test writes as it is read.

Run by CTest as: python3 -m pytest tests/python_columns_and_streams_test.py,
with PYTHONPATH naming the built module and OXELCHECK the built program.
"""
import contextlib
import gzip
import io
import os
import signal
import subprocess
import sys
import threading
import time
import tracemalloc

import numpy
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_files import BLOCK, adc, block, damaged_run, info  # noqa: E402

import oxelcheck  # noqa: E402

OXELCHECK = os.environ["OXELCHECK"]
# Generous: a bound on a hang, not a measure of speed.
BOUND = 300
KNOWN = ("adc/block, adc/item, adc/module, adc/asic, adc/channel, adc/adc, adc/hit, adc/ts, adc/synced, "
         "info/block, info/item, info/module, info/code, info/ifield, info/l, info/ts, info/synced, "
         "blocks/offset, blocks/length, blocks/words, blocks/header, blocks/adc, blocks/info, blocks/end")


@pytest.fixture(scope="module")
def run_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("runs") / "run.dat"
    path.write_bytes(damaged_run())
    return str(path)


def assert_same(got, expected):
    """`got` has exactly the tables and columns of `expected`, of the same dtypes and values."""
    assert {g: sorted(t) for g, t in got.items()} == {g: sorted(t) for g, t in expected.items()}
    for group, table in expected.items():
        for name, values in table.items():
            assert got[group][name].dtype == values.dtype, (group, name)
            numpy.testing.assert_array_equal(got[group][name], values, err_msg=f"/{group}/{name}")


def part_of(tables, columns):
    """The tables and columns that `columns` names, {table: [column, ...]}, taken from `tables`."""
    return {g: {c: tables[g][c] for c in names} for g, names in columns.items()}


def joined(parts):
    """The parts of an iteration as one set of tables."""
    return {g: {c: numpy.concatenate([p[g][c] for p in parts]) for c in parts[0][g]} for g in parts[0]}


ALL_ADC = ["block", "item", "module", "asic", "channel", "adc", "hit", "ts", "synced"]
ALL_INFO = ["block", "item", "module", "code", "ifield", "l", "ts", "synced"]

CHOICES = [
    (["adc/adc"], {"adc": ["adc"]}),
    ("adc/adc", {"adc": ["adc"]}),
    (["/adc/adc", "/blocks/offset"], {"adc": ["adc"], "blocks": ["offset"]}),
    (("info",), {"info": ALL_INFO}),
    (["blocks/header", "adc/ts", "adc/module", "info/l"], {"adc": ["ts", "module"], "info": ["l"],
                                                            "blocks": ["header"]}),
    (["adc", "adc/adc"], {"adc": ALL_ADC}),
    ({"blocks/end": 1, "info/synced": 2}.keys(), {"info": ["synced"], "blocks": ["end"]}),
]


@pytest.mark.parametrize("columns, expected", CHOICES)
@pytest.mark.parametrize("blocks", [None, "2-4"])
def test_the_columns_named_are_those_of_the_whole_read(run_file, columns, expected, blocks):
    whole = oxelcheck.read(run_file, blocks=blocks)
    assert_same(oxelcheck.read(run_file, blocks=blocks, columns=columns), part_of(whole, expected))
    assert_same(joined(list(oxelcheck.iterate(run_file, step=2, blocks=blocks, columns=columns))),
                part_of(whole, expected))
    with open(run_file, "rb") as stream:
        assert_same(oxelcheck.read(stream, blocks=blocks, columns=columns), part_of(whole, expected))


def test_the_columns_named_are_the_hdf5_files(run_file, tmp_path):
    h5py = pytest.importorskip("h5py")
    out = str(tmp_path / "run.h5")
    done = subprocess.run([OXELCHECK, f"--hdf5={out}", "-f", run_file], capture_output=True)
    if not os.path.exists(out):
        pytest.skip(f"no HDF5 export in this build: {done.stderr.decode()}")
    names = ["/adc/adc", "/adc/ts", "/info/code", "/blocks/header", "/blocks/end"]
    tables = oxelcheck.read(run_file, columns=names)
    with h5py.File(out, "r") as file:
        for name in names:
            group, column = name[1:].split("/")
            numpy.testing.assert_array_equal(tables[group][column], file[name][()], err_msg=name)
            assert tables[group][column].dtype == file[name].dtype, name


def traced_peak(call):
    """The most memory Python's allocators and numpy's arrays held while `call()` ran, less what they held before."""
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        result = call()
        peak = tracemalloc.get_traced_memory()[1] - before
    finally:
        tracemalloc.stop()
    return peak, result


def test_only_the_columns_named_are_allocated(tmp_path):
    # 24 blocks of 8,000 ADC items: 21 bytes a row over all of adc's columns, 2 in adc/adc.
    path = tmp_path / "full.dat"
    path.write_bytes(block([(adc(n % 64, 1, 1, n % 4096), n) for n in range(8000)]) * 24)
    rows, blocks = 24 * 8000, 24
    whole, _ = traced_peak(lambda: oxelcheck.read(str(path)))
    chosen, tables = traced_peak(lambda: oxelcheck.read(str(path), columns=["adc/adc", "blocks/offset"]))
    assert whole >= rows * 21
    # The two arrays, and a little for the dicts: no array of another column.
    assert rows * 2 + blocks * 8 <= chosen < rows * 2 + blocks * 8 + 64 * 1024, (chosen, whole)
    assert len(tables["adc"]["adc"]) == rows


@pytest.mark.parametrize("columns, error, message", [
    (["adc/nope"], ValueError, f"columns: no column 'adc/nope'; the columns are {KNOWN} (or a whole table: adc, info, blocks)"),
    ("nope", ValueError, f"columns: no column 'nope'; the columns are {KNOWN} (or a whole table: adc, info, blocks)"),
    (["adc/adc", "blocks/"], ValueError, f"columns: no column 'blocks/'; the columns are {KNOWN} (or a whole table: adc, info, blocks)"),
    (["adc/adc/adc"], ValueError, f"columns: no column 'adc/adc/adc'; the columns are {KNOWN} (or a whole table: adc, info, blocks)"),
    ([], ValueError, "columns: no column named (None reads them all)"),
    ([b"adc/adc"], TypeError, "columns: a name such as \"adc/adc\" or \"blocks\", not b'adc/adc'"),
    (5, TypeError, "'int' object is not iterable"),
])
@pytest.mark.parametrize("call", ["read", "iterate"])
def test_unknown_columns_are_refused_with_the_known_ones(run_file, columns, error, message, call):
    function = {"read": lambda: oxelcheck.read(run_file, columns=columns),
                "iterate": lambda: next(oxelcheck.iterate(run_file, columns=columns))}[call]
    with pytest.raises(error) as raised:
        function()
    assert str(raised.value) == message


class Trickle:
    """A binary file object with read alone, that hands over at most 1000 bytes a read."""

    def __init__(self, data):
        self.stream = io.BytesIO(data)

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.stream.close()

    def read(self, size):
        return self.stream.read(min(size, 1000))


def gzipped(data, folder):
    path = folder / "run.dat.gz"
    with gzip.open(path, "wb") as file:
        file.write(data)
    return gzip.open(path, "rb")


@contextlib.contextmanager
def piped(data, folder):
    # A writer on a thread of its own: the pipe holds less than the run.
    read_end, write_end = os.pipe()

    def write():
        try:
            with open(write_end, "wb") as stream:
                stream.write(data)
        except BrokenPipeError:
            pass  # a range read to its end, before the run's
    writer = threading.Thread(target=write)
    writer.start()
    try:
        with open(read_end, "rb") as stream:
            yield stream
    finally:
        writer.join()


@contextlib.contextmanager
def popen_stdout(data, folder):
    path = folder / "copy.dat"
    path.write_bytes(data)
    with subprocess.Popen(["cat", str(path)], stdout=subprocess.PIPE) as child:
        yield child.stdout


SOURCES = {"BytesIO": lambda data, folder: io.BytesIO(data), "gzip": gzipped, "pipe": piped,
           "Popen.stdout": popen_stdout, "read alone, a few bytes at a time": lambda data, folder: Trickle(data)}


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("blocks, step", [(None, 1), (None, 4), ("2-4", 2), ((5, None), 1024)])
def test_a_file_object_reads_as_the_file(run_file, tmp_path, source, blocks, step):
    data = open(run_file, "rb").read()
    whole = oxelcheck.read(run_file, blocks=blocks)
    with SOURCES[source](data, tmp_path) as stream:
        assert_same(oxelcheck.read(stream, blocks=blocks), whole)
    with SOURCES[source](data, tmp_path) as stream:
        parts = list(oxelcheck.iterate(stream, step=step, blocks=blocks))
    assert len(parts) == -(-len(whole["blocks"]["offset"]) // step)
    assert_same(joined(parts), whole)


def test_a_file_object_is_read_from_where_it_stands(run_file):
    data = open(run_file, "rb").read()
    stream = io.BytesIO(data)
    stream.seek(2 * BLOCK)
    tables = oxelcheck.read(stream, columns="blocks/header")
    assert_same(tables, part_of(oxelcheck.read(io.BytesIO(data[2 * BLOCK:]), columns="blocks"), {"blocks": ["header"]}))


class Failing(io.RawIOBase):
    """A stream whose second read fails."""

    def __init__(self, data):
        self.reads = 0
        self.data = data

    def readable(self):
        return True

    def readinto(self, into):
        self.reads += 1
        if self.reads == 2:
            raise ConnectionResetError(104, "the peer went away")
        n = min(len(into), BLOCK)
        into[:n] = self.data[:n]
        return n


@pytest.mark.parametrize("stream, error, message", [
    (Failing(damaged_run()), ConnectionResetError, "[Errno 104] the peer went away"),
    (io.StringIO("text"), TypeError, "read gave <class 'str'>, not bytes: a binary file object is needed"),
])
def test_what_a_file_objects_read_raises_is_raised(stream, error, message):
    with pytest.raises(error) as raised:
        oxelcheck.read(stream)
    assert str(raised.value) == message


def test_iterate_gives_the_blocks_before_a_failure_then_raises_it():
    steps = oxelcheck.iterate(Failing(damaged_run()), step=4)
    first = next(steps)
    assert_same(first, oxelcheck.read(io.BytesIO(damaged_run()[:BLOCK])))
    with pytest.raises(ConnectionResetError) as raised:
        next(steps)
    assert str(raised.value) == "[Errno 104] the peer went away"


FOLLOWER = """
import os, sys
import numpy
import oxelcheck
path, reference, step, blocks = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] or None
parts = []
def same():
    # The parts against the blocks as written, kept whole in `reference`.
    whole = oxelcheck.read(reference, blocks=(1, sum(len(p["blocks"]["offset"]) for p in parts)),
                           columns=["adc", "blocks"])
    return all(numpy.array_equal(numpy.concatenate([p[g][c] for p in parts]), whole[g][c])
               for g in whole for c in whole[g])
try:
    for part in oxelcheck.iterate(path, step=step, blocks=blocks, follow=True, columns=["adc", "blocks"]):
        parts.append(part)
        print("blocks", sum(len(p["blocks"]["offset"]) for p in parts), flush=True)
    print("ended", same())
except KeyboardInterrupt:
    print("interrupted", same())
    sys.exit(3)
except OSError as error:
    print(error.errno, error.strerror, error.filename == path, same())
    sys.exit(4)
"""


def grown(n):
    """n blocks, each different."""
    return b"".join(block([(adc(k % 64, 1, 1, k % 4096), k), (info(1, 4, k), k)]) for k in range(n))


def end_by_interrupt(child, path):
    child.send_signal(signal.SIGINT)


def end_by_truncation(child, path):
    os.truncate(path, BLOCK + 10)


def end_by_replacement(child, path):
    other = path + ".new"
    with open(other, "wb") as file:
        file.write(grown(9))
    os.replace(other, path)


def end_by_rewrite_while_stopped(child, path):
    # Ctrl-Z, the run cut and written anew, longer, then fg: not the run that was read.
    child.send_signal(signal.SIGSTOP)
    while open(f"/proc/{child.pid}/stat").read().rpartition(")")[2].split()[0] != "T":
        time.sleep(0.005)
    with open(path, "wb") as file:
        file.write(b"".join(block([(adc(k % 64, 2, 1, k % 4096), k + 7), (info(1, 4, k + 7), k)]) for k in range(9)))
    child.send_signal(signal.SIGCONT)


@pytest.mark.parametrize("end, blocks, status, last", [
    (end_by_interrupt, "", 3, "interrupted True"),
    (end_by_rewrite_while_stopped, "", 4, "5 the file shrank while it was followed True True"),
    (end_by_truncation, "", 4, "5 the file shrank while it was followed True True"),
    (end_by_replacement, "", 4, "5 the file was replaced while it was followed True True"),
    (None, "1-6", 0, "ended True"),
])
@pytest.mark.parametrize("step", [1, 1024])
def test_iterate_follows_a_run_as_it_is_written(tmp_path, end, blocks, status, last, step):
    path = str(tmp_path / "growing.dat")
    data = grown(6)
    reference = tmp_path / "reference.dat"
    reference.write_bytes(data)
    with open(path, "wb") as file:
        file.write(data[:2 * BLOCK])
    child = subprocess.Popen([sys.executable, "-c", FOLLOWER, path, str(reference), str(step), blocks],
                             stdout=subprocess.PIPE, env=os.environ)
    said = []

    def wait_for(total):
        # However the blocks come in parts, the count reaches each whole block written.
        while not said or said[-1] != f"blocks {total}":
            line = child.stdout.readline().decode()
            assert line.startswith("blocks "), said + [line]
            said.append(line.rstrip("\n"))
            assert int(line.split()[1]) <= total, said

    try:
        wait_for(2)
        # A block and a half: the half is held until it is whole.
        with open(path, "ab") as file:
            file.write(data[2 * BLOCK:3 * BLOCK + BLOCK // 2])
        wait_for(3)
        with open(path, "ab") as file:
            file.write(data[3 * BLOCK + BLOCK // 2:5 * BLOCK])
        wait_for(5)
        if end is None:
            with open(path, "ab") as file:
                file.write(data[5 * BLOCK:] + grown(2))
        else:
            end(child, path)
        # A follower that does not end is ended, and the test fails rather than hangs.
        watchdog = threading.Timer(BOUND, child.kill)
        watchdog.start()
        try:
            rest = child.stdout.read().decode().splitlines()
        finally:
            watchdog.cancel()
        assert child.wait(timeout=BOUND) == status
        if end is None:
            assert rest == ["blocks 6", last]
        else:
            assert rest == [last]
    finally:
        child.kill()
        child.wait()
        child.stdout.close()
