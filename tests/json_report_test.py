#!/usr/bin/env python3
"""oxelcheck --check --json, read by a real JSON parser: the sample, a
damaged file, and paths that need escaping or are not UTF-8.

Usage: json_report_test.py OXELCHECK SOURCE_DIR
"""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_files import BLOCK, adc, block, info  # noqa: E402

OXELCHECK, SOURCE = os.path.abspath(sys.argv[1]), sys.argv[2]
failures = 0


def check(what, got, expected):
    global failures
    if got != expected:
        failures += 1
        print(f"FAIL {what}: got {got!r}, expected {expected!r}")


def report(path, cwd=None):
    run = subprocess.run([OXELCHECK, "--check", "--json", "-f", path], cwd=cwd, capture_output=True, timeout=120)
    return json.loads(run.stdout.decode("utf-8")), run.returncode, run.stderr


# The sample: the figures of its reviewed text report.
doc, status, err = report("sample/run.dat", cwd=SOURCE)
check("sample status", status, 2)
check("sample stderr", err, b"")
check("format", doc["format"], 1)
check("sample path", doc["file"]["path"], "sample/run.dat")
check("sample verdict", (doc["sound"], doc["problems"], doc["notes"]), (False, 3, 2))
check("sample verdict line", doc["verdict_line"], "sample/run.dat: DAMAGED: 3 problems, 2 notes")
check("sample file", (doc["file"]["size"], doc["file"]["blocks"], doc["file"]["partial_bytes"]), (196708, 3, 100))
check("sample items", (doc["items"]["adc"], doc["items"]["information"], doc["items"]["bad"]), (6, 7, 1))
check("sample codes", doc["items"]["codes"]["undefined"], [{"code": 0, "count": 1}])
check("sample modules", [m["module"] for m in doc["modules"]], [3, 4, 63])
m3 = doc["modules"][0]
check("module 3", (m3["adc"], m3["hits"], m3["min_adc"], m3["max_adc"], m3["channels"]), (4, 4, 256, 679, 2))
check("module 3 sync", (m3["sync100"]["first"], m3["sync100"]["first_hex"]), (0x120000400, "0x0000000120000400"))
check("channel table", (len(m3["channel_items"]), {len(row) for row in m3["channel_items"]}), (16, {128}))
check("channel items", (m3["channel_items"][2][17], m3["channel_items"][2][18], sum(map(sum, m3["channel_items"]))),
      (2, 2, 4))
check("spectrum", sum(m3["spectrum"]["bins"]), 4)
# The run over its time: SYNC100 at 0x120000400 in block 1, 0x130000000 in
# block 2 (its last), none in block 3; 10 ns a step.
check("run seconds", doc["run_seconds"], 2.68434)
check("good time", (doc["good_time"], doc["good_seconds"]), ([[0, 2.68434]], 2.68434))
check("timeline", doc["timeline"], {"blocks_per_window": 1, "windows": 3, "timed": True, "tick_ns": 10,
                                    "good_intervals": 1, "first_block": [1, 2, 3], "from": [0, 0, 2.68434],
                                    "to": [0, 2.68434, 2.68434]})
check("module 3 over time", m3["timeline"]["adc_items"], [2, 2, 0])
check("module 3's mean values", m3["timeline"]["mean_adc"], [(0x2a5 + 0x2a7) / 2, (0x100 + 0x101) / 2, None])
check("module 3's live time", m3["live_seconds"], 2.68434)
kinds = {f["kind"]: f for f in doc["findings"]}
check("every kind listed", len(kinds), 14)
check("the timeline's kinds", [(kinds[k]["problem"], kinds[k]["count"]) for k in
                               ("module_stopped", "rate_changed", "gain_changed", "clock_gap")],
      [(True, 0), (False, 0), (False, 0), (False, 0)])
check("nothing checked is a problem of its own", (kinds["no_block_checked"]["problem"], kinds["no_block_checked"]["count"]),
      (True, 0))
check("bad item", (kinds["bad_item"]["count"], kinds["bad_item"]["problem"], kinds["bad_item"]["places"]),
      (1, True, [{"block": 2, "item": 4, "offset": 0x10030}]))
