"""A campaign of runs checked on a Dask cluster.

    python3 -m oxelcheck.campaign [--workers N | --scheduler ADDRESS] [--json FILE [--resume]]
                                  [--html FILE] [--pages DIR] [--reference REF [--tick NS]]
                                  [--runs-per-task N] [--fifo-wait SECONDS] RUN...

Each run is checked on a local cluster of N worker processes or on the
cluster at ADDRESS (tcp://host:8786); a RUN that is a directory means the
*.dat files in it, in the order of their names. Each path is taken where the
campaign is started, and a worker must see the same file there (its size and
modification time), else the run's line is an error. Standard output has one
line per run, in the order given, printed as soon as that run and every one
before it are done: the verdict line of its text report, or "RUN: ERROR:
reason". --json FILE writes JSON Lines, one document per run in the same
order and at the same moment, each that of oxelcheck --check --json with a
member "campaign" ({"path": ..., "error": ...} for a run that failed);
--resume keeps the lines of FILE whose run has not changed since, without
checking them again, and those of a campaign on FILE that was killed (its
temporary beside FILE, whose writer is gone). --html FILE writes a page of
the runs and their trend, --pages DIR a page for each run, which the
campaign page links to. --reference REF flags each run's modules good, warn
or bad against REF, the --check --json report of a good run, as oxelcheck
--check --reference does (--tick NS: a SYNC100 step lasts NS ns, 10 by
default): the lines carry the flags, the page marks them, and a bad module
is a problem of its run. Runs go
out in tasks of --runs-per-task (four tasks a worker by default); a FIFO run
waits --fifo-wait seconds (60) for its writer. The
status is 16 when a run could not be read or checked, else 2 when a run has
a problem, else 0; 1 for a malformed command line, 17 for an output not
written or refused, 130 when interrupted (every line printed is kept, and
in FILE after them those of the runs already checked whose turn had not
come, which --resume keeps too).

A task only reads its runs, so a worker lost in the middle costs nothing: the
scheduler runs its tasks again elsewhere. A run whose check kills every
worker it is given to is reported failed once the scheduler gives up on it.
"""
import argparse
import atexit
import os
import signal
import stat
import sys
import threading
import time

from ._campaign_outputs import LineOutput, OutputError, in_place, refuse_clashes, take_orphans, write_whole
from ._campaign_run import Campaign, read_resumable
from ._campaign_frame import adc_frame  # noqa: F401 - part of this module's interface
from . import _native
from ._campaign_task import WantDocument, check_batch

ExitOk, ExitUsage, ExitProblems, ExitReadFailed, ExitWriteFailed, ExitInterrupted = 0, 1, 2, 16, 17, 130
# --tick as the program takes it: nanoseconds a SYNC100 step lasts.
DefaultTick, MaxTick = 10, 1_000_000_000
# How long the client waits for a scheduler that does not answer.
ConnectTimeout = "5s"
# How long closing the client, and then a local cluster, may take.
CloseWait = 10


def check_one(path):
    """One run's check, as a task: {"verdict": line, "report": document}, or
    {"path": ..., "error": reason}; the path is taken where the task runs."""
    import json

    absolute = os.path.abspath(os.fspath(path))
    try:
        here = os.stat(os.fsencode(absolute))
    except OSError as error:
        return {"path": absolute, "error": error.strerror or str(error)}
    seen = (stat.S_ISFIFO(here.st_mode), here.st_size, here.st_mtime_ns)
    result = check_batch([(absolute, seen, None)], WantDocument, 60.0)[0]
    if result[0] == "error":
        return {"path": absolute, "error": result[1]}
    document = json.loads(result[4])
    del document["campaign"]
    return {"verdict": f"{os.fspath(path)}: {result[1]}", "report": document}


