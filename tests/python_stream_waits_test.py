"""A file object on a pipe or socket its owner made non-blocking, read as a
blocking one is (its empty moments waited for, no byte lost), and arguments
Python can hold but the program cannot: a lone surrogate, an int past 64
bits, a bool given for a number, each refused with the reason."""
import fcntl
import io
import os
import select
import socket
import struct
import sys
import termios
import threading
import time

import numpy
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_files import BLOCK, damaged_run  # noqa: E402

import oxelcheck  # noqa: E402


def assert_same(got, expected):
    assert got.keys() == expected.keys()
    for table in expected:
        assert got[table].keys() == expected[table].keys()
        for column in expected[table]:
            assert numpy.array_equal(got[table][column], expected[table][column]), (table, column)


def wait_for(condition, seconds=120):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "never came"
        time.sleep(0.001)


def unread(fd):
    """The bytes waiting in a pipe or socket."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


def nonblocking_pipe():
    r, w = os.pipe()
    os.set_blocking(r, False)
    os.set_blocking(w, False)
    return os.fdopen(r, "rb"), r, w, lambda data: os.write(w, data), lambda: os.close(w)


def nonblocking_socket():
    mine, theirs = socket.socketpair()
    mine.setblocking(False)
    theirs.setblocking(False)
    return mine.makefile("rb"), mine.fileno(), theirs.fileno(), theirs.send, theirs.close


def feed(send, fd, data, reader):
    """Writes `data` as the reader takes it, or until the reader has ended."""
    while data and reader.is_alive():
        try:
            data = data[send(data):]
        except BlockingIOError:
            select.select([], [fd], [], 0.05)


class SeesEmpty:
    """A file object that notes each time its stream had nothing to give."""

    def __init__(self, stream):
        self.stream, self.empty = stream, threading.Event()

    def readinto(self, into):
        got = self.stream.readinto(into)
        if got is None:
            self.empty.set()
        return got

    def fileno(self):
        return self.stream.fileno()


@pytest.mark.parametrize("make", [nonblocking_pipe, nonblocking_socket])
@pytest.mark.parametrize("watched", [True, False])
def test_a_nonblocking_stream_is_waited_for_and_no_byte_is_lost(make, watched):
    data = damaged_run()
    stream, fd, out, send, close = make()
    source = SeesEmpty(stream) if watched else stream
    got = {}

    def read():
        try:
            got["tables"] = oxelcheck.read(source)
        except Exception as error:  # noqa: BLE001 (shown by the assert below)
            got["error"] = error

    reader = threading.Thread(target=read)
    reader.start()
    # Half a block, then nothing, until the reader has found the stream
    # empty (or, unwatched, has taken every byte so far); then the rest.
    feed(send, out, data[: BLOCK + BLOCK // 2], reader)
    if watched:
        wait_for(lambda: source.empty.is_set() or not reader.is_alive())
    else:
        wait_for(lambda: unread(fd) == 0 or not reader.is_alive())
    feed(send, out, data[BLOCK + BLOCK // 2:], reader)
    close()
    reader.join()
    stream.close()
    assert "error" not in got, got
    assert_same(got["tables"], oxelcheck.read(io.BytesIO(data)))


@pytest.fixture
def run_file(tmp_path):
    path = tmp_path / "run.dat"
    path.write_bytes(damaged_run())
    return str(path)


@pytest.mark.parametrize("call, given, error, message", [
    ("read", {"columns": "adc/\udc80"}, ValueError, "columns: 'adc/\\udc80' holds a lone surrogate, which is no character"),
    ("read", {"columns": ["blocks", "\ud800"]}, ValueError, "columns: '\\ud800' holds a lone surrogate, which is no character"),
    ("read", {"blocks": "1-\udc80"}, ValueError, "blocks: '1-\\udc80' holds a lone surrogate, which is no character"),
    ("check", {"blocks": "\udcff"}, ValueError, "blocks: '\\udcff' holds a lone surrogate, which is no character"),
    ("check", {"tick": 2**70}, ValueError, "tick: the tick is a whole number of nanoseconds from 1 to 1,000,000,000"),
    ("check", {"tick": -2**70}, ValueError, "tick: the tick is a whole number of nanoseconds from 1 to 1,000,000,000"),
    ("read", {"blocks": True}, TypeError, "blocks=True: a block number, not a bool"),
    ("check", {"blocks": False}, TypeError, "blocks=False: a block number, not a bool"),
    ("read", {"blocks": (True, None)}, TypeError, "blocks=(True, None): a block number, not a bool"),
    ("read", {"blocks": (1, True)}, TypeError, "blocks=(1, True): a block number, not a bool"),
])
def test_an_argument_the_program_cannot_take_is_refused_with_the_reason(run_file, call, given, error, message):
    function = {"read": oxelcheck.read, "check": oxelcheck.check}[call]
    with pytest.raises(error) as raised:
        function(run_file, **given)
    assert str(raised.value) == message


def test_iterate_refuses_a_bool_for_its_blocks(run_file):
    with pytest.raises(TypeError) as raised:
        next(oxelcheck.iterate(run_file, blocks=True))
    assert str(raised.value) == "blocks=True: a block number, not a bool"
