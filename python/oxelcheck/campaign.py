"""A campaign of runs checked on a Dask cluster.

    oxelcheck-campaign [--workers N | --scheduler ADDRESS | --scheduler-file FILE]
                       [--json FILE [--resume]] [--html FILE] [--pages DIR]
                       [--reference REF [--tick NS]] [--make-reference REF] [--runs-per-task N]
                       [--fifo-wait SECONDS] [--run-timeout SECONDS] [--no-worker-wait SECONDS]
                       [--verbose] RUN...

(also python3 -m oxelcheck.campaign; doc/campaign.md tells it whole.)
Each run is checked on a local cluster of N worker processes or on the
cluster at ADDRESS (tcp://host:8786) or named in FILE; a RUN that is a directory means the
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
is a problem of its run; --make-reference REF writes a reference of the
runs without a problem, per module the median and spread of its rate and
shape. Runs go out in tasks of --runs-per-task (four tasks a worker by
default); a FIFO run waits --fifo-wait seconds (60) for its writer; a run in
a worker's hands --run-timeout seconds (3600) is given up; a cluster with no
worker for --no-worker-wait seconds (60) ends the campaign, the runs not
done named. The status is 16 when a run could not be read or checked, else
2 when a run has a problem, else 0; 1 for a malformed command line, 17 for
an output not written or refused, 130, 143 or 129 when ended by SIGINT,
SIGTERM or SIGHUP (every line printed is kept, and in FILE after them those
of the runs already checked whose turn had not come, which --resume keeps
too).

A task only reads its runs, so a worker lost in the middle costs nothing: the
scheduler runs its tasks again elsewhere. A run whose check kills every
worker it is given to is reported failed once the scheduler gives up on it.
"""
import os
import signal

if __name__ == "__main__":
    # Until the campaign takes them (_Interrupts): a signal that comes while
    # the modules load ends it at once, with nothing written yet.
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda signum, frame: os._exit(128 + signum))

import argparse  # noqa: E402 - after the handlers above
import logging  # noqa: E402
import stat  # noqa: E402
import sys  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

from ._campaign_outputs import (LineOutput, OutputLost, describe, destination, refuse_clashes, refuse_unwritable,
                                take_orphans, write_whole)
from ._campaign_reference import ReferenceMaker
from ._campaign_run import Campaign, read_resumable
from ._campaign_frame import adc_frame  # noqa: F401 - part of this module's interface
from . import _native
from ._campaign_task import WantDocument, check_batch