def check_runs(paths, client=None):
    """The documents of oxelcheck --check --json of each run, in the order
    given ({"path": ..., "error": ...} for a run that cannot be read), on the
    cluster of `client` (None: a local cluster of a worker per core)."""
    def gather(c):
        futures = c.map(check_one, [os.path.abspath(os.fspath(p)) for p in paths], pure=False)
        return [r.get("report", r) for r in c.gather(futures)]

    if client is not None:
        return gather(client)
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=os.cpu_count(), threads_per_worker=1, processes=True,
                      dashboard_address=":0") as cluster, Client(cluster) as c:
        return gather(c)


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        """A malformed command line: the usage and status 1, the program's."""
        self.print_usage(sys.stderr)
        self.exit(ExitUsage, f"{self.prog}: {message}\n")


def _arguments(argv):
    parser = _Parser(prog="python3 -m oxelcheck.campaign", description="Check many OXEL runs on a Dask cluster.")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, metavar="N", help="a local cluster of N worker processes")
    where.add_argument("--scheduler", metavar="ADDRESS", help="the cluster at ADDRESS, such as tcp://host:8786")
    parser.add_argument("--json", metavar="FILE", help="JSON Lines: one document per run, in the order given")
    parser.add_argument("--resume", action="store_true", help="keep the lines of --json FILE whose run is unchanged, "
                        "and those a killed campaign left in its temporary beside FILE")
    parser.add_argument("--html", metavar="FILE", help="one page: the runs, the damaged first, and their trend")
    parser.add_argument("--pages", metavar="DIR", help="a page for each run in DIR, linked from --html's")
    parser.add_argument("--reference", metavar="REF", help="flag each run's modules good, warn or bad against REF, "
                        "the --check --json report of a good run; a bad module is a problem of its run")
    parser.add_argument("--tick", type=int, metavar="NS", help="with --reference: a SYNC100 time step lasts NS "
                        "nanoseconds (10 by default, a 100 MHz clock)")
    parser.add_argument("--runs-per-task", type=int, metavar="N", help="runs checked by one task (default: "
                        "enough tasks for four a worker)")
    parser.add_argument("--fifo-wait", type=float, default=60.0, metavar="SECONDS",
                        help="how long a FIFO run may wait for its writer (default 60)")
    parser.add_argument("runs", nargs="+", metavar="RUN")
    args = parser.parse_args(argv)
    if args.workers is not None and args.workers < 1:
        parser.error("--workers: at least 1")
    if args.runs_per_task is not None and args.runs_per_task < 1:
        parser.error("--runs-per-task: at least 1")
    if args.resume and not args.json:
        parser.error("--resume: only with --json FILE")
    if args.tick is not None and not (args.reference and 1 <= args.tick <= MaxTick):
        parser.error("--tick: only with --reference, a whole number of nanoseconds from 1 to 1,000,000,000")
    if not args.fifo_wait > 0:
        parser.error("--fifo-wait: more than 0 seconds")
    return args


def _runs(given):
    """(name to print, absolute path) of each run: a directory's *.dat files
    in the order of their names, the rest as given."""
    for name in given:
        if name.startswith(("root://", "xroot://", "http://", "https://")):
            yield name, name
        elif os.path.isdir(name):
            inside = sorted((n for n in os.listdir(name) if n.endswith(".dat")), key=os.fsencode)
            for entry in inside:
                yield os.path.join(name, entry), os.path.abspath(os.path.join(name, entry))
        else:
            yield name, os.path.abspath(name)


def _warn(message):
    sys.stderr.write(f"oxelcheck.campaign: {message}\n")
    sys.stderr.flush()


# What a local cluster's fork server loads before it forks the workers: what
# a worker needs to start and to run a task.
ForkServerPreload = ["distributed", "oxelcheck._campaign_task", "oxelcheck._local_cluster"]


