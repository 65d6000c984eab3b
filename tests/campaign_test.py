"""python3 -m oxelcheck.campaign against a real dask-scheduler and
dask-workers on 127.0.0.1, whose workers load tests/campaign_hooks.py: a
worker killed while its run certainly remains, a run that kills every
worker, a campaign interrupted and resumed, and the inputs and outputs
that used to give wrong answers or destroy what was not the campaign's.

Run by CTest as: python3 -m pytest tests/campaign_test.py, with PYTHONPATH
naming the built module and OXELCHECK the built program.
"""
import json
import os
import pty
import select
import signal
import socket
import stat
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_files import adc, block, damaged_run, info  # noqa: E402

# Imported, not skipped: where the campaign is built its tests run (CI
# installs distributed and pandas), and a whole file skipped passes for CTest.
import distributed  # noqa: E402,F401
OXELCHECK = os.environ["OXELCHECK"]
HOOKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "campaign_hooks.py")
# A bound no healthy run comes near, for the waits on a condition.
BOUND = 300


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_cluster(folder, workers, env, preload=True, nanny=True):
    """A dask-scheduler and its workers, started in `folder`: (address, processes)."""
    port = free_port()
    address = f"tcp://127.0.0.1:{port}"
    # The scheduler gives up on a task after two lost workers, not four: the
    # same verdict, sooner.
    scheduler_env = dict(env, DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES="1")
    # By this Python, as python3 -m, so that they load the module as the tests do.
    processes = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                   "--port", str(port), "--no-dashboard"], cwd=folder, env=scheduler_env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    for _ in range(workers):
        preloads = (["--preload", HOOKS] if preload else []) + ([] if nanny else ["--no-nanny"])
        processes.append(subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", address, "--nworkers",
                                           "1", "--nthreads", "1", "--no-dashboard", *preloads], cwd=folder, env=env,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    from distributed import Client

    with Client(address, timeout=BOUND) as client:
        client.wait_for_workers(workers, timeout=BOUND)
    return address, processes


def stop(processes):
    for p in processes:
        p.kill()
        p.wait()


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """Two workers started in a folder of their own, with the hooks."""
    hooks = tmp_path_factory.mktemp("hooks")
    elsewhere = tmp_path_factory.mktemp("workers-cwd")
    address, processes = start_cluster(elsewhere, 2, dict(os.environ, OXELCHECK_CAMPAIGN_HOOKS=str(hooks)))
    yield address, hooks
    stop(processes)


def write_runs(folder, count, damaged=(), name="run{n}.dat"):
    """Small runs, run n's module n % 4 + 1; those in `damaged` with a bad item."""
    paths = []
    for n in range(count):
        items = [(info(1, 4, n), 0)] + [(adc(n % 4 + 1, 1, 1, i % 4096), i) for i in range(50)]
        if n in damaged:
            items.append((0, 0))
        path = os.path.join(folder, name.format(n=n))
        with open(path, "wb") as out:
            out.write(block(items) * 2)
        paths.append(path)
    return paths


def verdict(path):
    return subprocess.run([OXELCHECK, "--check", "-f", path], capture_output=True).stdout.split(b"\n")[0].decode(
        "utf-8", "surrogateescape")


def document(path):
    return json.loads(subprocess.run([OXELCHECK, "--check", "--json", "-f", path], capture_output=True).stdout)


def campaign(*args, **kwargs):
    return subprocess.run([sys.executable, "-m", "oxelcheck.campaign", *args], capture_output=True, **kwargs)


def started(hooks):
    """The (pid, path) of every check the hooks saw begin."""
    try:
        with open(hooks / "started", encoding="utf-8", errors="surrogateescape") as log:
            # A run whose name holds a newline leaves its second part alone on a line.
            return [tuple(line.split(" ", 1)) for line in log.read().splitlines() if " " in line]
    except FileNotFoundError:
        return []


def wait_for(condition):
    """Waits until `condition()` holds; fails past a bound no healthy run nears."""
    deadline = time.monotonic() + BOUND
    while not condition():
        assert time.monotonic() < deadline, "the condition never came"
        time.sleep(0.02)


def json_lines(path):
    documents = [json.loads(line) for line in open(path, encoding="utf-8").read().splitlines()]
    for d in documents:
        d.pop("campaign", None)
    return documents


def resume_to_the_end(address, hooks, jsonl, runs):
    """Resumes the campaign of `runs` on FILE `jsonl`, one of them damaged,
    and asserts every run's line, once and in order, on standard output and
    in FILE; the paths it checked again, as the hooks saw them begin."""
    before = len(started(hooks))
    result = campaign("--scheduler", address, "--json", str(jsonl), "--resume", *runs, timeout=BOUND)
    assert result.returncode == 2, result.stderr
    assert result.stdout.decode().splitlines() == [verdict(p) for p in runs]
    assert json_lines(jsonl) == [document(p) for p in runs]
    return [path for _, path in started(hooks)[before:]]


def test_a_worker_killed_mid_campaign_has_its_run_checked_again(cluster, tmp_path):
    address, hooks = cluster
    runs = write_runs(tmp_path, 6, damaged={1})
    go = tmp_path / "go"
    (hooks / "wait").write_text(f"{runs[3]} {go}\n")
    jsonl = tmp_path / "runs.jsonl"
    process = subprocess.Popen([sys.executable, "-m", "oxelcheck.campaign", "--scheduler", address, "--runs-per-task",
                                "1", "--json", str(jsonl), *runs], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # Run 3 waits for the go file, so its task certainly remains when its worker dies.
    wait_for(lambda: any(path == runs[3] for _, path in started(hooks)))
    victim = next(pid for pid, path in started(hooks) if path == runs[3])
    os.kill(int(victim), signal.SIGKILL)
    go.touch()
    out, err = process.communicate(timeout=BOUND)
    assert process.returncode == 2, err
    assert out.decode().splitlines() == [verdict(p) for p in runs]
    assert json_lines(jsonl) == [document(p) for p in runs]
    checkers = [pid for pid, path in started(hooks) if path == runs[3]]
    assert len(checkers) == 2 and checkers[0] == victim and checkers[1] != victim


def test_a_run_that_kills_every_worker_fails_and_the_rest_come_once(cluster, tmp_path):
    address, hooks = cluster
    runs = write_runs(tmp_path, 6, damaged={4})
    (hooks / "die").write_text(f"{runs[2]}\n")
    jsonl = tmp_path / "runs.jsonl"
    # Tasks of three runs: the first, which holds the deadly run, is split.
    result = campaign("--scheduler", address, "--runs-per-task", "3", "--json", str(jsonl), *runs, timeout=BOUND)
    (hooks / "die").write_text("")
    reason = "its check killed every worker it was given to (KilledWorker)"
    assert result.returncode == 16, result.stderr
    expected = [verdict(p) for p in runs]
    expected[2] = f"{runs[2]}: ERROR: {reason}"
    assert result.stdout.decode().splitlines() == expected
    documents = [document(p) for p in runs]
    documents[2] = {"path": runs[2], "error": reason}
    assert json_lines(jsonl) == documents
    assert result.stderr.decode().endswith(f"oxelcheck-campaign: 1 of 6 runs failed:\n  {runs[2]}: {reason}\n")


def test_an_interrupted_campaign_resumed_checks_only_what_remained(cluster, tmp_path):
    address, hooks = cluster
    runs = write_runs(tmp_path, 6, damaged={0})
    go = tmp_path / "go"
    (hooks / "wait").write_text(f"{runs[3]} {go}\n")
    jsonl, page = tmp_path / "runs.jsonl", tmp_path / "runs.html"
    # On a terminal, the progress tells when runs 4 and 5 are checked too.
    leader, follower = pty.openpty()
    process = subprocess.Popen([sys.executable, "-m", "oxelcheck.campaign", "--scheduler", address, "--runs-per-task",
                                "1", "--json", str(jsonl), "--html", str(page), *runs], stdout=subprocess.PIPE,
                               stderr=follower, bufsize=0)
    os.close(follower)
    # Each line comes as soon as its run and all before it are done: three,
    # then run 3 holds the rest back. (Unbuffered: a line read ahead would
    # not wake select.)
    assert read_lines(process, 3) == [verdict(p) for p in runs[:3]]
    progress = b""
    while b"5 of 6 runs" not in progress:
        ready, _, _ = select.select([leader], [], [], BOUND)
        assert ready, "no progress came"
        progress += os.read(leader, 4096)
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=BOUND)
    os.close(leader)
    assert process.returncode == 130, err
    assert out == b""
    # The lines given, then those of the runs checked whose turn had not come.
    assert json_lines(jsonl) == [document(p) for p in runs[:3] + runs[4:]]
    go.touch()
    assert resume_to_the_end(address, hooks, jsonl, runs) == [runs[3]]
    # With every run kept, none is checked and no cluster is asked for: a
    # scheduler that is not there is no failure.
    nowhere = f"tcp://127.0.0.1:{free_port()}"
    result = campaign("--scheduler", nowhere, "--json", str(jsonl), "--resume", *runs, timeout=BOUND)
    assert (result.returncode, result.stderr) == (2, b"")
    assert result.stdout.decode().splitlines() == [verdict(p) for p in runs]
    assert json_lines(jsonl) == [document(p) for p in runs]
    # A run changed since is checked again.
    with open(runs[1], "ab") as grown:
        grown.write(block([(adc(1, 1, 1, 1), 1)]))
    before = len(started(hooks))
    result = campaign("--scheduler", address, "--json", str(jsonl), "--resume", *runs, timeout=BOUND)
    assert [path for _, path in started(hooks)[before:]] == [runs[1]]
    assert json_lines(jsonl) == [document(p) for p in runs]


