"""Runs read where they are stored: the program and the Python module
through root:// and http:// of an XRootD server of the test's own, against
the same run read as a local file."""
import json
import os
import re
import signal
import subprocess
import threading
import zlib

import pytest

from storage_server import Storage, free_port

OXELCHECK = os.environ["OXELCHECK"]
OXELGEN = os.environ["OXELGEN"]
SAMPLE = os.path.join(os.environ["SOURCE_DIR"], "sample", "run.dat")
# A guard against a hang only: every run here ends long before.
HANG = 120
BLOCKS = 150


def run(*args):
    done = subprocess.run([OXELCHECK, "--no-progress", *args] if "--check" in args else [OXELCHECK, *args],
                          capture_output=True, timeout=HANG)
    return done.stdout.decode(), done.stderr.decode(), done.returncode


def make_run(storage, name, blocks, tail=b""):
    path = os.path.join(storage.data, name)
    subprocess.run([OXELGEN, "run", path, str(blocks), "5"], check=True, capture_output=True)
    with open(path, "ab") as f:
        f.write(tail)
    storage.own(path)
    return path


@pytest.fixture(scope="module")
def storage():
    s = Storage()
    try:
        make_run(s, "run.dat", BLOCKS, b"\x07" * 100)
        with open(SAMPLE, "rb") as f:
            s.put("sample.dat", f.read())
        s.start()
        yield s
    finally:
        s.remove()


@pytest.fixture
def own_storage():
    """A server this test may pause or kill."""
    s = Storage()
    try:
        make_run(s, "run.dat", BLOCKS)
        s.start()
        yield s
    finally:
        s.remove()


def url(storage, scheme, name):
    if scheme == "xroot":
        return "x" + storage.root(name)
    return storage.root(name) if scheme == "root" else storage.http(name)


STORAGE_LINE = re.compile(r"^  storage {17}.*\n", re.M)

# The faces whose output must be the local file's, apart from the name.
FACES = [
    ("listing", []),
    ("listing of a range", ["--blocks=2-3"]),
    ("check, 1 thread", ["--check", "--threads=1"]),
    ("check, 8 threads", ["--check", "--threads=8"]),
    ("check of a range", ["--check", "--threads=8", "--blocks=3-40"]),
    ("check with every module", ["--check", "--modules"]),
    ("json, 8 threads", ["--check", "--json", "--threads=8"]),
    ("json of a range, 1 thread", ["--check", "--json", "--threads=1", "--blocks=2-"]),
    # Read in order, in one pass with the export: the partial block's bytes too.
    ("check with the export", ["--check", "--hdf5={h5}"]),
]


@pytest.mark.parametrize("scheme", ["root", "http"])
@pytest.mark.parametrize("name", ["run.dat", "sample.dat"])
@pytest.mark.parametrize("face,args", FACES, ids=[f[0] for f in FACES])
def test_a_url_gives_what_the_local_file_gives(storage, scheme, name, face, args, tmp_path):
    args = [a.replace("{h5}", str(tmp_path / "run.h5")) for a in args]
    local = os.path.join(storage.data, name)
    address = url(storage, scheme, name)
    want_out, want_err, want_status = run(*args, "-f", local)
    out, err, status = run(*args, "-f", address)
    assert (err, status) == (want_err.replace(local, address), want_status)
    if "--json" in args:
        got = json.loads(out)
        # The storage's checksums are the one member a file's document lacks.
        storage_member = got["file"].pop("storage", None)
        assert (storage_member is not None) == ("--blocks=3-40" not in args and got["file"]["checksums"] is not None)
        got["findings"] = [f for f in got["findings"] if f["kind"] != "storage_checksum_differs"]
        assert got == json.loads(want_out.replace(local, address))
    else:
        assert STORAGE_LINE.sub("", out) == want_out.replace(local, address)


def checksum_line(report):
    return re.search(r"^  checksums {15}adler32 0x([0-9a-f]{8})  crc32c 0x([0-9a-f]{8})$", report, re.M).groups()


