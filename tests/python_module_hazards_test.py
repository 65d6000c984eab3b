"""import oxelcheck where it used to crash or hang: two threads' first read
in a fresh interpreter, fork() while another thread checks, Ctrl-C during a
read or check that would not end, a FIFO written by another thread, paths
and arguments as Python gives them, and a run that shrinks while it is
iterated.

Run by CTest with python_module_test.py (PYTHONPATH naming the built module).
"""
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_files import adc, block, info  # noqa: E402

import oxelcheck  # noqa: E402

SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sample", "run.dat")
# Generous: a bound on a hang, not a measure of speed.
BOUND = 300
# Under AddressSanitizer (preloaded for Python) a fork costs seconds, not milliseconds.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def python(code, *args):
    """Runs `code` in a fresh interpreter, bounded; its status and output."""
    done = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, timeout=BOUND, env=os.environ)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


@pytest.fixture(scope="module")
def run_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("runs") / "run.dat"
    path.write_bytes(block([(info(1, 4, 1), 2), (adc(1, 2, 3, 4), 5)]) * 3)
    return str(path)


TWO_FIRST_READS = """
import sys, threading
import oxelcheck
blocks = ["numpy" in sys.modules]
threads = [threading.Thread(target=lambda: blocks.append(len(oxelcheck.read(sys.argv[1])["blocks"]["offset"])))
           for _ in range(2)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(blocks)
"""


@pytest.mark.parametrize("attempt", range(20))
def test_two_threads_first_read_in_a_fresh_interpreter(attempt):
    # numpy is not imported by import oxelcheck: the first arrays of the two
    # threads at once import it.
    assert python(TWO_FIRST_READS, SAMPLE) == (0, "[False, 3, 3]\n", "")


FORK_WHILE_CHECKING = """
import os, sys, threading
import oxelcheck
busy, small, forks = sys.argv[1], sys.argv[2], int(sys.argv[3])
checking, stop = threading.Event(), threading.Event()
def check_until_stopped():
    while not stop.is_set():
        oxelcheck.check(busy)
        checking.set()
checker = threading.Thread(target=check_until_stopped)
checker.start()
checking.wait()
for attempt in range(forks):
    child = os.fork()
    if child == 0:
        status = 2
        try:
            status = 0 if oxelcheck.check(small)["sound"] else 1
        finally:
            os._exit(status)
    _, status = os.waitpid(child, 0)
    if status != 0:
        print(f"child {attempt}: status {status}")
        break
stop.set()
checker.join()
print(f"{forks} children checked" if status == 0 else "")
"""


@pytest.mark.build_may_skip
def test_fork_while_another_thread_checks(tmp_path, run_file):
    if SANITIZED:
        # This compiler's sanitizer runtime takes no lock of its allocator
        # around a fork: a child forked while the checking thread allocates
        # can wait for ever on a lock it inherited held (seen on two cores).
        # The plain build runs the test.
        pytest.skip("a fork under the sanitizers' runtime can hang in its allocator")
    busy = tmp_path / "busy.dat"
    busy.write_bytes(block([(adc(n % 64, 1, 1, n % 4096), n) for n in range(8000)]) * 100)
    forks = 50
    assert python(FORK_WHILE_CHECKING, str(busy), run_file, str(forks)) == (0, f"{forks} children checked\n", "")