@pytest.mark.parametrize("change, rewritten", [
    ("none", False),
    ("lines in another order", True),
    ("a line of no run", True),
    ("no newline at the end", True),
])
def test_a_resume_that_keeps_every_line_writes_file_again_only_where_it_differs(cluster, tmp_path, change,
                                                                                  rewritten):
    address, _ = cluster
    runs = write_runs(tmp_path, 3, damaged={0})
    jsonl = tmp_path / "runs.jsonl"
    assert campaign("--scheduler", address, "--json", str(jsonl), *runs, timeout=BOUND).returncode == 2
    whole = jsonl.read_bytes()
    lines = whole.splitlines(keepends=True)
    jsonl.write_bytes({"none": whole, "lines in another order": b"".join(lines[::-1]),
                       "a line of no run": whole + b'{"path": "elsewhere"}\n',
                       "no newline at the end": whole[:-1]}[change])
    before = os.stat(jsonl).st_ino
    # Every run kept: no cluster is asked for.
    nowhere = f"tcp://127.0.0.1:{free_port()}"
    result = campaign("--scheduler", nowhere, "--json", str(jsonl), "--resume", *runs, timeout=BOUND)
    assert (result.returncode, result.stderr) == (2, b"")
    assert result.stdout.decode().splitlines() == [verdict(p) for p in runs]
    assert jsonl.read_bytes() == whole
    assert (os.stat(jsonl).st_ino != before) == rewritten


@pytest.mark.parametrize("contents", [
    b"", b"\n", b"one line\n", b"no newline at the end", b"a\nbc\n\ndef\nghij", b"x" * 40 + b"\n" + b"y" * 9,
])
@pytest.mark.parametrize("chunk", [1, 3, 4, 1 << 20])
def test_a_resumed_file_is_cut_into_its_lines_wherever_its_reads_end(tmp_path, monkeypatch, contents, chunk):
    from oxelcheck import _campaign_run

    monkeypatch.setattr(_campaign_run, "ReadChunk", chunk)
    path = tmp_path / "runs.jsonl"
    path.write_bytes(contents)
    lines = contents.splitlines(keepends=True)
    offsets = [sum(map(len, lines[:n])) for n in range(len(lines))]
    with open(path, "rb") as file:
        file.read(2)  # read from the start, wherever the file stands
        # Each line taken as it comes: the buffer holds it until the next.
        got = [(offset, buffer[start:end]) for offset, buffer, start, end in _campaign_run._lines(file.fileno())]
    assert got == list(zip(offsets, lines))


