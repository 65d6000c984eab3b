"""Loaded into the test cluster's workers (dask-worker --preload): a way to
make a worker die on, or wait at, a named run. Never installed.

OXELCHECK_CAMPAIGN_HOOKS names a folder. Every check appends "PID PATH" to
its file `started`; a run whose path is a line of its file `die` kills its
worker with SIGKILL; a line "PATH GO" of its file `wait` makes the run wait
until the file GO exists.
"""
import os
import signal
import time

from oxelcheck import _campaign_task

_folder = os.environ["OXELCHECK_CAMPAIGN_HOOKS"]
# The worker may run this file more than once: hook the check once.
_check_run = getattr(_campaign_task.check_run, "unhooked", _campaign_task.check_run)
# A wait longer than any test: a run waits for its test to let it go.
_WaitBound = 600


def _lines(name):
    try:
        with open(os.path.join(_folder, name), encoding="utf-8", errors="surrogateescape") as listed:
            return listed.read().splitlines()
    except FileNotFoundError:
        return []


def check_run(path, seen, fifo_wait, *rest, **named):
    with open(os.path.join(_folder, "started"), "a", encoding="utf-8", errors="surrogateescape") as log:
        log.write(f"{os.getpid()} {path}\n")
    if path in _lines("die"):
        os.kill(os.getpid(), signal.SIGKILL)
    for line in _lines("wait"):
        run, go = line.rsplit(" ", 1)
        if run == path:
            deadline = time.monotonic() + _WaitBound
            while not os.path.exists(go) and time.monotonic() < deadline:
                time.sleep(0.02)
    return _check_run(path, seen, fifo_wait, *rest, **named)


check_run.unhooked = _check_run
_campaign_task.check_run = check_run
