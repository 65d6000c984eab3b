#!/usr/bin/env python3
"""A campaign interrupted and resumed against the same campaign uninterrupted.

The runs are checked with --json FILE on a local cluster; the interrupted one
gets SIGINT once its line AFTER is out, and a second campaign with --resume
and the same FILE checks the rest. The two campaigns' times together are
set against one uninterrupted campaign's, taken in turn, ROUNDS pairs; the
median of the ratios is printed with the lowest and the highest, each
side's median seconds, and how many lines the interrupted campaign kept in
FILE (those it printed, and those of the runs its workers had checked whose
turn had not come), the lowest and the highest. A campaign that ended whole before the signal came
(its last lines come within milliseconds of each other) is not a pair: the
round is taken again, and the count of such rounds printed.

Usage: PYTHONPATH=build/python python3 bench/campaign_resume.py DIR [ROUNDS [WORKERS [AFTER]]]
(DIR holds the runs, such as 200 from `oxelgen run FILE 16 SEED`)
"""
import os
import signal
import subprocess
import sys
import tempfile
import time


def campaign(folder, json_file, workers, resume=False, interrupt_after=None):
    """Seconds one campaign took, from its start to its end; None for one
    to interrupt that ended whole first."""
    command = [sys.executable, "-m", "oxelcheck.campaign", "--workers", str(workers), "--json", json_file]
    command += ["--resume"] if resume else []
    started = time.monotonic()
    child = subprocess.Popen(command + [folder], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if interrupt_after is not None:
        for _ in range(interrupt_after):
            if not child.stdout.readline():
                break
        child.send_signal(signal.SIGINT)
    child.stdout.read()
    status = child.wait()
    took = time.monotonic() - started
    if interrupt_after is not None and status in (0, 2):
        return None
    want = (130,) if interrupt_after is not None else (0, 2)
    if status not in want:
        sys.exit(f"campaign_resume: the campaign ended with status {status}, not {want}")
    return took


def lines(path):
    with open(path, "rb") as file:
        return sum(1 for _ in file)


def main():
    folder = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    workers = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    after = int(sys.argv[4]) if len(sys.argv) > 4 else 100
    runs = sum(1 for name in os.listdir(folder) if name.endswith(".dat"))
    with tempfile.TemporaryDirectory() as work:
        json_file = os.path.join(work, "campaign.jsonl")
        pairs = []
        kept = []
        late = 0
        while len(pairs) < rounds:
            os.unlink(json_file) if os.path.exists(json_file) else None
            split = campaign(folder, json_file, workers, interrupt_after=after)
            if split is None:
                late += 1
                if late > 10 * rounds:
                    sys.exit("campaign_resume: the campaign ends before SIGINT comes, every time")
                continue
            kept.append(lines(json_file))
            split += campaign(folder, json_file, workers, resume=True)
            if lines(json_file) != runs:
                sys.exit(f"campaign_resume: the resumed FILE has {lines(json_file)} lines, not {runs}")
            os.unlink(json_file)
            whole = campaign(folder, json_file, workers)
            pairs.append((split, whole))
    ratios = sorted(a / b for a, b in pairs)
    median = ratios[len(ratios) // 2] if len(ratios) % 2 else sum(ratios[len(ratios) // 2 - 1:][:2]) / 2
    split = sorted(a for a, _ in pairs)[len(pairs) // 2]
    whole = sorted(b for _, b in pairs)[len(pairs) // 2]
    print(f"{median:.2f} ({ratios[0]:.2f}-{ratios[-1]:.2f}) times as long, interrupted after line {after} and "
          f"resumed, as uninterrupted ({split:.2f} s against {whole:.2f} s; {runs} runs, {workers} workers; "
          f"{late} rounds taken again, ended before the signal; the interrupted one kept "
          f"{min(kept)}-{max(kept)} lines)")


if __name__ == "__main__":
    main()
