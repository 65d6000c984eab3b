"""python3 -m oxelcheck.campaign against a real dask-scheduler and
dask-workers on 127.0.0.1, whose workers load tests/campaign_hooks.py: a
worker killed while its run certainly remains, a run that kills every
worker, a campaign interrupted and resumed, and the inputs and outputs
that used to give wrong answers or destroy what was not the campaign's.

Run by CTest as: python3 -m pytest tests/campaign_test.py, with PYTHONPATH
naming the built module and OXELCHECK the built program.
"""
import asyncio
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

pytest.importorskip("distributed")
OXELCHECK = os.environ["OXELCHECK"]
HOOKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "campaign_hooks.py")
# A bound no healthy run comes near, for the waits on a condition.
BOUND = 300


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_cluster(folder, workers, env, preload=True):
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
        preloads = ["--preload", HOOKS] if preload else []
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
    assert result.stderr.decode().endswith(f"oxelcheck.campaign: 1 of 6 runs failed:\n  {runs[2]}: {reason}\n")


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
    assert result.stderr.decode() == f"oxelcheck.campaign: {message.format(**fill)}\n"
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
    (line,) = open(jsonl, encoding="utf-8").read().splitlines()
    assert os.fsencode(json.loads(line)["file"]["path"]) == name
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
    assert result.stderr.decode().startswith("usage: python3 -m oxelcheck.campaign")


def test_an_unreachable_scheduler_is_one_line_and_status_16(tmp_path):
    address = f"tcp://127.0.0.1:{free_port()}"
    runs = write_runs(tmp_path, 1)
    result = campaign("--scheduler", address, *runs, timeout=BOUND)
    assert (result.returncode, result.stdout) == (16, b"")
    lines = result.stderr.decode().splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"oxelcheck.campaign: {address}: the scheduler cannot be reached: ")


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


def alive_in_session(leader):
    """The processes of the session that process `leader` began that have
    not ended (a zombie has)."""
    alive = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii") as status:
                state, _, _, session = status.read().rsplit(")", 1)[1].split()[:4]
        except (OSError, ValueError):  # not a process, or gone meanwhile
            continue
        if int(session) == leader and state != "Z":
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
                               env=dict(os.environ, DASK_TEMPORARY_DIRECTORY=str(workspace)))
    if interrupted:
        assert read_lines(process, 1) == [verdict(runs[0])]
        # A worker waits for the FIFO's writer, who never comes: a check in
        # flight at the interrupt, which the campaign does not wait for.
        wait_for(lambda: any(holds(pid, fifo) for pid in alive_in_session(process.pid)))
        process.send_signal(signal.SIGINT)
    # The end of its outputs: every process that had them has closed them.
    out, err = process.communicate(timeout=BOUND)
    assert process.returncode == (130 if interrupted else 0), err
    # The last to close them may be a moment from its end: none is left.
    wait_for(lambda: alive_in_session(process.pid) == [])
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
    assert lines[0].startswith("oxelcheck.campaign: 1 of the workers cannot import oxelcheck (tcp://127.0.0.1:")
    assert lines[0].endswith("ModuleNotFoundError: No module named 'oxelcheck'); every worker needs the package, "
                             "and the runs at the same paths")


def test_pages_are_linked_and_the_trend_shows_a_dead_module(cluster, tmp_path):
    address, _ = cluster
    runs = []
    for n in range(5):
        # Modules 1 and 2 in every run, but module 2 is silent in run 3; run 4 is damaged.
        items = [(adc(1, 1, 1, i), i) for i in range(40)] + [(adc(2, 1, 1, i), i) for i in range(40 if n != 3 else 0)]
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
    # The damaged run first, each name a link to its own page, which is its report.
    assert table.index("run4.dat") < table.index("run0.dat") < table.index("run3.dat")
    for run in runs:
        start = table.index(f">{run}</a>")
        href = table[table.rindex('<a href="', 0, start) + 9:table.index('"', table.rindex('<a href="', 0, start) + 9)]
        own = (tmp_path / href).read_text()
        assert subprocess.run([OXELCHECK, "--check", "-f", run], capture_output=True).stdout.decode().split("\n")[2] \
            in own
    # Module 2's column: at its median in every run but run 3, where it is dead.
    rows = [line for line in grid.splitlines() if line.startswith('<tr><td class="r">')]
    cells = [row.split("</td>")[1:3] for row in rows]
    assert [c[1] for c in cells] == ['<td style="background:#ffffff">'] * 3 + ['<td style="background:#08306b">'] + [
        '<td style="background:#ffffff">']
    assert all(c[0] == '<td style="background:#ffffff">' for c in cells)


def test_adc_frame_in_partitions_of_n_blocks(cluster, tmp_path):
    pytest.importorskip("pandas")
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
    assert text.endswith(f"oxelcheck.campaign: 1 of 4 runs failed:\r\n  {runs[3]}: No such file or directory\r\n")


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

    def result(self):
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

    # As a client fetches the results of finished futures, in its event loop.
    def sync(self, function):
        return asyncio.run(function())

    def gather(self, future, asynchronous):
        async def result():
            return future.result()

        return result()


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
    args = argparse.Namespace(json=None, html=None, fifo_wait=1.0, runs_per_task=1)
    run = Campaign([(p, p) for p in runs], args)
    returned = run.run(scheduler, 1, {}, None)
    out, err = capsys.readouterr()
    expected = [verdict(p) for p in runs]
    if failed:
        reason = f"its results were lost {MaxLosses} times ({status}): its worker died each time"
        expected[1] = f"{runs[1]}: ERROR: {reason}"
    assert out.splitlines() == expected
    if failed:
        assert (returned, err) == (16, f"oxelcheck.campaign: 1 of 3 runs failed:\n  {runs[1]}: {reason}\n")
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
    assert framed == [["", "", ""], ["bad", "warn", ""], ["bad", "", "warn"]]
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
    assert result.stderr.decode() == program.stderr.decode().replace("oxelcheck:", "oxelcheck.campaign:") == \
        "oxelcheck.campaign: " + message.format(ref=reference) + "\n"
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