ExitOk, ExitUsage, ExitProblems, ExitReadFailed, ExitWriteFailed = 0, 1, 2, 16, 17
# A campaign ended by a signal, after the same orderly close: 128 + its number.
EndingSignals = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
ExitInterrupted = 128 + signal.SIGINT
# --tick as the program takes it: nanoseconds a SYNC100 step lasts.
DefaultTick, MaxTick = 10, 1_000_000_000
# How long a run's check may be in a worker's hands (an hour: a run of
# gigabytes takes seconds), and how long the campaign waits with no worker.
DefaultRunTimeout, DefaultNoWorkerWait = 3600.0, 60.0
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
    parser = _Parser(prog=Program, description="Check many OXEL runs on a Dask cluster: one line per run on "
                     "standard output, in the order given.", epilog="Status: 0 every run sound, 2 a run with a "
                     "problem, 16 a run not read or checked (or the cluster gone), 17 an output not written or "
                     "refused, 1 a malformed command line; 130, 143, 129 ended by SIGINT, SIGTERM, SIGHUP.")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, metavar="N", help="a local cluster of N worker processes "
                       "(default: one a core)")
    where.add_argument("--scheduler", metavar="ADDRESS", help="the cluster at ADDRESS, such as tcp://host:8786")
    where.add_argument("--scheduler-file", metavar="FILE", help="the cluster whose scheduler wrote FILE "
                       "(dask scheduler --scheduler-file, as dask-jobqueue and dask-mpi hand one out)")
    parser.add_argument("--json", metavar="FILE", help="JSON Lines: one document per run, in the order given")
    parser.add_argument("--resume", action="store_true", help="keep the lines of --json FILE whose run is unchanged, "
                        "and those a killed campaign left in its temporary beside FILE")
    parser.add_argument("--html", metavar="FILE", help="one page: the runs, the damaged first, and their trend")
    parser.add_argument("--pages", metavar="DIR", help="a page for each run in DIR, linked from --html's")
    parser.add_argument("--reference", metavar="REF", help="flag each run's modules good, warn or bad against REF, "
                        "the --check --json report of a good run; a bad module is a problem of its run")
    parser.add_argument("--tick", type=int, metavar="NS", help="with --reference: a SYNC100 time step lasts NS "
                        "nanoseconds (10 by default, a 100 MHz clock)")
    parser.add_argument("--make-reference", metavar="REF", help="write REF, a reference of the runs without a "
                        "problem: per module the median and spread of its rate and spectrum's shape, which "
                        "--reference (here and in oxelcheck --check) judges a run against")
    parser.add_argument("--runs-per-task", type=int, metavar="N", help="runs checked by one task (default: "
                        "enough tasks for four a worker, 8 at most with --json, 64 without)")
    parser.add_argument("--fifo-wait", type=float, default=60.0, metavar="SECONDS",
                        help="how long a FIFO run may wait for its writer (default 60)")
    parser.add_argument("--run-timeout", type=float, default=DefaultRunTimeout, metavar="SECONDS",
                        help="a run whose check is in a worker's hands this long is given up, a failed run "
                        f"(default {DefaultRunTimeout:g}; 0: never)")
    parser.add_argument("--no-worker-wait", type=float, default=DefaultNoWorkerWait, metavar="SECONDS",
                        help="with no worker on the cluster (or no scheduler) this long, the campaign ends: the "
                        f"runs done kept, the rest named, status 16 (default {DefaultNoWorkerWait:g})")
    parser.add_argument("--verbose", action="store_true", help="tell of the cluster's start, and let distributed's "
                        "own log lines through (by default none: the campaign tells what it handles)")
    parser.add_argument("runs", nargs="+", metavar="RUN", help="a run file (regular or a FIFO), or a directory: "
                        "the *.dat files in it, in the order of their names")
    args = parser.parse_args(argv)
    if args.workers is not None and args.workers < 1:
        parser.error("--workers: at least 1")
    if args.runs_per_task is not None and args.runs_per_task < 1:
        parser.error("--runs-per-task: at least 1")
    if args.resume and not args.json:
        parser.error("--resume: only with --json FILE")
    if args.make_reference and (args.json or args.reference):
        parser.error("--make-reference: not with --json or --reference")
    if args.tick is not None and not (args.reference and 1 <= args.tick <= MaxTick):
        parser.error("--tick: only with --reference, a whole number of nanoseconds from 1 to 1,000,000,000")
    if not args.fifo_wait > 0:
        parser.error("--fifo-wait: more than 0 seconds")
    if not args.run_timeout >= 0 or args.run_timeout == float("inf"):
        parser.error("--run-timeout: 0 or more seconds")
    if not args.no_worker_wait > 0 or args.no_worker_wait == float("inf"):
        parser.error("--no-worker-wait: more than 0 seconds")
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


Program = "oxelcheck-campaign"


def _warn(message):
    sys.stderr.write(f"{Program}: {message}\n")
    sys.stderr.flush()


# What a local cluster's fork server loads before it forks the workers: what
# a worker needs to start and to run a task, and the module that takes the
# server out of the campaign's session.
ForkServerPreload = ["distributed", "oxelcheck._campaign_task", "oxelcheck._local_cluster"]


def _start_fork_server():
    """Starts the fork server of a local cluster's workers at once, so that
    it loads its modules while this process loads its own (each takes about
    a second, most of a short campaign's time), not after."""
    import multiprocessing
    import multiprocessing.forkserver

    multiprocessing.get_context("forkserver").set_forkserver_preload(ForkServerPreload)
    multiprocessing.forkserver.ensure_running()


