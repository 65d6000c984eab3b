"""oxelcheck.write_hdf5 against the program's --hdf5: the same file as
h5dump reads it, two written at once from two threads of one process, and
the program's rules for the file it writes: never the run, written beside
and renamed, an older file kept on any failure."""
import fcntl
import os
import signal
import struct
import subprocess
import sys
import termios
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_files import BLOCK, adc, block, damaged_run, info  # noqa: E402

import oxelcheck  # noqa: E402

OXELCHECK = os.environ["OXELCHECK"]


def many_blocks(n, seed):
    """`n` full blocks of ADC and SYNC100 items, each block its own."""
    return b"".join(block([(info(1 + b % 3, 4, b), 0x80000000 | b)] +
                          [(adc(1 + (b + i) % 5, i % 16, i % 128, (seed * i + b) % 4096), i) for i in range(2000)])
                    for b in range(n))


def dump(path):
    """The file as h5dump reads it, but for the first line, which names it."""
    text = subprocess.run(["h5dump", path], capture_output=True, check=True).stdout
    return text.split(b"\n", 1)[1]


def program_hdf5(run, out, *options):
    done = subprocess.run([OXELCHECK, "-f", run, "--hdf5=" + out, *options], capture_output=True)
    assert (done.returncode, done.stderr) == (0, b"")
    return dump(out)


def unread(fd):
    """The bytes waiting in a pipe."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


def wait_for(condition, seconds=120):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "never came"
        time.sleep(0.01)


@pytest.mark.parametrize("options, given", [
    ((), {}),
    (("--blocks=2-4",), {"blocks": "2-4"}),
    (("--hdf5-compression=0", "--threads=1"), {"compression": 0, "threads": 1}),
    (("--hdf5-compression=9", "--threads=16"), {"compression": 9, "threads": 16}),
])
def test_the_file_is_the_programs(tmp_path, options, given):
    os.chdir(tmp_path)
    for name, data in (("damaged.dat", damaged_run()), ("many.dat", many_blocks(9, 7))):
        with open(name, "wb") as f:
            f.write(data)
        oxelcheck.write_hdf5(name, "python.h5", **given)
        assert dump("python.h5") == program_hdf5(name, "program.h5", *options), name
    assert sorted(os.listdir()) == ["damaged.dat", "many.dat", "program.h5", "python.h5"]


def test_two_files_written_at_once_from_two_threads(tmp_path):
    # One writer is held open mid-file, its run a FIFO fed half its bytes,
    # while the other writes a whole file; then the first is given the rest.
    os.chdir(tmp_path)
    held, whole = many_blocks(40, 3), many_blocks(30, 5)
    with open("whole.dat", "wb") as f:
        f.write(whole)
    os.mkfifo("held.fifo")
    errors = []

    def write(run, out):
        try:
            oxelcheck.write_hdf5(run, out)
        except Exception as error:  # noqa: BLE001 (shown by the assert below)
            errors.append(error)

    first = threading.Thread(target=write, args=("held.fifo", "held.h5"))
    first.start()
    with open("held.fifo", "wb") as fifo:
        fifo.write(held[: len(held) // 2])
        fifo.flush()
        wait_for(lambda: any(name.startswith(".held.h5.") for name in os.listdir()))
        second = threading.Thread(target=write, args=("whole.dat", "whole.h5"))
        second.start()
        second.join()
        assert first.is_alive()
        fifo.write(held[len(held) // 2:])
    first.join()
    assert errors == []
    assert dump("whole.h5") == program_hdf5("whole.dat", "whole-program.h5")
    os.unlink("held.fifo")
    os.mkfifo("held.fifo")
    program = subprocess.Popen([OXELCHECK, "-f", "held.fifo", "--hdf5=held-program.h5"], stderr=subprocess.PIPE)
    with open("held.fifo", "wb") as fifo:
        fifo.write(held)
    assert (program.wait(), program.stderr.read()) == (0, b"")
    assert dump("held.h5") == dump("held-program.h5")


def test_many_threads_write_many_files_at_once(tmp_path):
    os.chdir(tmp_path)
    runs = {f"run{k}.dat": many_blocks(4 + k, k) for k in range(6)}
    for name, data in runs.items():
        with open(name, "wb") as f:
            f.write(data)
    threads = [threading.Thread(target=oxelcheck.write_hdf5, args=(name, name + ".h5")) for name in runs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for name in runs:
        assert dump(name + ".h5") == program_hdf5(name, name + ".program.h5"), name


def test_the_run_is_never_written_over(tmp_path):
    os.chdir(tmp_path)
    data = damaged_run()
    with open("run.dat", "wb") as f:
        f.write(data)
    os.symlink("run.dat", "link.h5")
    os.link("run.dat", "hard.h5")
    for out in ("run.dat", "./run.dat", "link.h5", "hard.h5", str(tmp_path / "run.dat")):
        with pytest.raises(ValueError, match=f"^{out}: is the input file run.dat: not written over$"):
            oxelcheck.write_hdf5("run.dat", out)
    with open("run.dat", "rb") as f:
        assert f.read() == data
    assert sorted(os.listdir()) == ["hard.h5", "link.h5", "run.dat"]


@pytest.mark.parametrize("run, out, error, filename", [
    ("missing.dat", "old.h5", FileNotFoundError, "missing.dat"),
    ("folder", "old.h5", IsADirectoryError, "folder"),
    ("run.dat", "nowhere/new.h5", FileNotFoundError, "nowhere/new.h5"),
    ("run.dat", "folder", OSError, "folder"),
])
def test_a_failure_leaves_the_older_file_and_no_temporary(tmp_path, run, out, error, filename):
    os.chdir(tmp_path)
    with open("run.dat", "wb") as f:
        f.write(damaged_run())
    os.mkdir("folder")
    with open("old.h5", "wb") as f:
        f.write(b"the older file")
    with pytest.raises(error) as raised:
        oxelcheck.write_hdf5(run, out)
    assert raised.value.filename == filename
    with open("old.h5", "rb") as f:
        assert f.read() == b"the older file"
    assert sorted(os.listdir()) == ["folder", "old.h5", "run.dat"]
    assert os.listdir("folder") == []


def test_the_older_file_is_replaced_whole(tmp_path):
    os.chdir(tmp_path)
    with open("run.dat", "wb") as f:
        f.write(damaged_run())
    with open("run.h5", "wb") as f:
        f.write(b"the older file")
    oxelcheck.write_hdf5("run.dat", "run.h5")
    assert dump("run.h5") == program_hdf5("run.dat", "program.h5")
    assert sorted(os.listdir()) == ["program.h5", "run.dat", "run.h5"]


@pytest.mark.parametrize("given, error, message", [
    ({"compression": 10}, ValueError, "compression: a deflate level from 0 .none. to 9"),
    ({"compression": -1}, ValueError, "compression: a deflate level from 0 .none. to 9"),
    ({"compression": True}, TypeError, "compression: a deflate level from 0 .none. to 9"),
    ({"compression": 2**70}, ValueError, "compression: a deflate level from 0 .none. to 9"),
    ({"threads": 0}, ValueError, "threads=0: the number of threads is a whole number from 1 to 1024"),
    ({"blocks": "5-3"}, ValueError, "blocks=5-3: "),
])
def test_a_malformed_argument_is_refused_before_anything_is_written(tmp_path, given, error, message):
    os.chdir(tmp_path)
    with open("run.dat", "wb") as f:
        f.write(damaged_run())
    with pytest.raises(error, match=message):
        oxelcheck.write_hdf5("run.dat", "run.h5", **given)
    assert os.listdir() == ["run.dat"]


A_FULL_DISK = """
import resource, signal, sys
import oxelcheck
# Past this size a write fails (EFBIG), as on a full disk, rather than kill.
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (64 << 10, resource.RLIM_INFINITY))
try:
    oxelcheck.write_hdf5(sys.argv[1], sys.argv[2])