def test_relative_paths_are_the_campaigns_and_a_changed_file_is_an_error(cluster, tmp_path):
    address, hooks = cluster
    runs = write_runs(tmp_path, 3, damaged={0, 1, 2})
    names = [os.path.basename(p) for p in runs]
    # The workers were started elsewhere: they must check these runs, not theirs.
    result = campaign("--scheduler", address, *names, cwd=tmp_path, timeout=BOUND)
    assert result.returncode == 2, result.stderr
    assert result.stdout.decode().splitlines() == [verdict(p).replace(str(tmp_path) + "/", "") for p in runs]
    # Run 1 grows after the campaign saw it and before its worker reads it.
    go = tmp_path / "go"
    (hooks / "wait").write_text(f"{runs[1]} {go}\n")
    before = len(started(hooks))
    process = subprocess.Popen([sys.executable, "-m", "oxelcheck.campaign", "--scheduler", address, *names],
                               cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    wait_for(lambda: any(path == runs[1] for _, path in started(hooks)[before:]))
    with open(runs[1], "ab") as grown:
        grown.write(block([(adc(1, 1, 1, 1), 1)]))
    go.touch()
    out, err = process.communicate(timeout=BOUND)
    assert process.returncode == 16, err
    assert out.decode().splitlines()[1] == (f"{names[1]}: ERROR: the worker sees another file than the campaign saw "
                                            "(size 196,608 bytes against 131,072, or another modification time)")


def test_outputs_that_are_not_regular_files_are_written_in_place(cluster, tmp_path):
    address, _ = cluster
    runs = write_runs(tmp_path, 2)
    null = tmp_path / "null"
    os.mknod(null, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    fifo = tmp_path / "json.fifo"
    os.mkfifo(fifo)
    reader = subprocess.Popen(["cat", str(fifo)], stdout=subprocess.PIPE)
    result = campaign("--scheduler", address, "--json", str(fifo), "--html", str(null), *runs, timeout=BOUND)
    got = reader.communicate(timeout=BOUND)[0]
    assert result.returncode == 0, result.stderr
    assert stat.S_ISCHR(os.stat(null).st_mode) and stat.S_ISFIFO(os.stat(fifo).st_mode)
    documents = [json.loads(line) for line in got.decode().splitlines()]
    assert [d["file"]["path"] for d in documents] == runs
    # Standard output by a name of its own, as /dev/stdout is, so that a
    # campaign that replaced it would replace only this link.
    own_stdout = tmp_path / "stdout"
    own_stdout.symlink_to("/proc/self/fd/1")
    result = campaign("--scheduler", address, "--json", str(own_stdout), *runs, timeout=BOUND)
    assert result.returncode == 0, result.stderr
    assert os.readlink(own_stdout) == "/proc/self/fd/1"
    assert len(result.stdout.decode().splitlines()) == 4


@pytest.mark.parametrize("outputs, message", [
    (["--json", "{o}", "--html", "{o}"], "{o}: given to both --json and --html: one would lose the other"),
    (["--json", "{run}"], "{run}: is a run and the output of --json: not written over"),
    (["--html", "{run}"], "{run}: is a run and the output of --html: not written over"),
    (["--json", "{stdout}", "--html", "{stdout}"], "{stdout}: given to both --json and --html: one would lose the other"),
])
def test_an_output_that_is_a_run_or_another_output_is_refused(cluster, tmp_path, outputs, message):
    address, _ = cluster
    runs = write_runs(tmp_path, 1)
    before = open(runs[0], "rb").read()
    (tmp_path / "stdout").symlink_to("/proc/self/fd/1")
    fill = {"o": str(tmp_path / "out"), "run": runs[0], "stdout": str(tmp_path / "stdout")}
    result = campaign("--scheduler", address, *[o.format(**fill) for o in outputs], *runs, timeout=BOUND)
    assert (result.returncode, result.stdout) == (17, b"")
    assert result.stderr.decode() == f"oxelcheck-campaign: {message.format(**fill)}\n"
    assert open(runs[0], "rb").read() == before


@pytest.mark.parametrize("umask, mode", [(0o022, 0o644), (0o027, 0o640)])
def test_outputs_have_the_programs_mode(cluster, tmp_path, umask, mode):
    address, _ = cluster
    runs = write_runs(tmp_path, 1)
    outputs = [tmp_path / "runs.jsonl", tmp_path / "runs.html"]
    result = campaign("--scheduler", address, "--json", str(outputs[0]), "--html", str(outputs[1]), "--pages",
                      str(tmp_path / "pages"), *runs, timeout=BOUND, preexec_fn=lambda: os.umask(umask))
    assert result.returncode == 0, result.stderr
    pages = list((tmp_path / "pages").iterdir())
    assert len(pages) == 1
    assert [stat.S_IMODE(os.stat(p).st_mode) for p in outputs + pages] == [mode] * 3


@pytest.mark.parametrize("base", [b"\xff.dat", b"line\nbreak.dat", b"tab\t.dat", b"escape\x1b[2J.dat",
                                  b"next\xc2\x85line.dat", b"caf\xc3\xa9.dat", b"no\xc2\xa0break.dat"])
def test_a_run_whose_name_is_not_plain_is_shown_as_the_program_shows_it(cluster, tmp_path, base):
    # Not UTF-8, or with a control character (C0 or C1): a $'...' word; a
    # printable name, ASCII or not, as it is. Resumed, the same.
    address, _ = cluster
    name = os.path.join(os.fsencode(tmp_path), base)
    with open(name, "wb") as out:
        out.write(damaged_run())
    jsonl = tmp_path / "runs.jsonl"
    result = subprocess.run([sys.executable, "-m", "oxelcheck.campaign", "--scheduler", address, "--json",
                             str(jsonl), "--html", str(tmp_path / "runs.html"), name], capture_output=True,
                            timeout=BOUND)
    assert result.returncode == 2, result.stderr
    program = subprocess.run([OXELCHECK, "--check", "-f", name], capture_output=True).stdout
    assert result.stdout == program.split(b"\n")[0] + b"\n"
    # Lines split at their newlines alone: a name's U+0085 is written as it is, as the program does.
    (line,) = jsonl.read_bytes().decode().split("\n")[:-1]
    # As the program writes the name: U+FFFD for a byte that is not UTF-8.
    assert json.loads(line)["file"]["path"] == document(name)["file"]["path"] == name.decode("utf-8", "replace")
    nowhere = f"tcp://127.0.0.1:{free_port()}"
    resumed = subprocess.run([sys.executable, "-m", "oxelcheck.campaign", "--scheduler", nowhere, "--json",
                              str(jsonl), "--resume", name], capture_output=True, timeout=BOUND)
    assert (resumed.returncode, resumed.stdout, resumed.stderr) == (2, result.stdout, b"")


@pytest.mark.parametrize("args", [["--workers", "0", "run.dat"], ["--workers", "2"], ["--resume", "run.dat"],
                                  ["--no-such-option", "run.dat"], ["--tick", "20", "run.dat"],
                                  ["--reference", "ref.json", "--tick", "0", "run.dat"]])
def test_a_malformed_command_line_is_status_1(args):
    result = campaign(*args, timeout=BOUND)
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.decode().startswith("usage: oxelcheck-campaign")


def test_an_unreachable_scheduler_is_one_line_and_status_16(tmp_path):
    address = f"tcp://127.0.0.1:{free_port()}"
    runs = write_runs(tmp_path, 1)
    result = campaign("--scheduler", address, *runs, timeout=BOUND)
    assert (result.returncode, result.stdout) == (16, b"")
    lines = result.stderr.decode().splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"oxelcheck-campaign: {address}: the scheduler cannot be reached: ")


def test_a_fifo_without_a_writer_lets_its_worker_go(cluster, tmp_path):
    address, _ = cluster
    runs = write_runs(tmp_path, 2)
    fifo = str(tmp_path / "run.fifo")
    os.mkfifo(fifo)
    result = campaign("--scheduler", address, "--fifo-wait", "0.2", fifo, *runs, timeout=BOUND)
    assert result.returncode == 16, result.stderr
    assert result.stdout.decode().splitlines() == [f"{fifo}: ERROR: no writer opened the FIFO within 0.2 s"] + [
        verdict(p) for p in runs]
    # Both workers' threads are free again: twice as many FIFOs as threads, then runs.
    fifos = [fifo] * 4
    result = campaign("--scheduler", address, "--runs-per-task", "1", "--fifo-wait", "0.2", *fifos, *runs,
                      timeout=BOUND)
    assert result.stdout.decode().splitlines()[4:] == [verdict(p) for p in runs]


def alive_marked(mark):
    """The processes that have not ended (a zombie has) whose environment
    holds OXELCHECK_TEST_MARK=`mark`: a campaign's and every one it started,
    whatever session they moved to."""
    alive, wanted = [], f"OXELCHECK_TEST_MARK={mark}".encode()
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii") as status:
                state = status.read().rsplit(")", 1)[1].split()[0]
            with open(f"/proc/{entry}/environ", "rb") as environment:
                marked = wanted in environment.read().split(b"\0")
        except (OSError, ValueError, IndexError):  # not a process, or gone meanwhile
            continue
        if marked and state != "Z":
            alive.append(int(entry))
    return alive


def holds(pid, path):
    """Whether process `pid` has `path` open."""
    try:
        return any(os.readlink(f"/proc/{pid}/fd/{fd}") == path for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return False


@pytest.mark.parametrize("interrupted", [False, True])
def test_a_local_cluster_leaves_no_process_and_no_folder_behind(tmp_path, interrupted):
    runs = write_runs(tmp_path, 3)
    fifo = str(tmp_path / "waits.fifo")
    os.mkfifo(fifo)
    jsonl, workspace = tmp_path / "runs.jsonl", tmp_path / "workspace"
    given = [runs[0], fifo, *runs[1:]] if interrupted else runs
    process = subprocess.Popen([sys.executable, "-m", "oxelcheck.campaign", "--workers", "2", "--runs-per-task", "1",
                                "--fifo-wait", str(BOUND), "--json", str(jsonl), *given], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, bufsize=0, start_new_session=True,
                               env=dict(os.environ, DASK_TEMPORARY_DIRECTORY=str(workspace),
                                        OXELCHECK_TEST_MARK=str(tmp_path)))
    if interrupted:
        assert read_lines(process, 1) == [verdict(runs[0])]
        # A worker waits for the FIFO's writer, who never comes: a check in
        # flight at the interrupt, which the campaign does not wait for.
        wait_for(lambda: any(holds(pid, fifo) for pid in alive_marked(tmp_path)))
        # As a terminal's Ctrl-C: to the campaign's whole process group.
        os.killpg(process.pid, signal.SIGINT)
    # The end of its outputs: every process that had them has closed them.
    out, err = process.communicate(timeout=BOUND)
    assert process.returncode == (130 if interrupted else 0), err
    if interrupted:
        # No worker took the Ctrl-C (each would print its traceback): one line.
        kept = len(json_lines(jsonl))
        assert err.decode() == (f"oxelcheck-campaign: interrupted: {kept} of 4 runs kept in {jsonl}; run again "
                                "with --resume to check the rest\n")
    else:
        assert err == b""
    # The last to close them may be a moment from its end: none is left.
    wait_for(lambda: alive_marked(tmp_path) == [])
    # Each worker's folder is removed by its nanny once the worker has ended.
    assert [name for name in os.listdir(workspace / "dask-worker-space") if name.startswith("worker-")] == []
    documents = json_lines(jsonl)
    assert documents[0] == document(runs[0]) and fifo not in [d["file"]["path"] for d in documents]
    if not interrupted:
        assert documents == [document(p) for p in runs]


def test_a_directory_means_its_dat_files_in_order(cluster, tmp_path):
    address, _ = cluster
    folder = tmp_path / "night"
    folder.mkdir()
    runs = write_runs(folder, 3, name="b{n}.dat")
    (folder / "a.dat").write_bytes(damaged_run())
    (folder / "notes.txt").write_text("not a run\n")
    result = campaign("--scheduler", address, "night", cwd=tmp_path, timeout=BOUND)
    assert result.returncode == 2, result.stderr
    expected = [verdict(str(folder / "a.dat"))] + [verdict(p) for p in runs]
    assert result.stdout.decode().splitlines() == [line.replace(str(tmp_path) + "/", "") for line in expected]


def test_workers_without_the_package_are_one_line(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    address, processes = start_cluster(tmp_path, 1, env, preload=False)
    try:
        result = campaign("--scheduler", address, *write_runs(tmp_path, 1), timeout=BOUND)
    finally:
        stop(processes)
    assert (result.returncode, result.stdout) == (16, b"")
    lines = result.stderr.decode().splitlines()
    assert len(lines) == 1, lines
    assert lines[0].startswith("oxelcheck-campaign: 1 of the workers cannot import oxelcheck (tcp://127.0.0.1:")
    assert lines[0].endswith("ModuleNotFoundError: No module named 'oxelcheck'); every worker needs the package, "
                             "and the runs at the same paths")


def test_pages_are_linked_and_the_trend_shows_a_dead_module(cluster, tmp_path):
    address, _ = cluster
    runs = []
    for n in range(6):
        # Modules 1 and 2 in the first five runs, but module 2 is silent in
        # run 3 (an information item, no ADC item); run 4 is damaged; run 5
        # has no module 2 at all; module 1 sends twice as much in run 5.
        items = [(adc(1, 1, 1, i), i) for i in range(40 if n != 5 else 80)]
        if n < 5:
            items += [(adc(2, 1, 1, i), i) for i in range(40)] if n != 3 else [(info(2, 4, 0), 0)]
        if n == 4:
            items.append((0, 0))
        path = tmp_path / f"run{n}.dat"
        path.write_bytes(block(items))
        runs.append(str(path))
    page, pages = tmp_path / "runs.html", tmp_path / "pages"
    result = campaign("--scheduler", address, "--html", str(page), "--pages", str(pages), *runs, timeout=BOUND)
    assert result.returncode == 2, result.stderr
    text = page.read_text()
    table, grid = text.split("<h2>Trend")
    # The damaged run first, each name a link to its own page: the program's page of the run.
    assert table.index("run4.dat") < table.index("run0.dat") < table.index("run3.dat")
    for run in runs:
        start = table.index(f">{run}</a>")
        href = table[table.rindex('<a href="', 0, start) + 9:table.index('"', table.rindex('<a href="', 0, start) + 9)]
        program = tmp_path / "program.html"
        subprocess.run([OXELCHECK, "--check", f"--html={program}", "-f", run], capture_output=True)
        assert (tmp_path / href).read_bytes() == program.read_bytes()
    # Module 1 at its median but in run 5 (twice); module 2 at its median
    # over the runs that have it, dead in run 3, absent from run 5.
    rows = [line for line in grid.splitlines() if line.startswith('<tr><td class="r">')]
    cells = [[cell.split(" title=")[0] for cell in row.split("</td>")[1:3]] for row in rows]
    median, dead, twice, absent = ('<td style="background:#e3f1dc"', '<td style="background:#08306b"',
                                   '<td style="background:#67000d"', '<td class="absent"')
    assert cells == [[median, median]] * 3 + [[median, dead], [median, median], [twice, absent]]
    warning = ('<p class="warning">The runs\' module sets differ: module 2 in 5 of 6 runs. A module absent from a run '
               "is hatched, not counted as dead.</p>")
    assert warning in grid


def test_adc_frame_in_partitions_of_n_blocks(cluster, tmp_path):
    import pandas  # noqa: F401 - the frame's partitions are pandas'
    from distributed import Client

    import oxelcheck
    import oxelcheck.campaign

    address, _ = cluster
    path = tmp_path / "long.dat"
    path.write_bytes(b"".join(block([(adc(b % 5 + 1, 1, 1, b), b)] * (b + 1)) for b in range(10)))
    with Client(address, timeout=BOUND):
        frame = oxelcheck.campaign.adc_frame([str(path)], blocks_per_partition=3)
        assert frame.npartitions == 4
        got = frame.compute()
    whole = oxelcheck.read(str(path))["adc"]
    assert list(got["block"]) == list(whole["block"]) and list(got["adc"]) == list(whole["adc"])
    assert [len(frame.get_partition(n).compute()) for n in range(4)] == [1 + 2 + 3, 4 + 5 + 6, 7 + 8 + 9, 10]


def test_on_a_terminal_the_progress_and_at_the_end_the_failed_runs(cluster, tmp_path):
    address, _ = cluster
    runs = write_runs(tmp_path, 3) + [str(tmp_path / "missing.dat")]
    leader, follower = pty.openpty()
    process = subprocess.Popen([sys.executable, "-m", "oxelcheck.campaign", "--scheduler", address, *runs],
                               stdout=subprocess.PIPE, stderr=follower)
    os.close(follower)
    shown = b""
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:  # the terminal's other side is closed: the campaign has ended
            break
        if not chunk:
            break
        shown += chunk
    process.wait(timeout=BOUND)
    os.close(leader)
    text = shown.decode()
    assert process.returncode == 16
    assert "4 of 4 runs, " in text and " runs/s, " in text and " MB/s, " in text and " s left" in text
    assert text.endswith(f"oxelcheck-campaign: 1 of 4 runs failed:\r\n  {runs[3]}: No such file or directory\r\n")


def peak_kib(args):
    """The campaign's own peak resident memory, in KiB (it has no children:
    the cluster is elsewhere)."""
    process = subprocess.Popen([sys.executable, "-m", "oxelcheck.campaign", *args], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    assert process.returncode == 0, process.stderr.read()
    return usage.ru_maxrss


def test_the_clients_memory_does_not_grow_with_the_runs(cluster, tmp_path):
    address, _ = cluster
    run = tmp_path / "run.dat"
    run.write_bytes(block([(adc(m, 1, 1, m), m) for m in range(1, 3)]))
    peaks = {}
    for count in (200, 2000):
        folder = tmp_path / str(count)
        folder.mkdir()
        for n in range(count):
            os.link(run, folder / f"run{n:04d}.dat")
        peaks[count] = peak_kib(["--scheduler", address, "--json", str(tmp_path / f"{count}.jsonl"), "--html",
                                 str(tmp_path / f"{count}.html"), str(folder)])
    print(f"the client's peak: {peaks[200]:,} KiB for 200 runs, {peaks[2000]:,} KiB for 2,000")
    assert peaks[2000] <= 1.2 * peaks[200]


class _Future:
    """A task's future as the campaign's loop sees it, already done."""

    def __init__(self, client, key, status, results):
        self.client, self.key, self.status, self._results = client, key, status, results

    def exception(self):
        # A lost task is recomputed by the scheduler: by the time the loop
        # asks, it has finished again and there is no error to give.
        return None

    def result(self, timeout=None):
        if self.status != "finished":
            raise RuntimeError(f"the future is {self.status}")
        return self._results


class _Scheduler:
    """Runs each task at once, here; the first `losses` tasks of run `lose`
    come back with `status` instead of their results."""

    def __init__(self, lose, losses, status):
        self.lose, self.losses, self.status, self.tasks = lose, losses, status, []

    def map(self, function, batches, pure, **named):
        futures = []
        for jobs in batches:
            status = "finished"
            if jobs[0][0] == self.lose and self.losses:
                self.losses -= 1
                status = self.status
            self.tasks.append(jobs[0][0])
            futures.append(_Future(self, len(self.tasks), status, function(jobs, **named)))
        return futures

    # As a client fetches the results of finished futures: all, or the first error.
    def gather(self, futures):
        return [future.result() for future in futures]


class _Completed:
    def __init__(self, futures):
        self.futures = list(futures)

    def __iter__(self):
        while self.futures:
            yield self.futures.pop(0)

    def add(self, future):
        self.futures.append(future)

    def is_empty(self):
        return not self.futures


@pytest.mark.parametrize("status,losses,failed", [
    ("lost", 1, False), ("cancelled", 2, False), ("lost", 99, True)])
def test_a_task_done_and_lost_with_its_worker_is_checked_again(tmp_path, monkeypatch, capsys, status, losses,
                                                                failed):
    """A done task whose results died with their worker before the campaign
    looked comes without an error: its runs are checked again, and fail only
    when that goes on, with a reason that says what happened."""
    import argparse

    import distributed
    from oxelcheck._campaign_run import Campaign, MaxLosses

    monkeypatch.setattr(distributed, "as_completed", _Completed)
    runs = write_runs(tmp_path, 3, damaged={0})
    scheduler = _Scheduler(runs[1], losses, status)
    args = argparse.Namespace(json=None, html=None, make_reference=None, fifo_wait=1.0, runs_per_task=1, run_timeout=0,
                              no_worker_wait=BOUND)
    run = Campaign([(p, p) for p in runs], args)
    returned = run.run(scheduler, 1, {}, None)
    out, err = capsys.readouterr()
    expected = [verdict(p) for p in runs]
    if failed:
        reason = f"its results were lost {MaxLosses} times ({status}): its worker died each time"
        expected[1] = f"{runs[1]}: ERROR: {reason}"
    assert out.splitlines() == expected
    if failed:
        assert (returned, err) == (16, f"oxelcheck-campaign: 1 of 3 runs failed:\n  {runs[1]}: {reason}\n")
    else:
        assert (returned, err) == (2, "")
    tries = MaxLosses if failed else losses + 1
    assert scheduler.tasks == runs + [runs[1]] * (tries - 1)


def temporaries(folder, name):
    """The temporaries beside `folder`/`name`: the names a campaign writes its JSON Lines under."""
    return sorted(entry for entry in os.listdir(folder) if entry.startswith(f".{name}.") and entry.endswith(".tmp"))


def read_lines(process, count):
    """The first `count` lines of the campaign's standard output, as they come."""
    lines = []
    while len(lines) < count:
        ready, _, _ = select.select([process.stdout], [], [], BOUND)
        assert ready, "no line came"
        lines.append(process.stdout.readline().decode().rstrip("\n"))
    return lines


@pytest.mark.parametrize("killed_resumes", [False, True])
def test_a_campaign_killed_by_sigkill_keeps_its_lines_for_resume(cluster, tmp_path, killed_resumes):
    address, hooks = cluster
    runs = write_runs(tmp_path, 6, damaged={2})
    jsonl = tmp_path / "runs.jsonl"
    # An earlier campaign's FILE, of the first run only.
    result = campaign("--scheduler", address, "--json", str(jsonl), runs[0], timeout=BOUND)
    assert result.returncode == 0, result.stderr
    older = jsonl.read_bytes()
    go = tmp_path / "go"
    (hooks / "wait").write_text(f"{runs[3]} {go}\n")
    process = subprocess.Popen([sys.executable, "-m", "oxelcheck.campaign", "--scheduler", address, "--runs-per-task",
                                "1", "--json", str(jsonl), *(["--resume"] if killed_resumes else []), *runs],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
    assert read_lines(process, 3) == [verdict(p) for p in runs[:3]]
    process.kill()
    process.communicate(timeout=BOUND)
    # The older FILE as it was; the lines printed in the temporary left beside it.
    assert jsonl.read_bytes() == older
    (left,) = temporaries(tmp_path, "runs.jsonl")
    assert json_lines(tmp_path / left) == [document(p) for p in runs[:3]]
    go.touch()
    # Those printed before the kill are not checked again; run 3, which held the rest back, is.
    again = resume_to_the_end(address, hooks, jsonl, runs)
    assert runs[3] in again and not set(again) & set(runs[:3])
    assert temporaries(tmp_path, "runs.jsonl") == []


@pytest.mark.parametrize("resume", [False, True])
def test_a_campaign_that_fails_leaves_file_and_a_killed_ones_lines(tmp_path, resume):
    runs = write_runs(tmp_path, 2)
    jsonl = tmp_path / "runs.jsonl"
    older = json.dumps({"not": "a campaign's line"}) + "\n"
    jsonl.write_text(older)
    # What a campaign killed by SIGKILL leaves: one whole line, one cut short.
    orphan = tmp_path / ".runs.jsonl.999999999-0.tmp"
    orphan.write_text(json.dumps(document(runs[0])) + "\n{\"format\": 1, \"prog")
    left = orphan.read_bytes()
    address = f"tcp://127.0.0.1:{free_port()}"
    result = campaign("--scheduler", address, "--json", str(jsonl), *(["--resume"] if resume else []), *runs,
                      timeout=BOUND)
    assert (result.returncode, result.stdout) == (16, b"")
    assert jsonl.read_text() == older
    assert temporaries(tmp_path, "runs.jsonl") == [orphan.name] and orphan.read_bytes() == left


def test_a_resumed_campaign_interrupted_keeps_what_it_resumed(cluster, tmp_path):
    address, hooks = cluster
    runs = write_runs(tmp_path, 5)
    jsonl = tmp_path / "runs.jsonl"
    result = campaign("--scheduler", address, "--json", str(jsonl), *runs, timeout=BOUND)
    assert result.returncode == 0, result.stderr
    # Run 1 changed since: checked again, it holds back runs 2 to 4, whose lines are kept.
    with open(runs[1], "ab") as grown:
        grown.write(block([(adc(1, 1, 1, 1), 1)]))
    go = tmp_path / "go"
    (hooks / "wait").write_text(f"{runs[1]} {go}\n")
    process = subprocess.Popen([sys.executable, "-m", "oxelcheck.campaign", "--scheduler", address, "--json",
                                str(jsonl), "--resume", *runs], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               bufsize=0)
    assert read_lines(process, 1) == [verdict(runs[0])]
    wait_for(lambda: any(path == runs[1] for _, path in started(hooks)))
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=BOUND)
    go.touch()
    assert process.returncode == 130, err
    assert json_lines(jsonl) == [document(p) for p in [runs[0], *runs[2:]]]


def test_runs_are_flagged_against_a_reference(cluster, tmp_path):
    address, _ = cluster
    runs = write_runs(tmp_path, 3)
    # Run 0 is the reference: run 1 and run 2 each lack its module 1 and have one of their own.
    reference = tmp_path / "good.json"
    reference.write_bytes(subprocess.run([OXELCHECK, "--check", "--json", "-f", runs[0]], capture_output=True).stdout)
    program = [[OXELCHECK, "--check", f"--reference={reference}", "--tick=20", "-f", p] for p in runs]
    jsonl, page = tmp_path / "runs.jsonl", tmp_path / "runs.html"
    result = campaign("--scheduler", address, "--reference", str(reference), "--tick", "20", "--json", str(jsonl),
                      "--html", str(page), *runs, timeout=BOUND)
    assert result.returncode == 2, result.stderr
    assert result.stdout.decode().splitlines() == [subprocess.run(c, capture_output=True).stdout.decode().split("\n")[0]
                                                   for c in program]
    documents = [json.loads(subprocess.run(c[:2] + ["--json"] + c[2:], capture_output=True).stdout) for c in program]
    assert json_lines(jsonl) == documents
    assert [d["reference"]["bad"] for d in documents] == [0, 1, 1]
    text = page.read_text()
    assert f"<p>Against the reference {reference}: <span class=\"damaged\">2 runs with a bad module</span>, 0 with" \
           " a module to watch (warn).</p>" in text
    table = text.split("<h2>Trend")[0]
    assert [line.rsplit("<td", 1)[1] for line in table.splitlines() if line.startswith("<tr><td>")] == [
        ' class="damaged">bad: 1; warn: 2</td></tr>', ' class="damaged">bad: 1; warn: 3</td></tr>', ">good</td></tr>"]
    # The flag is the first problem of each damaged run, as the program's findings have it.
    assert table.count("<td>module bad against reference: module 1</td>") == 2
    grid = [line for line in text.split("<h2>Trend")[1].splitlines() if line.startswith('<tr><td class="r">')]
    framed = [[cell.split('"')[1] if cell.startswith('<td class="') else "" for cell in row.split("</td>")[1:4]]
              for row in grid]
    # Each run has the ADC items of one module (and module 1's information
    # item): the others absent from it, hatched; module 1 bad.
    assert framed == [["", "absent", "absent"], ["bad", "warn", "absent"], ["bad", "absent", "warn"]]
    # A resumed campaign against another reference checks every run again.
    again = campaign("--scheduler", address, "--reference", str(reference), "--json", str(jsonl), "--resume", *runs,
                     timeout=BOUND)
    assert again.returncode == 2, again.stderr
    assert [d["reference"]["tick_ns"] for d in json_lines(jsonl)] == [10] * 3


@pytest.mark.parametrize("contents, status, message", [
    (None, 16, "{ref}: No such file or directory"),
    (b"[1]", 1, "{ref}: not an oxelcheck --json report: no \"program\": \"oxelcheck\""),
])
def test_a_reference_that_cannot_be_used_ends_the_campaign_at_once(tmp_path, contents, status, message):
    runs = write_runs(tmp_path, 1)
    reference = tmp_path / "ref.json"
    if contents is not None:
        reference.write_bytes(contents)
    jsonl = tmp_path / "runs.jsonl"
    result = campaign("--scheduler", f"tcp://127.0.0.1:{free_port()}", "--reference", str(reference), "--json",
                      str(jsonl), *runs, timeout=BOUND)
    program = subprocess.run([OXELCHECK, "--check", f"--reference={reference}", "-f", runs[0]], capture_output=True)
    assert (result.returncode, result.stdout) == (program.returncode, b"") == (status, b"")
    assert result.stderr.decode() == program.stderr.decode().replace("oxelcheck:", "oxelcheck-campaign:") == \
        "oxelcheck-campaign: " + message.format(ref=reference) + "\n"
    assert not jsonl.exists()


def test_ctrl_c_pressed_while_the_campaign_closes_keeps_every_line(cluster, tmp_path):
    address, _ = cluster
    runs = write_runs(tmp_path, 4, damaged={1})
    jsonl = tmp_path / "runs.jsonl"
    process = subprocess.Popen([sys.executable, "-m", "oxelcheck.campaign", "--scheduler", address, "--json",
                                str(jsonl), *runs], stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
    assert read_lines(process, len(runs)) == [verdict(p) for p in runs]
    # Every line is out: Ctrl-C, again and again, while the campaign closes
    # its outputs and the client.
    deadline = time.monotonic() + BOUND
    while process.poll() is None:
        assert time.monotonic() < deadline, "the campaign did not end"
        process.send_signal(signal.SIGINT)
        time.sleep(0.001)
    out, err = process.communicate(timeout=BOUND)
    # Interrupted before its last line was given (130), or not (2), or
    # ended by the signal as Python exits, all done: the outputs whole.
    assert process.returncode in (2, 130, -signal.SIGINT) and b"Traceback" not in err, err
    assert json_lines(jsonl) == [document(p) for p in runs]
    assert temporaries(tmp_path, "runs.jsonl") == []


INTERRUPTED_IN_A_FINALIZER = """
import signal, time
from oxelcheck.campaign import _Interrupts

interrupts = _Interrupts()


class Future:
    # As distributed's futures release themselves: Python code in __del__,
    # where the Ctrl-C's handler runs and raises.
    def __del__(self):
        signal.raise_signal(signal.SIGINT)


try:
    Future()
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        time.sleep(0.01)
    print("carried on")
except KeyboardInterrupt:
    print("interrupted")
"""


def test_a_ctrl_c_that_comes_while_a_finalizer_runs_still_interrupts():
    # Python only prints an exception raised in a finalizer, "ignored": the
    # campaign went on to its end with the traceback of a future's __del__.
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_IN_A_FINALIZER], capture_output=True, timeout=BOUND)
    assert (done.returncode, done.stdout, done.stderr) == (0, b"interrupted\n", b"")


def test_a_linked_output_is_written_through_its_link(cluster, tmp_path):
    # The link stays a link, and the file it points to gets the lines and
    # the page; the temporary is made beside the target, and none is left.
    address, _ = cluster
    runs = write_runs(tmp_path, 2, damaged={1})
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "runs.jsonl").write_text("an older file\n")
    links = {name: tmp_path / name for name in ("runs.jsonl", "runs.html")}
    for name, link in links.items():
        link.symlink_to(elsewhere / name)
    result = campaign("--scheduler", address, "--json", str(links["runs.jsonl"]), "--html", str(links["runs.html"]),
                      *runs, timeout=BOUND)
    assert result.returncode == 2, result.stderr
    assert all(link.is_symlink() for link in links.values())
    assert json_lines(elsewhere / "runs.jsonl") == [document(p) for p in runs]
    assert (elsewhere / "runs.html").read_text().rstrip().endswith("</html>")
    assert sorted(os.listdir(elsewhere)) == ["runs.html", "runs.jsonl"]


def test_a_deleted_files_descriptor_is_written_in_place(cluster, tmp_path):
    # /proc/self/fd/N of a file no name points to any more: no name to
    # rename over, so the lines go into the open file itself.
    address, _ = cluster
    runs = write_runs(tmp_path, 2)
    held = open(tmp_path / "held.jsonl", "w+b")
    os.unlink(tmp_path / "held.jsonl")
    result = campaign("--scheduler", address, "--json", f"/proc/self/fd/{held.fileno()}", *runs,
                      pass_fds=[held.fileno()], timeout=BOUND)
    assert result.returncode == 0, result.stderr
    held.seek(0)
    got = [json.loads(line) for line in held.read().decode().splitlines()]
    held.close()
    for d in got:
        d.pop("campaign")
    assert got == [document(p) for p in runs]
    assert os.listdir(tmp_path) == ["run0.dat", "run1.dat"]


@pytest.mark.parametrize("spelling", ["{out}", "{link}", "/proc/self/fd/1"])
def test_the_campaigns_own_standard_output_is_not_replaced(cluster, tmp_path, spelling):
    # Standard output sent to a regular file, named again as --json FILE: a
    # rename would take the file from under the lines printed to it.
    address, hooks = cluster
    runs = write_runs(tmp_path, 1)
    out = tmp_path / "out.txt"
    (tmp_path / "link").symlink_to(out)
    name = spelling.format(out=out, link=tmp_path / "link")
    before = len(started(hooks))
    with open(out, "wb") as stdout:
        result = subprocess.run([sys.executable, "-m", "oxelcheck.campaign", "--scheduler", address, "--json", name,
                                 *runs], stdout=stdout, stderr=subprocess.PIPE, timeout=BOUND)
    assert (result.returncode, result.stderr.decode()) == (
        17, f"oxelcheck-campaign: {name}: is also standard output: one would replace the other\n")
    assert out.read_bytes() == b"" and (tmp_path / "link").is_symlink()
    assert len(started(hooks)) == before


def small_file_limit():
    """In the child: files of at most 4 KiB, and a write past it an error
    (EFBIG), not the signal that would end the process."""
    import resource

    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))


