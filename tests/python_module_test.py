"""import oxelcheck, against the program itself: read's every column against
an independent decode of the listing, iterate against read, check against
--check --json, the errors Python's own, two threads at once; the campaign
on a local cluster, with an unreadable run, and with a worker killed while
its tasks run.

Run by CTest as: python3 -m pytest tests/python_module_test.py, with
PYTHONPATH naming the built module and OXELCHECK the built program.
"""
import concurrent.futures
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import numpy
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_files import ADC_COLUMNS, BLOCK_COLUMNS, INFO_COLUMNS, adc, block, damaged_run, decode_listing, info  # noqa: E402

import oxelcheck  # noqa: E402
import oxelcheck.campaign  # noqa: E402

OXELCHECK = os.environ["OXELCHECK"]


def program(*args):
    return subprocess.run([OXELCHECK, *args], capture_output=True)


@pytest.fixture(scope="module")
def run_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("runs") / "run.dat"
    path.write_bytes(damaged_run())
    return str(path)


def expected_tables(path, *range_args, first_block=1):
    listing = program(*range_args, "-f", path).stdout.decode()
    adc_rows, info_rows, block_rows = decode_listing(listing, open(path, "rb").read(), first_block)
    tables = {"adc": {}, "info": {}, "blocks": {}}
    for group, columns, rows in (("adc", ADC_COLUMNS, adc_rows), ("info", INFO_COLUMNS, info_rows)):
        for i, (name, dtype) in enumerate(columns):
            tables[group][name] = numpy.array([r[i] for r in rows], dtype="<" + dtype)
    for name, dtype in BLOCK_COLUMNS:
        values = numpy.array([r[name] for r in block_rows], dtype="<" + dtype)
        tables["blocks"][name] = values.reshape(len(block_rows), 5) if name == "header" else values
    return tables


def assert_tables_equal(got, expected):
    assert sorted(got) == sorted(expected)
    for group in expected:
        assert sorted(got[group]) == sorted(expected[group]), group
        for name, values in expected[group].items():
            assert got[group][name].dtype == values.dtype, (group, name)
            numpy.testing.assert_array_equal(got[group][name], values, err_msg=f"/{group}/{name}")


def test_version_is_the_programs():
    assert oxelcheck.__version__ == program("--version").stdout.decode().split()[1]


def test_read_gives_every_column_the_listing_shows(run_file):
    assert_tables_equal(oxelcheck.read(run_file), expected_tables(run_file))


def test_read_in_parallel_gives_the_same_rows(tmp_path):
    # Enough blocks for several threads, each block different, some ending early.
    path = tmp_path / "many.dat"
    blocks = []
    for b in range(300):
        items = [(info(b % 5, 4, b), b), (adc(b % 64, b % 16, b % 128, b % 4096), b)]
        items += [(adc(1, 2, 3, i), i) for i in range(b % 7)]
        if b % 11 == 0:
            items.append((0, b))  # a bad item
        items.append((info(b % 5, 6, b), b))
        blocks.append(block(items))
    path.write_bytes(b"".join(blocks))
    assert_tables_equal(oxelcheck.read(str(path)), expected_tables(str(path)))


@pytest.mark.parametrize("blocks, option, first", [
    ("2-4", "--blocks=2-4", 2), (3, "--blocks=3", 3), ((2, 4), "--blocks=2-4", 2),
    ((5, None), "--blocks=5-", 5), ("5-", "--blocks=5-", 5), ("0,100-", "--blocks=100-", 100),
])
def test_a_range_keeps_the_files_block_numbers(run_file, blocks, option, first):
    assert_tables_equal(oxelcheck.read(run_file, blocks=blocks), expected_tables(run_file, option, first_block=first))


def test_a_fifo_reads_as_the_file(run_file, tmp_path):
    fifo = str(tmp_path / "run.fifo")
    os.mkfifo(fifo)
    writer = threading.Thread(target=lambda: open(fifo, "wb").write(open(run_file, "rb").read()))
    writer.start()
    tables = oxelcheck.read(fifo)
    writer.join()
    assert_tables_equal(tables, expected_tables(run_file))