except OSError as error:
    print(type(error).__name__, error.errno, error.filename)
"""


def test_a_write_that_fails_midway_leaves_the_older_file_and_no_temporary(tmp_path):
    os.chdir(tmp_path)
    with open("run.dat", "wb") as f:
        f.write(many_blocks(60, 1))
    with open("run.h5", "wb") as f:
        f.write(b"the older file")
    package = os.path.dirname(os.path.dirname(os.path.abspath(oxelcheck.__file__)))
    done = subprocess.run([sys.executable, "-c", A_FULL_DISK, "run.dat", "run.h5"], capture_output=True,
                          env={**os.environ, "PYTHONPATH": package})
    assert (done.returncode, done.stdout, done.stderr) == (0, b"OSError 27 run.h5\n", b"")
    with open("run.h5", "rb") as f:
        assert f.read() == b"the older file"
    assert sorted(os.listdir()) == ["run.dat", "run.h5"]


INTERRUPTED = """
import sys
import oxelcheck
try:
    {"write_hdf5": lambda: oxelcheck.write_hdf5(sys.argv[2], sys.argv[3]),
     "check": lambda: oxelcheck.check(sys.argv[2])}[sys.argv[1]]()
except KeyboardInterrupt:
    print("KeyboardInterrupt")
"""


@pytest.mark.parametrize("call", ["write_hdf5", "check"])
def test_ctrl_c_ends_a_read_that_waits_and_leaves_the_older_file_and_no_temporary(tmp_path, call):
    # The run is a FIFO given a run's first blocks and held open: the read
    # waits for the rest once it has taken them all, and Ctrl-C ends the wait.
    os.chdir(tmp_path)
    os.mkfifo("run.fifo")
    with open("run.h5", "wb") as f:
        f.write(b"the older file")
    package = os.path.dirname(os.path.dirname(os.path.abspath(oxelcheck.__file__)))
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED, call, "run.fifo", "run.h5"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env={**os.environ, "PYTHONPATH": package})
    try:
        with open("run.fifo", "wb") as fifo:
            fifo.write(many_blocks(8, 2)[: 3 * BLOCK + 100])
            fifo.flush()
            wait_for(lambda: unread(fifo.fileno()) == 0)
            child.send_signal(signal.SIGINT)
            out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    assert (child.returncode, out, err) == (0, b"KeyboardInterrupt\n", b"")
    with open("run.h5", "rb") as f:
        assert f.read() == b"the older file"
    assert sorted(os.listdir()) == ["run.fifo", "run.h5"]