@pytest.mark.parametrize("option, name, message, checked", [
    ("--json", "{dir}", "{dir}: Is a directory", False),
    ("--html", "{dir}", "{dir}: Is a directory", False),
    ("--json", "{dir}/no/such/folder.jsonl", "{dir}/no/such/folder.jsonl: No such file or directory", False),
    ("--json", "/dev/full", "/dev/full: No space left on device", True),
    # A disk that fills: the runs' lines are a hundred kilobytes, past the limit.
    ("--json", "{dir}/runs.jsonl", "{dir}/runs.jsonl: File too large", True),
])
def test_an_output_that_cannot_be_written_is_status_17_and_leaves_nothing(cluster, tmp_path, option, name, message,
                                                                          checked):
    # Refused before any run is checked where that can be known; else the
    # write's failure ends the campaign: its reason, 17, no traceback, no
    # temporary, an older FILE as it was.
    address, hooks = cluster
    folder = tmp_path / "runs"
    folder.mkdir()
    runs = write_runs(folder, 3)
    out = tmp_path / "out"
    out.mkdir()
    (out / "runs.jsonl").write_text("an older file\n")
    name = name.format(dir=out)
    before = len(started(hooks))
    result = campaign("--scheduler", address, option, name, *runs, timeout=BOUND,
                      preexec_fn=small_file_limit if "runs.jsonl" in name else None)
    err = result.stderr.decode()
    assert (result.returncode, err.splitlines()[-1:]) == (17, [f"oxelcheck-campaign: {message.format(dir=out)}"])
    assert "Traceback" not in err
    assert (len(started(hooks)) > before) == checked
    assert sorted(os.listdir(out)) == ["runs.jsonl"] and (out / "runs.jsonl").read_text() == "an older file\n"