@pytest.mark.parametrize("step", [1, 2, 4, 1024])
def test_iterate_gives_read_in_steps(run_file, step):
    whole = oxelcheck.read(run_file)
    parts = list(oxelcheck.iterate(run_file, step=step))
    assert len(parts) == -(-6 // step)
    for group in whole:
        for name in whole[group]:
            numpy.testing.assert_array_equal(numpy.concatenate([p[group][name] for p in parts]), whole[group][name])


@pytest.mark.parametrize("blocks, threads, options", [
    (None, None, []), ("2-4", None, ["--blocks=2-4"]), (None, 3, ["--threads=3"]), ((4, None), 1, ["--blocks=4-"]),
])
def test_check_is_the_programs_json(run_file, blocks, threads, options):
    expected = json.loads(program("--check", "--json", *options, "-f", run_file).stdout)
    assert oxelcheck.check(run_file, blocks=blocks, threads=threads) == expected


@pytest.mark.parametrize("reference_run, tick", [("same", None), ("other", None), ("other", 1000)])
def test_check_against_a_reference_is_the_programs_json(run_file, tmp_path, reference_run, tick):
    source = run_file
    if reference_run == "other":
        # Another module than the run's, and fewer items: its modules bad and warned.
        source = str(tmp_path / "other.dat")
        with open(source, "wb") as out:
            out.write(block([(info(9, 4, 1), 0)] + [(adc(9, 1, 1, i), i) for i in range(30)]))
    reference = tmp_path / "reference.json"
    reference.write_bytes(program("--check", "--json", "-f", source).stdout)
    options = [f"--reference={reference}"] + ([f"--tick={tick}"] if tick else [])
    expected = json.loads(program("--check", "--json", *options, "-f", run_file).stdout)
    assert oxelcheck.check(run_file, reference=str(reference), tick=tick) == expected
    assert (expected["reference"]["bad"] > 0) == (reference_run == "other")


@pytest.mark.parametrize("contents, error, message", [
    (None, FileNotFoundError, "[Errno 2] No such file or directory: '{ref}'"),
    (b'{"program": "oxelcheck", "format": 2}', ValueError, "{ref}: a report of format 2, where this program reads format 1"),
])
def test_a_reference_that_cannot_be_used_is_pythons_error(run_file, tmp_path, contents, error, message):
    reference = tmp_path / "reference.json"
    if contents is not None:
        reference.write_bytes(contents)
    with pytest.raises(error) as raised:
        oxelcheck.check(run_file, reference=str(reference))
    assert str(raised.value) == message.format(ref=reference)
    with pytest.raises(ValueError, match="the tick is a whole number of nanoseconds from 1 to 1,000,000,000"):
        oxelcheck.check(run_file, tick=0)


def test_errors_are_pythons_own(tmp_path):
    missing = str(tmp_path / "missing.dat")
    with pytest.raises(FileNotFoundError) as error:
        oxelcheck.read(missing)
    assert (error.value.errno, error.value.filename) == (2, missing)
    with pytest.raises(IsADirectoryError):
        oxelcheck.read(str(tmp_path))
    with pytest.raises(FileNotFoundError):
        oxelcheck.check(missing)
    with pytest.raises(FileNotFoundError):
        next(oxelcheck.iterate(missing))
    with pytest.raises(ValueError, match="blocks are numbered from 1"):
        oxelcheck.read(missing, blocks="0")
    with pytest.raises(ValueError, match="blocks=3,5: a comma only groups thousands, as in 12,345"):
        oxelcheck.read(missing, blocks="3,5")
    with pytest.raises(ValueError, match="the range ends before it starts"):
        oxelcheck.read(missing, blocks=(5, 3))
    with pytest.raises(ValueError):
        oxelcheck.read(missing, blocks=1.5)
    # PermissionError, by a user who may not read the run: python_known_answers_test.py.


def test_two_threads_read_at_once(tmp_path):
    paths = []
    for n in range(2):
        path = tmp_path / f"run{n}.dat"
        path.write_bytes(b"".join(block([(adc(n + 1, 1, 1, i % 4096), i) for i in range(8000)]) for _ in range(20)))
        paths.append(str(path))
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        results = list(pool.map(oxelcheck.read, paths))
    for n, tables in enumerate(results):
        assert len(tables["adc"]["module"]) == 20 * 8000
        assert set(numpy.unique(tables["adc"]["module"])) == {n + 1}


def test_a_check_waits_for_no_other(run_file, tmp_path):
    # A check of a FIFO waits for its writer; a check of a file beside it
    # goes on all the same, and the FIFO is fed only once that one is done.
    fifo = str(tmp_path / "run.fifo")
    os.mkfifo(fifo)
    other = tmp_path / "other.dat"
    other.write_bytes(block([(adc(3, 2, 1, i % 4096), i) for i in range(500)]) * 4)
    results = {}
    waiting = threading.Thread(target=lambda: results.update(fifo=oxelcheck.check(fifo, threads=1)))
    waiting.start()
    # The check has the FIFO open once a writer can open it without waiting.
    deadline = time.monotonic() + 60
    while True:
        try:
            writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError:
            assert time.monotonic() < deadline, "the check never opened the FIFO"
            time.sleep(0.01)
    beside = threading.Thread(target=lambda: results.update(file=oxelcheck.check(str(other), threads=1)))
    beside.start()
    beside.join(timeout=60)
    done_beside = not beside.is_alive()
    os.set_blocking(writer, True)
    with open(writer, "wb") as stream:
        stream.write(open(run_file, "rb").read())
    waiting.join()
    beside.join()
    assert done_beside, "the check of a file waited for the check of a FIFO"
    assert results["file"] == json.loads(program("--check", "--json", "-f", str(other)).stdout)
    writer = threading.Thread(target=lambda: open(fifo, "wb").write(open(run_file, "rb").read()))
    writer.start()
    piped = json.loads(program("--check", "--json", "--threads=1", "-f", fifo).stdout)
    writer.join()
    assert results["fifo"] == piped


@pytest.fixture(scope="module")
def campaign_runs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("campaign")
    runs = []
    for n in range(6):
        path = folder / f"run{n}.dat"
        # Run 2 has a bad item; the others are sound.
        items = [(info(1, 4, n), 0)] + [(adc(n % 4, 1, 1, i % 4096), i) for i in range(100)]
        if n == 2:
            items.append((0, 0))
        path.write_bytes(block(items) * 3)
        runs.append(str(path))
    runs.insert(3, str(folder / "missing.dat"))
    return runs


def test_campaign_on_a_local_cluster(campaign_runs, tmp_path):
    pytest.importorskip("distributed")
    lines, jsonl, page = tmp_path / "out.txt", tmp_path / "runs.jsonl", tmp_path / "runs.html"
    result = subprocess.run([sys.executable, "-m", "oxelcheck.campaign", "--workers", "2", "--json", str(jsonl),
                             "--html", str(page), *campaign_runs], capture_output=True, env=os.environ)
    assert result.returncode == 16, result.stderr
    expected = []
    for path in campaign_runs:
        if path.endswith("missing.dat"):
            expected.append(f"{path}: ERROR: No such file or directory")
        else:
            expected.append(program("--check", "-f", path).stdout.decode().split("\n")[0])
    assert result.stdout.decode().splitlines() == expected
    documents = [json.loads(line) for line in jsonl.read_text().splitlines()]
    assert len(documents) == len(campaign_runs)
    for path, document in zip(campaign_runs, documents):
        document.pop("campaign", None)
        if path.endswith("missing.dat"):
            assert document == {"path": path, "error": "No such file or directory"}
        else:
            assert document == json.loads(program("--check", "--json", "-f", path).stdout)
    html = page.read_text()
    assert html.count("<tr><td>") == len(campaign_runs)
    # The damaged runs first: the unreadable one, then run 2.
    assert html.index("missing.dat") < html.index("run2.dat") < html.index("run0.dat")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_a_worker_killed_while_tasks_run_costs_nothing(tmp_path):
    pytest.importorskip("distributed")
    from distributed import Client, as_completed

    runs = []
    for n in range(40):
        path = tmp_path / f"run{n}.dat"
        path.write_bytes(b"".join(block([(adc(n % 64, 1, 1, i % 4096), i) for i in range(8000)]) for _ in range(16)))
        runs.append(str(path))
    port = free_port()
    address = f"tcp://127.0.0.1:{port}"
    env = dict(os.environ)
    scheduler = subprocess.Popen(["dask-scheduler", "--host", "127.0.0.1", "--port", str(port), "--no-dashboard"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    workers = [subprocess.Popen(["dask-worker", address, "--nworkers", "1", "--nthreads", "1", "--no-dashboard"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env) for _ in range(2)]
    try:
        with Client(address, timeout=60) as client:
            client.wait_for_workers(2, timeout=60)
            futures = client.map(oxelcheck.campaign.check_one, runs, pure=False)
            # Once the first result is in, one worker dies while the rest run.
            next(iter(as_completed(futures)))
            workers[0].send_signal(signal.SIGKILL)
            results = client.gather(futures)
            documents = oxelcheck.campaign.check_runs(runs, client)
        expected = [json.loads(program("--check", "--json", "-f", path).stdout) for path in runs]
        assert [r["report"] for r in results] == expected
        assert documents == expected
    finally:
        for p in workers + [scheduler]:
            p.kill()
            p.wait()


def test_adc_frame_runs_on_the_cluster(campaign_runs):
    pytest.importorskip("distributed")
    pytest.importorskip("pandas")
    from distributed import Client, LocalCluster

    readable = [p for p in campaign_runs if not p.endswith("missing.dat")]
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster):
        frame = oxelcheck.campaign.adc_frame(readable)
        means = frame.groupby("module").adc.mean().compute().sort_index()
    everything = [oxelcheck.read(p)["adc"] for p in readable]
    modules = numpy.concatenate([t["module"] for t in everything])
    values = numpy.concatenate([t["adc"] for t in everything])
    for module, mean in means.items():
        assert mean == pytest.approx(values[modules == module].mean())
    assert frame.npartitions == len(readable)


def test_timeline_is_the_checks_windows_as_columns(tmp_path):
    # 12 blocks, 10.49 ms of run time apart; module 1 delivers 40 ADC items a
    # block of value 100, module 2 as many of value 300 until block 6, then none.
    path = tmp_path / "stops.dat"
    with open(path, "wb") as out:
        for b in range(1, 13):
            items = [(info(m, 4, 0), b << 20) for m in (1, 2)]
            items += [(adc(1, 0, i % 64, 100), 0) for i in range(40)]
            items += [(adc(2, 0, i % 64, 300), 0) for i in range(40 if b <= 6 else 0)]
            out.write(block(items))
    report = oxelcheck.check(path)
    table = oxelcheck.timeline(path)
    assert set(table) == {"window", "from_seconds", "to_seconds", "first_block", "blocks", "module", "adc_items",
                          "mean_adc", "live_seconds"}
    step = (1 << 20) * 10e-9
    numpy.testing.assert_array_equal(table["window"], numpy.repeat(numpy.arange(12, dtype=numpy.uint32), 2))
    numpy.testing.assert_array_equal(table["module"], numpy.tile(numpy.array([1, 2], dtype=numpy.uint8), 12))
    numpy.testing.assert_array_equal(table["first_block"], numpy.repeat(numpy.arange(1, 13), 2))
    numpy.testing.assert_array_equal(table["blocks"], numpy.ones(24, dtype=numpy.int64))
    numpy.testing.assert_array_equal(table["adc_items"], [40, 40] * 6 + [40, 0] * 6)
    numpy.testing.assert_array_equal(table["mean_adc"], [100, 300] * 6 + [100, numpy.nan] * 6)
    # The first window from the first SYNC100 to its own; each after it one block's step.
    numpy.testing.assert_allclose(table["from_seconds"], numpy.repeat(numpy.maximum(numpy.arange(12) - 1, 0) * step, 2),
                                  rtol=1e-5)
    numpy.testing.assert_allclose(table["to_seconds"], numpy.repeat(numpy.arange(12) * step, 2), rtol=1e-5)
    numpy.testing.assert_allclose(table["live_seconds"], table["to_seconds"] - table["from_seconds"], atol=1e-5)
    assert {k: v.dtype for k, v in table.items()} == {
        "window": numpy.uint32, "from_seconds": numpy.float64, "to_seconds": numpy.float64, "first_block": numpy.int64,
        "blocks": numpy.int64, "module": numpy.uint8, "adc_items": numpy.uint64, "mean_adc": numpy.float64,
        "live_seconds": numpy.float64}
    # From the check's document, the same columns.
    again = oxelcheck.timeline(report)
    for name in table:
        numpy.testing.assert_array_equal(again[name], table[name])
    # The document's run time, good time and the stop, block 7 on, as a problem.
    assert report["run_seconds"] == pytest.approx(11 * step, rel=1e-5)
    assert report["good_time"] == [[0, pytest.approx(5 * step, rel=1e-5)]]
    assert [m["live_seconds"] for m in report["modules"]] == [pytest.approx(11 * step, rel=1e-5)] * 2
    stopped = next(f for f in report["findings"] if f["kind"] == "module_stopped")
    assert (report["sound"], stopped["problem"], stopped["count"]) == (False, True, 1)
    assert {k: stopped["places"][0][k] for k in ("block", "module", "windows", "holds_at_end")} == {
        "block": 7, "module": 2, "windows": 6, "holds_at_end": True}
    with pytest.raises(ValueError, match="not a check's document"):
        oxelcheck.timeline({"modules": []})