check("partial block", kinds["partial_block"]["places"], [{"block": 4, "item": None, "offset": 0x30000}])
check("wave form is a note", kinds["wave_form_item"]["problem"], False)

with tempfile.TemporaryDirectory() as tmp:
    # An empty file: no block checked, at block 1, the first asked for.
    path = os.path.join(tmp, "empty.dat")
    open(path, "wb").close()
    doc, status, _ = report(path)
    kinds = {f["kind"]: f for f in doc["findings"]}
    check("empty status", (status, doc["sound"], doc["problems"]), (2, False, 1))
    check("empty place", kinds["no_block_checked"]["places"], [{"block": 1, "item": None, "offset": 0}])

    # 1200 bad items: the count, and the first 1000 places.
    damaged = b"".join(block([(adc(1, 0, 0, 5), 0), (0, 0)]) for _ in range(1200))
    damaged += block([(info(2, 2, 0), 0)]) + block([], length=-8) + b"x" * 10
    path = os.path.join(tmp, "damaged.dat")
    with open(path, "wb") as out:
        out.write(damaged)
    doc, status, _ = report(path)
    kinds = {f["kind"]: f for f in doc["findings"]}
    check("damaged status", status, 2)
    check("bad items", (kinds["bad_item"]["count"], len(kinds["bad_item"]["places"])), (1200, 1000))
    check("last place kept", kinds["bad_item"]["places"][-1], {"block": 1000, "item": 2, "offset": 999 * BLOCK + 32})
    check("pause left open, with its module", kinds["pause_without_resume"]["places"],
          [{"block": 1201, "item": 1, "offset": 1200 * BLOCK + 24, "module": 2}])
    check("negative length", kinds["negative_length"]["places"][0]["block"], 1202)
    check("problems", doc["problems"], 1200 + 1 + 1)
    check("verdict with thousands", doc["verdict_line"], path + ": DAMAGED: 1,202 problems, 1 note")

    # Paths that JSON must escape, and bytes that are not UTF-8.
    names = {
        b'quote"d.dat': 'quote"d.dat',
        b"back\\slash.dat": "back\\slash.dat",
        b"tab\tnew\nline\x01\x1f.dat": "tab\tnew\nline\x01\x1f.dat",
        "caf\u00e9 \u2603 \U0001f600.dat".encode(): "caf\u00e9 \u2603 \U0001f600.dat",
        b"bad\xff\xfe.dat": "bad\ufffd\ufffd.dat",
        b"cut\xe2\x82.dat": "cut\ufffd\ufffd.dat",
        b"overlong\xc0\xaf.dat": "overlong\ufffd\ufffd.dat",
        b"surrogate\xed\xa0\x80.dat": "surrogate\ufffd\ufffd\ufffd.dat",
    }
    for raw, expected in names.items():
        path = os.path.join(os.fsencode(tmp), raw)
        with open(path, "wb") as out:
            out.write(block([(adc(1, 0, 0, 5), 0)]))
        run = subprocess.run([os.fsencode(OXELCHECK), b"--check", b"--json", b"-f", raw], cwd=tmp,
                             capture_output=True, timeout=60)
        try:
            doc = json.loads(run.stdout.decode("utf-8"))
            check(f"path {raw!r}", doc["file"]["path"], expected)
            check(f"status for {raw!r}", run.returncode, 0)
            # The verdict is the text report's first line, its path quoted as there.
            text = subprocess.run([os.fsencode(OXELCHECK), b"--check", b"-f", raw], cwd=tmp, capture_output=True,
                                  timeout=60).stdout.split(b"\n", 1)[0].decode("utf-8", "replace")
            check(f"verdict for {raw!r}", doc["verdict_line"], text)
            check(f"verdict of a sound run {raw!r}", doc["verdict_line"].endswith(": sound: no problems, no notes"), True)
        except (UnicodeDecodeError, json.JSONDecodeError) as error:
            failures += 1
            print(f"FAIL path {raw!r}: not UTF-8 JSON: {error}")

print(f"json report: {failures} failed")
sys.exit(1 if failures else 0)