def _connect(args):
    """The client, its cluster (None for --scheduler) and its workers' count."""
    import dask
    from distributed import Client, LocalCluster

    if not args.verbose:
        # Folders of a killed campaign purged, workers restarted, results
        # lost with a worker: the library's notes of what the campaign
        # handles and tells in its own words.
        # Its own loggers (distributed.client, .nanny) have levels of their own:
        # its handler, which they all reach, is what is quieted.
        for handler in logging.getLogger("distributed").handlers:
            handler.setLevel(logging.CRITICAL)

    if args.scheduler is not None or args.scheduler_file is not None:
        if args.scheduler_file is not None:
            # Read here: the client would wait for ever for a file not there.
            import json

            with open(args.scheduler_file, encoding="utf-8") as handed:
                handed_out = json.load(handed)
            address = handed_out.get("address") if isinstance(handed_out, dict) else None
            if not isinstance(address, str):
                raise ValueError("not a scheduler's file: no \"address\"")
            client = Client(address, timeout=ConnectTimeout)
        else:
            client = Client(args.scheduler, timeout=ConnectTimeout)
        return client, None, len(client.scheduler_info()["workers"])
    started = time.monotonic()
    workers = args.workers or os.cpu_count()
    # Workers forked from a server that has loaded the package start in a
    # third of the time of spawned ones (the cluster's start is most of a
    # short campaign's time); forked from this process itself, whose threads
    # may hold a lock at the fork, one could hang for ever.
    # For every worker the nannies start, also those started again after a
    # death (spawned, each would load its modules anew, and its versions'
    # table differ).
    dask.config.set({"distributed.worker.multiprocessing-method": "forkserver"})
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0")
    client = Client(cluster)
    if args.verbose:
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
        try:
            closing.close(timeout=CloseWait)
        except (TimeoutError, asyncio.CancelledError, OSError):
            # Given up, or its connection gone first: the workers of a local
            # cluster end with this process all the same.
            pass
        except Exception as error:  # noqa: BLE001 - told, and the runs' status kept
            _warn(f"the cluster did not close: {type(error).__name__}: {error}")