def _start_fork_server():
    """Starts the fork server of a local cluster's workers at once, so that
    it loads its modules while this process loads its own (each takes about
    a second, most of a short campaign's time), not after."""
    import multiprocessing
    import multiprocessing.forkserver

    multiprocessing.get_context("forkserver").set_forkserver_preload(ForkServerPreload)
    multiprocessing.forkserver.ensure_running()


def _end_fork_server():
    """Ends the fork server of a local cluster whose workers are gone. Left
    to itself, it would notice this process's end only then, and spend a
    fifth of a second tearing down its modules, holding this process's
    standard output and error open all the while: a reader of them (a pipe,
    a script) would wait for that too. It has nothing to save: SIGTERM ends
    it at once, and its socket is removed."""
    import multiprocessing.forkserver

    server = multiprocessing.forkserver._forkserver
    pid = getattr(server, "_forkserver_pid", None)
    if pid is None or not hasattr(server, "_stop"):
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    server._stop()


def _connect(args):
    """The client, its cluster (None for --scheduler) and its workers' count."""
    import dask
    from distributed import Client, LocalCluster

    if args.scheduler is not None:
        client = Client(args.scheduler, timeout=ConnectTimeout)
        return client, None, len(client.scheduler_info()["workers"])
    started = time.monotonic()
    workers = args.workers or os.cpu_count()
    # Workers forked from a server that has loaded the package start in a
    # third of the time of spawned ones (the cluster's start is most of a
    # short campaign's time); forked from this process itself, whose threads
    # may hold a lock at the fork, one could hang for ever.
    import distributed.utils
    from . import _local_cluster  # noqa: F401 - the workers' version survey, here too

    # The fork server runs already, with what the workers need: the cluster
    # need not load every package it knows of here to tell it.
    if hasattr(distributed.utils, "_forkserver_preload_set"):
        distributed.utils._forkserver_preload_set = True
    with dask.config.set({"distributed.worker.multiprocessing-method": "forkserver"}):
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0")
    client = Client(cluster)
    _warn(f"a local cluster of {workers} workers started in {time.monotonic() - started:.2f} s")
    return client, cluster, workers


def _lacking_package(client):
    """The workers that cannot import the package, with the reason."""
    def probe():
        try:
            import oxelcheck._campaign_task  # noqa: F401
        except Exception as error:  # noqa: BLE001 - the reason is the report
            return f"{type(error).__name__}: {error}"
        return None

    return {worker: reason for worker, reason in client.run(probe).items() if reason}


def _take_reference(args, campaign):
    """Reads --reference here, as the program does before any run, so that
    one that cannot be used ends the campaign at once: None, or the status."""
    path = os.path.abspath(args.reference)
    try:
        _native.Reference(args.reference)
        here = os.stat(os.fsencode(path))
    except OSError as error:
        _warn(f"{args.reference}: {error.strerror or error}")
        return ExitReadFailed
    except ValueError as error:
        _warn(str(error))
        return ExitUsage
    campaign.set_reference(path, (here.st_size, here.st_mtime_ns), args.tick or DefaultTick)
    return None


def _close(client, cluster):
    """Closes the client, then the local cluster, each within CloseWait
    seconds. Every line is out by then: a cluster slow to stop on a busy
    machine fails nothing, and what the library says as it stops (a
    TimeoutError, a worker killed at last) is none of the campaign's, so its
    logging is silenced from here to the end of the process, whose own
    handlers may try again. Any other error at close is told in the
    campaign's words; the campaign's status stays that of its runs."""
    if client is None:
        return
    import asyncio
    import logging

    logging.disable(logging.CRITICAL)
    for closing in (client, cluster):
        if closing is None:
            continue
        if closing is cluster:
            try:
                cluster.sync(_let_workers_go, cluster, callback_timeout=CloseWait)
            except Exception:  # noqa: BLE001 - the close below ends them the library's own way
                pass
        try:
            closing.close(timeout=CloseWait)
        except (TimeoutError, asyncio.CancelledError, OSError):
            # Given up, or its connection gone first: the workers of a local
            # cluster end with this process all the same.
            pass
        except Exception as error:  # noqa: BLE001 - told, and the runs' status kept
            _warn(f"the cluster did not close: {type(error).__name__}: {error}")