INTERRUPTED = """
import os, signal, sys, threading
import oxelcheck
name = sys.argv[1]
if name.endswith(", the signal taken by another thread"):
    # Another thread takes the signal: Python marks it, and the main
    # thread, in a read or open that waits, is not woken by it.
    threading.Thread(target=threading.Event().wait, daemon=True).start()
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    name = name[:-len(", the signal taken by another thread")]
call = {"read": lambda: oxelcheck.read("/dev/zero", blocks=(10**15, None)),
        "check": lambda: oxelcheck.check("/dev/zero"),
        "iterate": lambda: next(oxelcheck.iterate("/dev/zero", blocks="1000000000000-")),
        "read a file object": lambda: oxelcheck.read(open("/dev/zero", "rb"), blocks=(10**15, None)),
        "iterate a file object": lambda: next(oxelcheck.iterate(open("/dev/zero", "rb"), blocks="1000000000000-")),
        "iterate a pipe's file object": lambda: next(oxelcheck.iterate(open(os.pipe()[0], "rb"))),
        "read a pipe's raw file object": lambda: oxelcheck.read(open(os.pipe()[0], "rb", buffering=0)),
        "read a FIFO nobody writes to": lambda: oxelcheck.read(sys.argv[3]),
        "iterate a FIFO nobody writes to": lambda: next(oxelcheck.iterate(sys.argv[3])),
        "check a FIFO nobody writes to": lambda: oxelcheck.check(sys.argv[3]),
        "follow a run that does not grow": lambda: list(oxelcheck.iterate(sys.argv[2], follow=True)),
        "follow to a block not yet written": lambda: next(oxelcheck.iterate(sys.argv[2], follow=True, blocks="3-"))}[
    name]
try:
    print("started", flush=True)
    call()
except KeyboardInterrupt:
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second Ctrl-C, the test's guard, finds it ending
    print("interrupted")
    sys.exit(3)
"""


def wait_until_asleep(pid):
    """Waits until every thread of process `pid` sleeps, as one whose read
    or open waits does: a signal sent then comes after its last look."""
    deadline = time.monotonic() + BOUND
    while True:
        states = []
        for thread in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{thread}/stat") as stat:
                    states.append(stat.read().rsplit(")", 1)[1].split()[0])
            except (FileNotFoundError, ProcessLookupError):
                # A thread that ended since the folder was read.
                pass
        if states and all(state == "S" for state in states):
            return
        assert time.monotonic() < deadline, f"the child never waited: {states}"
        time.sleep(0.01)


# Each call, and whether it waits (for data, a writer or the run to grow)
# rather than read without end.
@pytest.mark.parametrize("call, waits", [
    ("read", False), ("check", False), ("iterate", False), ("read a file object", False),
    ("iterate a file object", False), ("iterate a pipe's file object", True),
    ("iterate a pipe's file object, the signal taken by another thread", True),
    ("read a pipe's raw file object, the signal taken by another thread", True),
    ("read a FIFO nobody writes to", True), ("iterate a FIFO nobody writes to", True),
    ("check a FIFO nobody writes to", True), ("read a FIFO nobody writes to, the signal taken by another thread", True),
    ("follow a run that does not grow", True), ("follow to a block not yet written", True)])
def test_ctrl_c_ends_a_read_or_check_that_would_not_end(call, waits, tmp_path):
    # A run of a block and a half, which nothing writes to.
    still = tmp_path / "still.dat"
    still.write_bytes(block([(adc(1, 2, 3, 4), 5)]) + b"\0" * 100)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED, call, str(still), str(fifo)],
                             stdout=subprocess.PIPE, env=os.environ)
    try:
        assert child.stdout.readline() == b"started\n"
        if waits:
            wait_until_asleep(child.pid)
        # One Ctrl-C is enough, wherever it finds the read.
        child.send_signal(signal.SIGINT)
        try:
            status = child.wait(timeout=BOUND)
        except subprocess.TimeoutExpired:
            # The guard: the child is told again, so that it is known whether a second was needed.
            child.send_signal(signal.SIGINT)
            ended = child.wait(timeout=BOUND) == 3
            pytest.fail(f"one SIGINT did not end it in {BOUND} s; a second {'did' if ended else 'did not either'}")
        assert status == 3
        assert child.stdout.read() == b"interrupted\n"
    finally:
        child.kill()
        child.wait()


# A FIFO whose writer is another thread of the same Python: the run is
# opened, and read, without the GIL, which the writer needs to open it.
FIFO_WRITTEN_BY_A_THREAD = """
import os, sys, threading, time
import oxelcheck
call = {"read": lambda f: len(oxelcheck.read(f)["blocks"]["offset"]),
        "iterate": lambda f: sum(len(step["blocks"]["offset"]) for step in oxelcheck.iterate(f)),
        "check": lambda f: oxelcheck.check(f)["file"]["blocks"]}[sys.argv[1]]
fifo, run = sys.argv[2], open(sys.argv[3], "rb").read()
def write():
    # Opened once the reader waits in its open (ENXIO until then), which it
    # does first, holding the GIL, where it opens with it.
    while True:
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError:
            time.sleep(0.001)
    os.set_blocking(fd, True)
    with open(fd, "wb") as out:
        out.write(run)
writer = threading.Thread(target=write)
writer.start()
print(call(fifo))
writer.join()
"""