class _Interrupts:
    """Ctrl-C (SIGINT), SIGTERM and SIGHUP: a KeyboardInterrupt while the runs are
    checked; once they are done or given up, only noted, so that closing
    the outputs, which keeps every line printed, is not cut short (the
    lines would stay in the temporary, and a traceback end the campaign)."""

    def __init__(self):
        self.closing, self.signum, self._resending = False, signal.SIGINT, False
        self.kept = [(number, signal.getsignal(number)) for number in EndingSignals]
        for number, _ in self.kept:
            signal.signal(number, self._handle)
        self._unraisable = sys.unraisablehook
        sys.unraisablehook = self._lost

    def _handle(self, signum, frame):
        if not self.closing:
            self.signum, self.came = signum, True
            if not self._resending and not self.held:
                raise KeyboardInterrupt

    came = False
    # While a local cluster starts, a signal is only noted, and comes once
    # the cluster is there to be closed (half started, the library's exit
    # handlers would fail on it with a traceback).
    held = False

    def release(self):
        """Ends holding the signals; one noted meanwhile interrupts now."""
        self.held = False
        if self.came and not self.closing:
            raise KeyboardInterrupt

    @property
    def status(self):
        """The status of a campaign ended by the signal that came."""
        return 128 + self.signum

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
        the ending signals are ignored, as they would only cut Python's own
        exit short (its logging and the cluster's atexit handlers)."""
        for number, handler in self.kept:
            signal.signal(number, signal.SIG_IGN if ending else handler)
        sys.unraisablehook = self._unraisable


def main(argv=None):
    return _campaign(argv, ending=False)


def command():
    """python3 -m oxelcheck.campaign and oxelcheck-campaign: main(), then
    the process's end, which a signal no longer interrupts: Python's own,
    whose exit handlers release what multiprocessing and distributed hold
    (their resource tracker would warn of each semaphore left)."""
    return _campaign(None, ending=True)


def _campaign(argv, ending):
    """The campaign, its signals taken from the start: one that comes before
    any run is checked ends it at once, leaving nothing behind."""
    interrupts = _Interrupts()
    try:
        return _run_campaign(argv, ending, interrupts)
    except KeyboardInterrupt:
        _warn("interrupted before any run was checked")
        return interrupts.status
    finally:
        interrupts.closing = True
        interrupts.restore(ending)


def _run_campaign(argv, ending, interrupts):
    args = _arguments(argv)
    sys.stdout.reconfigure(errors="surrogateescape")
    sys.stderr.reconfigure(errors="backslashreplace")
    runs = list(_runs(args.runs))
    outputs = [(option, path) for option, path in (("--json", args.json), ("--html", args.html),
                                                   ("--make-reference", args.make_reference)) if path]
    campaign = Campaign(runs, args)
    if args.reference is not None:
        status = _take_reference(args, campaign)
        if status is not None:
            return status
    orphans, json_out = [], None
    try:
        refuse_clashes(outputs, campaign.identities())
        # What cannot be written is refused before any run is checked: a
        # directory, the campaign's own standard output, a folder it cannot
        # write in.
        for _, path in outputs:
            refuse_unwritable(path)
        if args.pages is not None:
            os.makedirs(args.pages, exist_ok=True)
            campaign.set_pages(os.path.abspath(args.pages))
        # Taken (locked) by every campaign on FILE: resumed, their lines are
        # kept; either way they are removed once FILE is whole again.
        orphans = take_orphans(args.json) if args.json and not destination(args.json)[1] else []
        kept = read_resumable(args.json, campaign, orphans) if args.resume else {}
        # A resume that keeps FILE's every line as it stands, and adds none,
        # leaves it be: written again, a night's FILE is gigabytes.
        whole = args.resume and not orphans and campaign.holds_every_line(kept)
        json_out = LineOutput(args.json, orphans) if args.json and not whole else None
        if args.make_reference:
            json_out = ReferenceMaker(args.make_reference, [path for _, path in runs])
    except (OSError, KeyboardInterrupt) as error:
        for orphan in orphans:
            orphan.close()
        campaign.close_resumed()
        if json_out is not None:
            json_out.abandon()
        if isinstance(error, KeyboardInterrupt):
            raise
        _warn(describe(error, args.json or args.html or args.make_reference))
        return ExitWriteFailed
    # With every run resumed or unreadable, no cluster is needed.
    wanted = bool(campaign.todo(kept))
    remote = args.scheduler or args.scheduler_file
    forked = wanted and remote is None
    client = cluster = None
    status = None
    ran = False
    lost = None
    workers = 0
    try:
        try:
            if forked:
                if args.verbose:
                    os.environ["OXELCHECK_CAMPAIGN_VERBOSE"] = "1"
                _start_fork_server()
            if wanted:
                # A local cluster's start is held from signals (a remote
                # one's connection, which may wait, is not).
                interrupts.held = remote is None
                try:
                    client, cluster, workers = _connect(args)
                finally:
                    interrupts.release()
        except (OSError, TimeoutError, ValueError) as error:
            reason = error.strerror if isinstance(error, OSError) and error.strerror else error
            _warn(f"{remote}: the scheduler cannot be reached: {reason}")
            status = ExitReadFailed
        if status is None and client is not None and cluster is None:
            if not workers:
                _warn(f"{remote}: the scheduler has no workers")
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
        status = interrupts.status
    except OutputLost as error:
        interrupts.closing = True
        lost, status = str(error), ExitWriteFailed
    finally:
        interrupts.closing = True
        if json_out is not None:
            if status is None:
                # Something unforeseen: the lines given stay in the
                # temporary, for --resume, and the older FILE as it was.
                json_out.leave()
            elif not ran or lost is not None or (args.make_reference and status > 128):
                json_out.abandon()
            else:
                try:
                    campaign.keep_unshown(kept, json_out)
                    json_out.close()
                except OutputLost as error:
                    json_out.abandon()
                    lost, status = str(error), ExitWriteFailed
        campaign.close_resumed()
        _close(client, cluster)
    try:
        if lost is not None:
            _warn(lost)
        if args.html:
            page_dir = os.path.dirname(os.path.abspath(args.html))
            from ._campaign_page import campaign_page

            pieces = campaign_page(campaign.rows_for(page_dir), args.reference)
            lines = (line.encode("utf-8", "backslashreplace") for line in pieces)
            write_whole(args.html, lines, [path for _, path in runs])
    except OSError as error:
        _warn(describe(error, args.html))
        return ExitWriteFailed
    if status is not None and status > 128:
        _warn(campaign.interrupted_line(args.json) if ran else "interrupted before any run was checked")
    return status


if __name__ == "__main__":
    sys.exit(command())