async def _let_workers_go(cluster):
    """Tells each worker of the local cluster to end now, not once the check
    it is in has run its course (an interrupted campaign's: a large run's
    takes seconds, a FIFO's waits for its writer), with its nanny told not
    to start another. Its check's thread goes with it: the campaign wants
    nothing of it any more. Left to itself, the cluster's close would wait
    for the check, up to four seconds, and then kill the worker. Each worker
    is gone, and its folder removed, when this returns."""
    import asyncio

    nannies = [nanny for nanny in cluster.workers.values() if getattr(nanny, "process", None) is not None]
    for nanny in nannies:
        nanny.close_gracefully(reason="the campaign is over")
    await asyncio.gather(*(nanny.process.kill(timeout=CloseWait, executor_wait=False, reason="the campaign is over")
                           for nanny in nannies), return_exceptions=True)


class _Interrupts:
    """Ctrl-C (SIGINT) and SIGTERM: a KeyboardInterrupt while the runs are
    checked; once they are done or given up, only noted, so that closing
    the outputs, which keeps every line printed, is not cut short (the
    lines would stay in the temporary, and a traceback end the campaign)."""

    def __init__(self):
        self.closing, self.signum, self._resending = False, signal.SIGINT, False
        self.kept = [(number, signal.getsignal(number)) for number in (signal.SIGINT, signal.SIGTERM)]
        for number, _ in self.kept:
            signal.signal(number, self._handle)
        self._unraisable = sys.unraisablehook
        sys.unraisablehook = self._lost

    def _handle(self, signum, frame):
        if not self.closing:
            self.signum = signum
            if not self._resending:
                raise KeyboardInterrupt

    def _lost(self, unraisable):
        # A signal that comes while a finalizer runs (a distributed future's
        # __del__) raises there, where Python prints the exception as ignored
        # and goes on: the campaign would carry on to its end. It is sent
        # again, from another thread once this hook is done, to come where the
        # campaign's code runs.
        if not issubclass(unraisable.exc_type, KeyboardInterrupt) or self.closing:
            self._unraisable(unraisable)
            return
        self._resending = True
        threading.Thread(target=self._send_again, daemon=True).start()
        self._resending = False

    def _send_again(self):
        while self._resending:
            time.sleep(0.001)
        # Once the campaign closes, a signal is only noted: none is needed.
        if not self.closing:
            os.kill(os.getpid(), self.signum)

    def restore(self, ending=False):
        """The handlers as they were; `ending`: the process ends now, and
        Ctrl-C is ignored, as it would only cut Python's own exit short
        (its logging and the cluster's atexit handlers)."""
        for number, handler in self.kept:
            signal.signal(number, signal.SIG_IGN if ending and number == signal.SIGINT else handler)
        sys.unraisablehook = self._unraisable


def main(argv=None):
    return _campaign(argv, ending=False)


def command():
    """python3 -m oxelcheck.campaign and oxelcheck-campaign: main(), then
    the process's end, which a Ctrl-C no longer interrupts. Once the outputs
    are flushed and the exit handlers have run, the process ends without
    tearing down the modules one by one (distributed's and numpy's take a
    fifth of a second, a tenth of a short campaign): nothing of the
    campaign's is left to write. Where standard output cannot be flushed,
    Python's own end tells of it, with its status."""
    status = _campaign(None, ending=True)
    try:
        sys.stdout.flush()
        sys.stderr.flush()
    except (OSError, ValueError):
        return status
    atexit._run_exitfuncs()
    try:
        sys.stdout.flush()
        sys.stderr.flush()
    except (OSError, ValueError):
        pass
    os._exit(status)