@pytest.mark.parametrize("scheme", ["root", "xroot", "http"])
def test_the_storage_checksums_agree(storage, scheme, tmp_path):
    with open(make_run(storage, "whole.dat", 30), "rb") as f:
        adler = f"{zlib.adler32(f.read()):08x}"
    address = url(storage, scheme, "whole.dat")
    out, err, status = run("--check", "-f", address)
    assert (err, status) == ("", 0)
    ours, crc = checksum_line(out)
    assert ours == adler
    assert f"  checksums               adler32 0x{adler}  crc32c 0x{crc}\n" \
           f"  storage                 adler32 0x{adler} agrees  crc32c 0x{crc} agrees\n" in out
    doc = json.loads(run("--check", "--json", "-f", address)[0])
    assert doc["file"]["storage"] == {"adler32": adler, "crc32c": crc, "agrees": True}
    assert (doc["sound"], doc["problems"]) == (True, 0)
    page = tmp_path / "page.html"
    assert run("--check", f"--html={page}", "-f", address)[2] == 0
    assert f'<tr><td>storage adler32</td><td class="n">{adler}</td><td>agrees</td></tr>\n' \
           f'<tr><td>storage crc32c</td><td class="n">{crc}</td><td>agrees</td></tr>\n' in page.read_text()
    # A range is not the whole file: the storage is not asked.
    out, err, status = run("--check", "--blocks=1-5", "-f", address)
    assert "storage" not in out.replace(address, "") and status == 0


def test_a_byte_changed_on_the_storage_disk_is_found(storage, tmp_path):
    path = make_run(storage, "flipped.dat", 40)
    before = os.stat(path)
    # The storage computes its checksums at the first asking, and keeps them.
    out, err, status = run("--check", "-f", storage.root("flipped.dat"))
    assert status == 0, err
    kept_adler, kept_crc = checksum_line(out)
    with open(path, "r+b") as f:
        f.seek(70000)
        byte = f.read(1)
        f.seek(70000)
        f.write(bytes([byte[0] ^ 0x10]))
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    for address in (storage.root("flipped.dat"), storage.http("flipped.dat")):
        out, err, status = run("--check", "-f", address)
        adler, crc = checksum_line(out)
        assert (err, status) == ("", 2)
        assert out.startswith(f"{address}: DAMAGED: 1 problem, no notes\n")
        assert f"  storage                 adler32 0x{kept_adler} differs  crc32c 0x{kept_crc} differs\n" in out
        assert ("\nFindings\n"
                "  problem  storage checksum differs                 1\n"
                f"           adler32: the storage keeps 0x{kept_adler}, the bytes read give 0x{adler}\n"
                f"           crc32c: the storage keeps 0x{kept_crc}, the bytes read give 0x{crc}\n") in out
        out, err, status = run("--check", "--json", "-f", address)
        doc = json.loads(out)
        assert status == 2
        assert doc["file"]["storage"] == {"adler32": kept_adler, "crc32c": kept_crc, "agrees": False}
        assert (doc["sound"], doc["problems"]) == (False, 1)
        assert doc["findings"][0] == {"kind": "storage_checksum_differs", "name": "storage checksum differs",
                                      "problem": True, "count": 1, "places": []}
        page = tmp_path / "page.html"
        assert run("--check", f"--html={page}", "-f", address)[2] == 2
        html = page.read_text()
        assert f'<tr><td>storage adler32</td><td class="n">{kept_adler}</td><td class="problem">differs</td></tr>' \
            in html
        assert '<tr class="place" data-kind="storage_checksum_differs" id="finding-storage_checksum_differs">' in html


@pytest.mark.parametrize("scheme", ["root", "http"])
@pytest.mark.parametrize("args", [["--check"], ["--check", "--json"], []], ids=["check", "json", "listing"])
def test_failures_are_named_with_a_status_each(storage, scheme, args, tmp_path):
    nobody_listens = free_port()
    secret = storage.put("secret.dat", b"\0" * 65536)
    os.chmod(secret, 0)
    cases = [
        (f"{scheme}://127.0.0.1:{nobody_listens}/" + ("/" if scheme == "root" else "") + "run.dat",
         "Connection refused", 18),
        (url(storage, scheme, "not-there.dat"), "No such file or directory", 16),
        (url(storage, scheme, "secret.dat"), "Permission denied", 19),
    ]
    for address, reason, want in cases:
        out, err, status = run(*args, "--timeout=5", "-f", address)
        # Over HTTP a run is opened by its size alone: the listing has begun
        # when its first read is refused.
        begun = not args and scheme == "http" and want == 19
        assert (out, err, status) == (f"reading from {address}\n" if begun else "",
                                      f"oxelcheck: {address}: {reason}\n", want), address