@pytest.mark.parametrize("ending", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_a_signal_closes_the_outputs_in_order_and_ends_with_its_status(cluster, tmp_path, ending):
    address, hooks = cluster
    runs = write_runs(tmp_path, 5, damaged={0})
    go = tmp_path / "go"
    (hooks / "wait").write_text(f"{runs[2]} {go}\n")
    jsonl, page = tmp_path / "runs.jsonl", tmp_path / "runs.html"
    leader, follower = pty.openpty()
    process = subprocess.Popen([sys.executable, "-m", "oxelcheck.campaign", "--scheduler", address, "--runs-per-task",
                                "1", "--json", str(jsonl), "--html", str(page), *runs], stdout=subprocess.PIPE,
                               stderr=follower, bufsize=0)
    os.close(follower)
    assert read_lines(process, 2) == [verdict(p) for p in runs[:2]]
    shown = b""
    while b"4 of 5 runs" not in shown:
        ready, _, _ = select.select([leader], [], [], BOUND)
        assert ready, "no progress came"
        shown += os.read(leader, 4096)
    process.send_signal(ending)
    out, _ = process.communicate(timeout=BOUND)
    while True:
        try:
            got = os.read(leader, 4096)
        except OSError:  # the terminal's other side closed
            break
        if not got:
            break
        shown += got
    os.close(leader)
    go.touch()
    assert process.returncode == 128 + ending
    assert out == b""
    # Nothing but the progress and the one line.
    last = shown.decode().split("\r\033[K")[-1]
    assert last == (f"oxelcheck-campaign: interrupted: 4 of 5 runs kept in {jsonl}; run again with --resume to "
                    "check the rest\r\n")
    assert b"Traceback" not in shown
    assert json_lines(jsonl) == [document(p) for p in runs[:2] + runs[3:]]
    assert page.read_text().rstrip().endswith("</html>")
    assert temporaries(tmp_path, "runs.jsonl") == [] and temporaries(tmp_path, "runs.html") == []


def test_resume_keeps_only_whole_json_lines(cluster, tmp_path):
    # What a machine that went down leaves: a line whose middle is NULs, a
    # line with a byte that is not UTF-8. Their runs are checked again.
    address, hooks = cluster
    runs = write_runs(tmp_path, 4, damaged={0})
    jsonl = tmp_path / "runs.jsonl"
    assert campaign("--scheduler", address, "--json", str(jsonl), *runs, timeout=BOUND).returncode == 2
    lines = jsonl.read_bytes().splitlines(keepends=True)
    middle = len(lines[1]) // 2
    lines[1] = lines[1][:middle - 100] + b"\0" * 200 + lines[1][middle + 100:]
    at = lines[2].index(b'"program": "') + len(b'"program": "')
    lines[2] = lines[2][:at] + b"\xff" + lines[2][at + 1:]
    jsonl.write_bytes(b"".join(lines))
    assert sorted(resume_to_the_end(address, hooks, jsonl, runs)) == [runs[1], runs[2]]


def test_a_device_is_not_a_run(cluster, tmp_path):
    # /dev/zero never ends: checked, it would hold its worker for ever.
    address, _ = cluster
    runs = write_runs(tmp_path, 1)
    result = campaign("--scheduler", address, "/dev/zero", *runs, timeout=BOUND)
    assert result.returncode == 16, result.stderr
    assert result.stdout.decode().splitlines() == ["/dev/zero: ERROR: a character device is not a run", verdict(runs[0])]


def test_a_cluster_left_with_no_worker_ends_the_campaign(tmp_path):
    # One worker and no nanny to start another: once it is killed, nothing
    # will ever check the rest. The campaign says so and ends, 16, with the
    # runs done kept and the rest named.
    hooks = tmp_path / "hooks"
    hooks.mkdir()
    address, processes = start_cluster(tmp_path, 1, dict(os.environ, OXELCHECK_CAMPAIGN_HOOKS=str(hooks)),
                                       nanny=False)
    try:
        runs = write_runs(tmp_path, 3)
        (hooks / "wait").write_text(f"{runs[1]} {tmp_path / 'never'}\n")
        jsonl = tmp_path / "runs.jsonl"
        process = subprocess.Popen([sys.executable, "-m", "oxelcheck.campaign", "--scheduler", address,
                                    "--runs-per-task", "1", "--no-worker-wait", "1", "--json", str(jsonl), *runs],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
        assert read_lines(process, 1) == [verdict(runs[0])]
        wait_for(lambda: any(path == runs[1] for _, path in started(hooks)))
        os.kill(int(next(pid for pid, path in started(hooks) if path == runs[1])), signal.SIGKILL)
        out, err = process.communicate(timeout=BOUND)
    finally:
        stop(processes)
    reason = "not checked: the cluster had no worker for 1 s"
    assert process.returncode == 16
    assert out.decode().splitlines() == [f"{runs[1]}: ERROR: {reason}", f"{runs[2]}: ERROR: {reason}"]
    assert err.decode() == f"oxelcheck-campaign: 2 of 3 runs failed:\n  {runs[1]}: {reason}\n  {runs[2]}: {reason}\n"
    assert json_lines(jsonl) == [document(runs[0]), {"path": runs[1], "error": reason},
                                 {"path": runs[2], "error": reason}]


def test_a_run_no_worker_finishes_is_given_up_after_the_run_timeout(cluster, tmp_path):
    address, hooks = cluster
    (run,) = write_runs(tmp_path, 1)
    go = tmp_path / "go"
    (hooks / "wait").write_text(f"{run} {go}\n")
    try:
        result = campaign("--scheduler", address, "--run-timeout", "1", run, timeout=BOUND)
    finally:
        go.touch()  # the worker's thread, still in the check, goes on
    reason = "not checked within 1 s (--run-timeout): given up"
    assert (result.returncode, result.stdout.decode()) == (16, f"{run}: ERROR: {reason}\n")
    assert result.stderr.decode() == f"oxelcheck-campaign: 1 of 1 runs failed:\n  {run}: {reason}\n"


def test_an_interrupted_resume_keeps_files_lines_in_run_order(cluster, tmp_path):
    # Run 1 changed and held back; run 3 changed and checked again while
    # the rest are kept from FILE: interrupted, FILE holds run 0's line, then
    # those of runs 2 to 5 in their order, run 3's new one among them.
    address, hooks = cluster
    runs = write_runs(tmp_path, 6)
    jsonl = tmp_path / "runs.jsonl"
    assert campaign("--scheduler", address, "--json", str(jsonl), *runs, timeout=BOUND).returncode == 0
    for changed in (runs[1], runs[3]):
        with open(changed, "ab") as grown:
            grown.write(block([(adc(1, 1, 1, 1), 1)]))
    go = tmp_path / "go"
    (hooks / "wait").write_text(f"{runs[1]} {go}\n")
    leader, follower = pty.openpty()
    process = subprocess.Popen([sys.executable, "-m", "oxelcheck.campaign", "--scheduler", address, "--runs-per-task",
                                "1", "--json", str(jsonl), "--resume", *runs], stdout=subprocess.PIPE,
                               stderr=follower, bufsize=0)
    os.close(follower)
    assert read_lines(process, 1) == [verdict(runs[0])]
    shown = b""
    # Four runs kept from the start, then run 3 checked: five of six.
    while b"5 of 6 runs" not in shown:
        ready, _, _ = select.select([leader], [], [], BOUND)
        assert ready, "no progress came"
        shown += os.read(leader, 4096)
    process.send_signal(signal.SIGINT)
    process.communicate(timeout=BOUND)
    os.close(leader)
    go.touch()
    assert process.returncode == 130
    assert json_lines(jsonl) == [document(p) for p in [runs[0], *runs[2:]]]


def test_a_rewritten_output_keeps_the_older_files_mode(cluster, tmp_path):
    # Made at 0640 by hand, written again under umask 022: still 0640, the
    # campaign's page, its FILE and a run's page alike.
    address, _ = cluster
    runs = write_runs(tmp_path, 1)
    jsonl, page, pages = tmp_path / "runs.jsonl", tmp_path / "runs.html", tmp_path / "pages"
    args = ["--scheduler", address, "--json", str(jsonl), "--html", str(page), "--pages", str(pages), *runs]
    assert campaign(*args, timeout=BOUND).returncode == 0
    outputs = [jsonl, page, *pages.iterdir()]
    assert len(outputs) == 3
    for output in outputs:
        os.chmod(output, 0o640)
    result = campaign(*args, timeout=BOUND, preexec_fn=lambda: os.umask(0o022))
    assert result.returncode == 0, result.stderr
    assert [stat.S_IMODE(os.stat(p).st_mode) for p in outputs] == [0o640] * 3


def spread_run(path, factor, half=None, seed=0):
    """A run of 0.1 s (10^7 SYNC100 steps) whose modules 1 and 2 each send
    about 400 * `factor` ADC items; module `half` half as many."""
    import random

    rng = random.Random(seed)
    span = 10_000_000
    events = []
    for module in (1, 2):
        count = round(400 * factor * (0.5 if module == half else 1))
        events += [(rng.randrange(1, span), module, rng.randrange(1000, 3000)) for _ in range(count)]
    events.sort()
    items = [(info(m, 4, 0), 0) for m in (1, 2)] + [(adc(m, 1, 1, v), t) for t, m, v in events]
    items += [(info(m, 4, 0), span) for m in (1, 2)]
    path.write_bytes(block(items))
    return str(path)


def test_a_reference_made_from_many_runs_flags_by_their_spread(cluster, tmp_path):
    # Five good runs, their rates 2 % apart: a run within that spread is
    # good, one 15 % below it bad (a single run as the reference sees only
    # a ratio of 0.85: good), a module at half its rate bad; the program and
    # the campaign flag alike. A run with a problem does not go into REF.
    address, _ = cluster
    good = [spread_run(tmp_path / f"good{n}.dat", factor, seed=n)
            for n, factor in enumerate([0.98, 0.99, 1.0, 1.01, 1.02])]
    damaged = str(tmp_path / "damaged.dat")
    with open(damaged, "wb") as out:
        out.write(damaged_run())
    reference = tmp_path / "ref.json"
    result = campaign("--scheduler", address, "--make-reference", str(reference), *good, damaged, timeout=BOUND)
    assert result.returncode == 2, result.stderr
    made = json.loads(reference.read_text())
    assert made["reference"] == {"made_from": good}
    assert [(m["module"], m["spread"]["runs"], round(m["spread"]["rate"]["median"] * 1e7, 6)) for m in made["modules"]] == [
        (1, 5, 400.0), (2, 5, 400.0)]
    cases = {"within": (spread_run(tmp_path / "within.dat", 1.015, seed=10), ["good", "good"]),
             "lower": (spread_run(tmp_path / "lower.dat", 0.85, seed=11), ["bad", "bad"]),
             "half": (spread_run(tmp_path / "half.dat", 1.0, half=2, seed=12), ["good", "bad"])}
    for name, (run, flags) in cases.items():
        report = document_against(run, reference)
        assert [m["flag"] for m in report["reference"]["modules"]] == flags, name
    assert [m["flag"] for m in document_against(cases["lower"][0], good[2])["reference"]["modules"]] == [
        "good", "good"]
    result = campaign("--scheduler", address, "--reference", str(reference), *[run for run, _ in cases.values()],
                      timeout=BOUND)
    assert result.returncode == 2, result.stderr
    assert result.stdout.decode().splitlines() == [verdict_against(run, reference) for run, _ in cases.values()]


def document_against(run, reference):
    """The program's report of `run` against `reference`, a REF or a run (whose own report is made)."""
    if str(reference).endswith(".dat"):
        own = os.path.join(os.path.dirname(run), "single.json")
        with open(own, "wb") as out:
            out.write(subprocess.run([OXELCHECK, "--check", "--json", "-f", str(reference)], capture_output=True).stdout)
        reference = own
    return json.loads(subprocess.run([OXELCHECK, "--check", "--json", "--reference", str(reference), "-f", run],
                                     capture_output=True).stdout)


def verdict_against(run, reference):
    return subprocess.run([OXELCHECK, "--check", "--reference", str(reference), "-f", run],
                          capture_output=True).stdout.split(b"\n")[0].decode()


@pytest.mark.parametrize("handed, message", [
    ('{{"type": "Scheduler", "address": "{address}"}}', None),
    (None, "No such file or directory"),
    ("[1]", 'not a scheduler\'s file: no "address"'),
])
def test_a_scheduler_file_hands_the_cluster_out(cluster, tmp_path, handed, message):
    # As dask-jobqueue and dask-mpi hand a scheduler out; a file not there
    # is an error at once, not a wait for it.
    address, _ = cluster
    runs = write_runs(tmp_path, 2)
    scheduler_file = tmp_path / "scheduler.json"
    if handed is not None:
        scheduler_file.write_text(handed.format(address=address))
    result = campaign("--scheduler-file", str(scheduler_file), *runs, timeout=BOUND)
    if message is None:
        assert (result.returncode, result.stderr) == (0, b"")
        assert result.stdout.decode().splitlines() == [verdict(p) for p in runs]
    else:
        assert (result.returncode, result.stdout, result.stderr.decode()) == (
            16, b"", f"oxelcheck-campaign: {scheduler_file}: the scheduler cannot be reached: {message}\n")