@pytest.mark.parametrize("call", ["read", "iterate", "check"])
def test_a_fifo_written_by_another_python_thread(call, tmp_path, run_file):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    assert python(FIFO_WRITTEN_BY_A_THREAD, call, str(fifo), run_file) == (0, "3\n", "")


@pytest.mark.parametrize("call, arguments, error, message", [
    ("read", ("{run}\0junk",), ValueError, "embedded null byte"),
    ("read", (b"{run}\0",), ValueError, "embedded null byte"),
    ("check", ("{run}\0junk",), ValueError, "embedded null byte"),
    ("iterate", ("{run}\0junk",), ValueError, "embedded null byte"),
    ("read", (12,), TypeError, "expected str, bytes or os.PathLike object, not int"),
    ("read", ("{run}", 2**63), ValueError, "blocks=9223372036854775808: no block number is past 9,223,372,036,854,775,807"),
    ("read", ("{run}", (2, 2**64)), ValueError, "no block number is past 9,223,372,036,854,775,807"),
    ("read", ("{run}", -2**70), ValueError, "blocks are numbered from 1"),
    ("check", ("{run}", None, 0), ValueError, "threads=0: the number of threads is a whole number from 1 to 1024"),
    ("check", ("{run}", None, -1), ValueError, "threads=-1: the number of threads is a whole number from 1 to 1024"),
    ("check", ("{run}", None, 1025), ValueError, "threads=1025: the number of threads is a whole number from 1 to 1024"),
    ("check", ("{run}", None, 2**64), ValueError, "the number of threads is a whole number from 1 to 1024"),
    ("check", ("{run}", None, 1.5), ValueError, "threads=1.5: the number of threads is a whole number from 1 to 1024"),
    ("check", ("{run}", None, "2"), ValueError, "the number of threads is a whole number from 1 to 1024"),
    ("iterate", ("{run}", 0), ValueError, "step=0: a whole number of blocks from 1 to 9,223,372,036,854,775,807"),
    ("iterate", ("{run}", 2**63), ValueError, "a whole number of blocks from 1 to 9,223,372,036,854,775,807"),
    ("iterate", ("{run}", 1.5), TypeError, "step=1.5: a whole number of blocks"),
])
def test_arguments_refused_with_the_reason(run_file, call, arguments, error, message):
    def filled(a):
        if isinstance(a, (str, bytes)):
            return a.replace(b"{run}", os.fsencode(run_file)) if isinstance(a, bytes) else a.format(run=run_file)
        return a
    function = {"read": oxelcheck.read, "check": oxelcheck.check,
                "iterate": lambda *a: next(oxelcheck.iterate(a[0], *a[1:2]))}[call]
    with pytest.raises(error) as raised:
        function(*[filled(a) for a in arguments])
    assert message in str(raised.value)


def test_a_path_that_is_not_utf8(tmp_path, run_file):
    # As os.listdir gives it: the byte 0xff as a surrogate escape.
    name = os.fsencode(str(tmp_path)) + b"/run\xff.dat"
    with open(name, "wb") as f:
        f.write(open(run_file, "rb").read())
    as_str = os.fsdecode(name)
    for path in (as_str, name, pathlib.Path(as_str)):
        assert len(oxelcheck.read(path)["blocks"]["offset"]) == 3
        assert len(next(oxelcheck.iterate(path))["adc"]["adc"]) == 3
        assert oxelcheck.check(path)["sound"]
    with pytest.raises(FileNotFoundError) as missing:
        oxelcheck.read(as_str + "x")
    assert missing.value.filename == as_str + "x"


def test_a_run_that_shrinks_while_it_is_iterated(tmp_path, run_file):
    path = tmp_path / "shrinking.dat"
    path.write_bytes(open(run_file, "rb").read())
    steps = oxelcheck.iterate(str(path), step=1)
    next(steps)
    os.truncate(path, 65536 + 100)
    with pytest.raises(OSError) as shrank:
        next(steps)
        next(steps)
    assert (shrank.value.errno, shrank.value.strerror, shrank.value.filename) == (
        5, "the file shrank while it was read", str(path))