@pytest.mark.parametrize("scheme", ["root", "http"])
def test_a_storage_that_stops_answering_times_out(own_storage, scheme):
    address = url(own_storage, scheme, "run.dat")
    own_storage.pause()
    out, err, status = run("--check", "--timeout=2", "-f", address)
    assert (out, err, status) == ("", f"oxelcheck: {address}: Connection timed out\n", 21)


@pytest.mark.parametrize("scheme", ["root", "http"])
def test_a_storage_lost_in_the_middle_gives_no_verdict(own_storage, scheme):
    address = url(own_storage, scheme, "run.dat")
    # Followed, the check reads the run and goes on asking its size: the
    # server is killed once a snapshot shows every block read.
    check = subprocess.Popen([OXELCHECK, "--check", "--follow", "--json", "--every=0.2", "--timeout=5", "-f", address],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    guard = threading.Timer(HANG, check.kill)  # against a hang only
    guard.start()
    try:
        for line in check.stdout:
            if json.loads(line)["file"]["blocks"] == BLOCKS:
                break
        own_storage.kill()
        rest, err = check.communicate(timeout=HANG)
    finally:
        guard.cancel()
        check.kill()
    assert (err.decode(), check.returncode) == (f"oxelcheck: {address}: Connection reset by peer\n", 20)
    # Whatever came after the kill is a live snapshot, never a final report.
    assert all(json.loads(line)["live"] for line in rest.splitlines())


@pytest.mark.parametrize("scheme", ["root", "http"])
def test_python_reads_a_url_as_the_file(storage, scheme):
    import numpy
    import oxelcheck
    local = os.path.join(storage.data, "run.dat")
    address = url(storage, scheme, "run.dat")
    for blocks in (None, (3, 40)):
        want, got = oxelcheck.read(local, blocks=blocks), oxelcheck.read(address, blocks=blocks)
        assert want.keys() == got.keys()
        for table in want:
            assert want[table].keys() == got[table].keys()
            for column in want[table]:
                assert want[table][column].dtype == got[table][column].dtype
                assert numpy.array_equal(want[table][column], got[table][column]), (table, column)
    steps = [step["adc"]["adc"] for step in oxelcheck.iterate(address, step=64)]
    assert numpy.array_equal(numpy.concatenate(steps), oxelcheck.read(local)["adc"]["adc"])
    assert oxelcheck.frame(address, "info").equals(oxelcheck.frame(local, "info"))
    report = oxelcheck.check(address)
    assert report["file"]["storage"]["agrees"] is True
    assert report["file"]["checksums"] == oxelcheck.check(local)["file"]["checksums"]
    with pytest.raises(FileNotFoundError):
        oxelcheck.read(url(storage, scheme, "not-there.dat"))


def test_the_hdf5_export_of_a_url_holds_what_the_file_gives(storage, tmp_path):
    import h5py
    import numpy
    local = os.path.join(storage.data, "run.dat")
    files = {}
    for name, source in (("local", local), ("root", storage.root("run.dat")), ("http", storage.http("run.dat"))):
        files[name] = str(tmp_path / f"{name}.h5")
        out, err, status = run(f"--hdf5={files[name]}", "-f", source)
        assert (out, err, status) == ("", "", 0), name
    with h5py.File(files["local"]) as want:
        for name in ("root", "http"):
            with h5py.File(files[name]) as got:
                assert got.attrs["source"] == url(storage, name, "run.dat")
                assert {k: v for k, v in got.attrs.items() if k != "source"} == \
                       {k: v for k, v in want.attrs.items() if k != "source"}
                for group in want:
                    for column in want[group]:
                        assert numpy.array_equal(got[group][column][()], want[group][column][()]), (group, column)


def test_a_campaign_checks_runs_where_they_are_stored(storage):
    runs = [storage.root("run.dat"), storage.http("sample.dat"), storage.root("not-there.dat")]
    done = subprocess.run(["/usr/bin/python3", "-m", "oxelcheck.campaign", "--workers", "2", *runs],
                          capture_output=True, timeout=HANG)
    verdicts = [run("--check", "-f", path)[0].splitlines()[0] for path in runs[:2]]
    assert done.stdout.decode() == "".join(v + "\n" for v in verdicts) + \
        f"{runs[2]}: ERROR: No such file or directory\n"
    assert done.returncode == 16
    assert done.stderr.decode().endswith(f"  {runs[2]}: No such file or directory\n")


@pytest.mark.parametrize("scheme", ["root", "http"])
def test_a_followed_url_is_read_as_it_grows(own_storage, scheme, tmp_path):
    address = url(own_storage, scheme, "run.dat")
    path = os.path.join(own_storage.data, "run.dat")
    # The next 10 blocks of the same run (the generator's longer run begins
    # with the shorter one): a run of other modules appended would be the
    # first run's modules stopping, which the check finds.
    longer = tmp_path / "longer.dat"
    subprocess.run([OXELGEN, "run", str(longer), str(BLOCKS + 10), "5"], check=True, capture_output=True)
    more = tmp_path / "more.dat"
    more.write_bytes(longer.read_bytes()[BLOCKS * 65536:])
    check = subprocess.Popen([OXELCHECK, "--check", "--follow", "--json", "--every=0.2", "-f", address],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    guard = threading.Timer(HANG, check.kill)  # against a hang only
    guard.start()
    try:
        def blocks_reach(n):
            for line in check.stdout:
                if json.loads(line)["file"]["blocks"] == n:
                    return True
            return False
        assert blocks_reach(BLOCKS)
        with open(path, "ab") as f:
            f.write(more.read_bytes())
        assert blocks_reach(BLOCKS + 10)
        check.send_signal(signal.SIGINT)
        rest, err = check.communicate(timeout=HANG)
    finally:
        guard.cancel()
        check.kill()
    final = json.loads(rest.splitlines()[-1])
    assert (err.decode(), check.returncode) == ("", 0)
    assert (final["live"], final["file"]["blocks"], final["sound"]) == (False, BLOCKS + 10, True)


@pytest.fixture
def range_server(tmp_path):
    from range_server import RangeServer
    subprocess.run([OXELGEN, "run", str(tmp_path / "run.dat"), "40", "3"], check=True, capture_output=True)
    server = RangeServer(str(tmp_path))
    try:
        yield server
    finally:
        server.stop()


def test_a_range_reads_only_its_blocks(range_server):
    address = range_server.url("run.dat")
    for args, blocks in ((["--check", "--blocks=20-21"], 2), (["--check", "--threads=8", "--blocks=5-9"], 5),
                         (["--blocks=2-3"], 2)):
        range_server.sent = 0
        out, err, status = run(*args, "-f", address)
        assert (err, status) == ("", 0)
        assert range_server.sent == blocks * 65536, args


def test_a_storage_checksum_in_any_spelling(range_server, tmp_path):
    address = range_server.url("run.dat")
    with open(tmp_path / "run.dat", "rb") as f:
        adler = zlib.adler32(f.read())
    ours, crc = checksum_line(run("--check", "-f", address)[0])
    assert ours == f"{adler:08x}"
    crc_bytes = int(crc, 16).to_bytes(4, "big")
    import base64
    spellings = [
        (f"adler32={adler:x}", f"adler32 0x{adler:08x} agrees"),
        (f"ADLER32={adler:08X}", f"adler32 0x{adler:08x} agrees"),
        (f"adler32={base64.b64encode(adler.to_bytes(4, 'big')).decode()}", f"adler32 0x{adler:08x} agrees"),
        (f"sha-256=abc, crc32c={base64.b64encode(crc_bytes).decode()}", f"crc32c 0x{crc} agrees"),
    ]
    for digest, line in spellings:
        range_server.digests["run.dat"] = digest
        out, err, status = run("--check", "-f", address)
        assert (err, status) == ("", 0), digest
        assert f"  storage                 {line}\n" in out, digest


def test_a_storage_that_keeps_no_checksum_says_so(range_server):
    range_server.digests.pop("run.dat", None)
    address = range_server.url("run.dat")
    out, err, status = run("--check", "-f", address)
    assert (err, status) == ("", 0)
    assert "  storage                 keeps no checksum\n" in out
    doc = json.loads(run("--check", "--json", "-f", address)[0])
    assert doc["file"]["storage"] == {"adler32": None, "crc32c": None, "agrees": None}
    assert [f["kind"] for f in doc["findings"]][0] != "storage_checksum_differs"
    assert (doc["sound"], doc["problems"]) == (True, 0)