def _campaign(argv, ending):
    args = _arguments(argv)
    sys.stdout.reconfigure(errors="surrogateescape")
    sys.stderr.reconfigure(errors="backslashreplace")
    runs = list(_runs(args.runs))
    outputs = [(option, path) for option, path in (("--json", args.json), ("--html", args.html)) if path]
    campaign = Campaign(runs, args)
    if args.reference is not None:
        status = _take_reference(args, campaign)
        if status is not None:
            return status
    orphans, json_out = [], None
    try:
        refuse_clashes(outputs, campaign.identities())
        if args.pages is not None:
            os.makedirs(args.pages, exist_ok=True)
            campaign.set_pages(os.path.abspath(args.pages))
        # Taken (locked) by every campaign on FILE: resumed, their lines are
        # kept; either way they are removed once FILE is whole again.
        orphans = take_orphans(args.json) if args.json and not in_place(args.json) else []
        kept = read_resumable(args.json, campaign, orphans) if args.resume else {}
        # A resume that keeps FILE's every line as it stands, and adds none,
        # leaves it be: written again, a night's FILE is gigabytes.
        whole = args.resume and not orphans and campaign.holds_every_line(kept)
        json_out = LineOutput(args.json, orphans) if args.json and not whole else None
    except (OutputError, OSError) as error:
        for orphan in orphans:
            orphan.close()
        campaign.close_resumed()
        _warn(str(error) if isinstance(error, OutputError) else f"{error.filename or ''}: {error.strerror or error}")
        return ExitWriteFailed
    interrupts = _Interrupts()
    # With every run resumed or unreadable, no cluster is needed.
    wanted = bool(campaign.todo(kept))
    forked = wanted and args.scheduler is None
    if forked:
        _start_fork_server()
    client = cluster = None
    status = None
    ran = False
    workers = 0
    try:
        try:
            if wanted:
                client, cluster, workers = _connect(args)
        except (OSError, TimeoutError) as error:
            _warn(f"{args.scheduler}: the scheduler cannot be reached: {error}")
            status = ExitReadFailed
        if status is None and client is not None and cluster is None:
            if not workers:
                _warn(f"{args.scheduler}: the scheduler has no workers")
                status = ExitReadFailed
        if status is None and client is not None and cluster is None:
            lacking = _lacking_package(client)
            if lacking:
                worker, reason = next(iter(lacking.items()))
                _warn(f"{len(lacking)} of the workers cannot import oxelcheck ({worker}: {reason}); every worker "
                      "needs the package, and the runs at the same paths")
                status = ExitReadFailed
        if status is None:
            ran = True
            status = campaign.run(client, workers, kept, json_out)
        interrupts.closing = True
    except KeyboardInterrupt:
        interrupts.closing = True
        status = ExitInterrupted
    finally:
        interrupts.closing = True
        if json_out is not None:
            if status is None:
                # Something unforeseen: the lines given stay in the
                # temporary, for --resume, and the older FILE as it was.
                json_out.leave()
            elif not ran:
                json_out.abandon()
            else:
                campaign.keep_unshown(kept, json_out)
                json_out.close()
        campaign.close_resumed()
        _close(client, cluster)
        if forked and ending:
            # Only as the process ends: a program calling main() may fork
            # from the same server for its own ends.
            _end_fork_server()
    try:
        if args.html:
            page_dir = os.path.dirname(os.path.abspath(args.html))
            from ._campaign_page import campaign_page

            pieces = campaign_page(campaign.rows_for(page_dir), args.reference)
            lines = (line.encode("utf-8", "backslashreplace") for line in pieces)
            write_whole(args.html, lines, [path for _, path in runs])
    except OSError as error:
        _warn(f"{error.filename or args.html}: {error.strerror or error}")
        return ExitWriteFailed
    finally:
        interrupts.restore(ending)
    return status


if __name__ == "__main__":
    sys.exit(command())
