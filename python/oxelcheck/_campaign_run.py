"""The campaign's course: its runs handed out in tasks, their lines given in
the order of the runs as soon as each and every one before it are done.

The client keeps only each run's name, what it saw of the file and, once its
line is out, the few figures the page needs: the reports stay with the
workers until their turn, then go straight to the JSON Lines.
"""
import json
import math
import mmap
import os
import stat
import sys
import time

from ._campaign_outputs import OutputError, Progress, json_name, shown
from . import _native
from ._campaign_task import Summary, WantDocument, WantSummary, check_batch, is_url, not_a_run

# A task of many small runs costs the scheduler what one of one run does, but
# all of its runs are done again when its worker dies: a few tasks a worker.
TasksPerWorker = 4
MaxRunsPerTask = 64
# A task's documents come to the client at once, about half a megabyte a run.
MaxDocumentsPerTask = 8
# About the most bytes of runs a task holds: its runs done are lost, and
# checked again, when the campaign is interrupted or its worker dies.
TaskBytes = 64 << 20
# A run's tries: in a batch, alone among others, alone on the cluster.
StageBatch, StageSingle, StageAlone = 0, 1, 2
KilledReason = "its check killed every worker it was given to (KilledWorker)"
# A task done and then lost with its worker is done again, this many times at most.
MaxLosses = 5
# The most tasks whose results are fetched at once: their lines are given
# together, and a task's documents are a few megabytes.
FetchParts = 8
# How long an interrupted campaign may take, in all, to fetch the results of
# the tasks done whose lines were not out yet (kept for --resume).
KeepWait = 10.0
# How often the watch asks the scheduler for its workers and their tasks.
WatchSeconds = 1.0


def page_name(path):
    """The file name of a run's page: its own name, and a part of its path's
    hash, since two folders may hold runs of one name."""
    import hashlib  # only for pages: its OpenSSL is a twentieth of a resumed campaign's start

    digest = hashlib.sha1(os.fsencode(path)).hexdigest()[:10]
    return f"{os.path.basename(path)}.{digest}.html"


class Row:
    """A run as the campaign page shows it."""

    __slots__ = ("name", "verdict", "summary", "page")

    def __init__(self, name, verdict, summary, page):
        self.name, self.verdict, self.summary, self.page = name, verdict, summary, page


class _Part:
    """Runs checked by one task, and what became of it."""

    __slots__ = ("indices", "future", "stage", "handled", "results", "failure", "losses", "given_up")

    def __init__(self, indices, future):
        self.indices, self.future, self.stage = indices, future, StageBatch
        self.handled, self.results, self.failure, self.losses = False, None, None, 0
        # Set by the watch: why its task was cancelled.
        self.given_up = None


def failure_reason(error, killed_worker):
    """What a task's error says of its runs; never a traceback of nothing."""
    if isinstance(error, killed_worker):
        return KilledReason
    if error is None:
        return "its task ended without a result and without an error: its worker was lost"
    return f"{type(error).__name__}: {error}"


class _Lost(Exception):
    """The results of a task done, lost with its worker before they came."""

    def __init__(self, part):
        super().__init__()
        self.part = part


class _Watch:
    """A thread that asks the scheduler, every WatchSeconds, what it holds:
    with no worker (or no scheduler) for `no_worker_wait` seconds, the
    campaign is given up (`gone`, and the loop over the tasks ended); a
    task in a worker's hands for longer than `run_timeout` seconds a run is
    cancelled, its runs failed. Only the public client: scheduler_info,
    processing, cancel."""

    def __init__(self, client, by_future, waiting, no_worker_wait, run_timeout):
        import threading

        self.client, self.by_future, self.waiting = client, by_future, waiting
        self.no_worker_wait, self.run_timeout = no_worker_wait, run_timeout
        self.gone = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, name="oxelcheck-campaign-watch", daemon=True)
        self._thread.start()

    def stop(self):
        self._stop.set()

    def _watch(self):
        empty_since = None
        began = {}  # task key: when it was first seen in a worker's hands
        while not self._stop.wait(WatchSeconds):
            now = time.monotonic()
            try:
                workers = self.client.scheduler_info()["workers"]
                processing = self.client.processing() if self.run_timeout else {}
            except Exception:  # noqa: BLE001 - the scheduler gone, or not answering: as no worker
                workers, processing = {}, {}
            if workers:
                empty_since = None
            else:
                empty_since = now if empty_since is None else empty_since
                if now - empty_since >= self.no_worker_wait:
                    self.gone = f"not checked: the cluster had no worker for {self.no_worker_wait:g} s"
                    self.waiting.clear()
                    return
            seen = {key for keys in processing.values() for key in keys}
            for key in list(began):
                if key not in seen:
                    del began[key]
            late = []
            for key in seen:
                part = self.by_future.get(key)
                if part is None:
                    continue
                began.setdefault(key, now)
                if now - began[key] > self.run_timeout * len(part.indices):
                    part.given_up = (f"not checked within {self.run_timeout:g} s (--run-timeout): given up")
                    late.append(part.future)
            if late:
                try:
                    self.client.cancel(late, force=True)
                except Exception:  # noqa: BLE001 - the next round, or the scheduler is gone
                    pass


class Campaign:
    def __init__(self, runs, args):
        self.args = args
        self.names, self.paths, self.seen, self.identity = [], [], [], []
        for name, path in runs:
            self.names.append(name)
            self.paths.append(path)
            if is_url(path):
                # Where it is stored: its size as the storage gives it; no
                # file of this machine it could be written over.
                try:
                    self.seen.append((False, _native.stored_size(path), None))
                except OSError as error:
                    self.seen.append(error.strerror or str(error))
                self.identity.append(None)
                continue
            try:
                here = os.stat(os.fsencode(path))
            except OSError as error:
                self.seen.append(error.strerror or str(error))
                self.identity.append(None)
                continue
            self.identity.append((here.st_dev, here.st_ino))
            refused = not_a_run(here.st_mode)
            if refused is not None:
                self.seen.append(refused)
                continue
            self.seen.append((stat.S_ISFIFO(here.st_mode), here.st_size, here.st_mtime_ns))
        self.pages = None
        # The program's mode for a new file, which the workers' umask may not give.
        umask = os.umask(0o022)
        os.umask(umask)
        self.page_mode = 0o666 & ~umask
        self.rows, self.failed = [], []
        self.resumed = []
        # The reference the runs are flagged against: (path, size, mtime_ns,
        # tick), which a kept line must have been checked against too.
        self.reference_key = None
        self._next = 0
        # The lines written to FILE, those of the runs shown and those kept after them.
        self.lines_kept = 0
        # Until when fetching the results of the tasks done may go on: for
        # ever, unless the cluster is gone (then KeepWait seconds in all).
        self._fetch_deadline = None
        # Each run not yet shown whose task went out: its _Part.
        self._part_of = {}

    def identities(self):
        return [(p, *i) for p, i in zip(self.paths, self.identity) if i is not None]

    def set_pages(self, directory):
        """Each run's page in `directory`, refused where it would be a run."""
        self.pages = [os.path.join(directory, page_name(p)) for p in self.paths]
        runs = {i for i in self.identity if i is not None}
        for page in self.pages:
            try:
                here = os.stat(page)
            except FileNotFoundError:
                continue
            if (here.st_dev, here.st_ino) in runs:
                raise OutputError(f"{page}: is a run: its page is not written over it")

    def rows_for(self, page_dir):
        """The page's rows, with their links made from `page_dir`."""
        for row in self.rows:
            if row.page is not None:
                row.page = os.path.relpath(row.page, page_dir) if os.path.exists(row.page) else None
        return self.rows

    def set_reference(self, path, seen, tick):
        """Each run flagged against the reference at `path`, which the
        campaign saw as `seen` (size, mtime_ns), at `tick` ns a step."""
        self.reference_key = (path, seen[0], seen[1], tick)

    def close_resumed(self):
        for source in self.resumed:
            source.close()
        self.resumed = []

    def holds_every_line(self, kept):
        """Whether the file of every line in `kept` (read_resumable's) holds
        the lines of all the runs, in their order, from its start to its end,
        each ending in a newline: what the campaign would write again."""
        if len(kept) != len(self.paths) or not kept:
            return False
        source, end = kept[0][0], 0
        for i in range(len(self.paths)):
            if kept[i][0] is not source or kept[i][1] != end:
                return False
            end += kept[i][2]
        return end == os.fstat(source.fileno()).st_size and os.pread(source.fileno(), 1, end - 1) == b"\n"

    def keep_unshown(self, kept, json_out):
        """Writes, after the lines given, those of the runs whose turn has not
        come, in the order of the runs: an interrupted campaign keeps what it
        resumed, and what its workers had checked, for --resume."""
        lines = self._checked_unshown()
        for i, (source, offset, length) in ((i, k[:3]) for i, k in kept.items()):
            lines[i] = os.pread(source.fileno(), length, offset).decode("utf-8", "surrogateescape").rstrip("\n")
        for i in sorted(lines):
            json_out.write(lines[i] + "\n")
            self.lines_kept += 1
        kept.clear()

    def interrupted_line(self, json_path):
        """What an interrupted campaign says of itself, in one line."""
        if json_path is None:
            return f"interrupted: {self._next:,} of {len(self.paths):,} runs checked"
        return (f"interrupted: {self.lines_kept:,} of {len(self.paths):,} runs kept in {shown(json_path)}; "
                "run again with --resume to check the rest")

    def _checked_unshown(self):
        """{run index: JSON line} of the runs not shown whose task is done, its
        results fetched from its worker within KeepWait seconds in all; a
        run whose check failed is left to be checked again."""
        parts = {id(part): part for part in self._part_of.values()}
        sent = [part for part in parts.values() if part.failure is None and part.future is not None]
        if not sent:
            return {}  # nothing was sent: no cluster, and no asyncio to load
        ready = [part for part in sent if part.results is None and part.future.status == "finished"]
        if ready:
            for part, results in zip(ready, _fetch(ready, KeepWait)):
                if not isinstance(results, BaseException):
                    part.results = results
        lines = {}
        for part in sent:
            if part.results is None:
                continue  # not done, or lost: checked again when resumed
            for i, result in zip(part.indices, part.results):
                if i in self._part_of and result[0] == "ok" and result[4] is not None:
                    lines[i] = result[4]
        return lines

    def _job(self, index):
        return (self.paths[index], self.seen[index], None if self.pages is None else self.pages[index])

    def _submit(self, client, batches):
        """A part for each list of run indices in `batches`, its task sent.
        Sent in one call: each call looks up its caller's source for the
        scheduler's records, milliseconds that a night's tasks add up."""
        documents = self.args.json or self.args.make_reference
        want = (WantDocument if documents else 0) | (WantSummary if self.args.html else 0)
        futures = client.map(check_batch, [[self._job(i) for i in indices] for indices in batches], want=want,
                             fifo_wait=self.args.fifo_wait, page_mode=self.page_mode, reference=self.reference_key,
                             pure=False)
        return [_Part(indices, future) for indices, future in zip(batches, futures)]

    def todo(self, kept):
        """The runs left to check: those not in `kept` that could be read."""
        return [i for i in range(len(self.paths)) if i not in kept and not isinstance(self.seen[i], str)]

    def run(self, client, workers, kept, json_out):
        """Checks the runs not in `kept` on the cluster of `client` (None
        when no run is left to check) and gives every run's line; the status."""
        todo = self.todo(kept)
        self._next = 0
        self.status = 0
        if not todo:
            self._emit({}, kept, json_out)
            return self._end()
        from distributed import KilledWorker, as_completed

        most = MaxDocumentsPerTask if self.args.json or self.args.make_reference else MaxRunsPerTask
        mean_size = sum(self.seen[i][1] for i in todo) / len(todo)
        most = min(most, max(1, int(TaskBytes // max(1, mean_size))))
        per_task = self.args.runs_per_task or max(1, min(most, math.ceil(len(todo) / max(1, workers * TasksPerWorker))))
        parts = self._submit(client, [todo[n:n + per_task] for n in range(0, len(todo), per_task)])
        part_of = self._part_of
        for part in parts:
            for i in part.indices:
                part_of[i] = part
        progress = Progress(len(self.paths), len(self.paths) - len(todo)) if sys.stderr.isatty() else None
        waiting = as_completed([p.future for p in parts])
        by_future = {p.future.key: p for p in parts}
        watch = _Watch(client, by_future, waiting, self.args.no_worker_wait, self.args.run_timeout)
        self._watch = watch

        def again(part, how):
            if watch.gone is not None:
                part.failure, part.handled = watch.gone, True
                return
            # Its runs checked again, at the stage they had reached; the
            # scheduler counts no loss of results against a task, so we do.
            if part.losses + 1 >= MaxLosses:
                part.failure = f"its results were lost {MaxLosses} times ({how}): its worker died each time"
                part.handled = True
                return
            (redo,) = self._submit(client, [part.indices])
            redo.stage, redo.losses = part.stage, part.losses + 1
            for i in redo.indices:
                part_of[i] = redo
            by_future[redo.future.key] = redo
            waiting.add(redo.future)

        def emit():
            # A task's results stay with its worker until their turn: one that
            # died since takes them along, and its runs are checked again.
            while True:
                try:
                    return self._emit(part_of, kept, json_out)
                except _Lost as lost:
                    again(lost.part, "lost")

        try:
            emit()
            # Runs whose task was lost with a worker that died: the scheduler
            # blames every task the worker held, so each is tried again alone,
            # and only one that kills its worker alone is the one that does.
            suspects = []

            def resubmit(i, stage):
                if watch.gone is not None:
                    return
                (part,) = self._submit(client, [[i]])
                part.stage = stage
                part_of[i] = part
                by_future[part.future.key] = part
                waiting.add(part.future)

            for future in waiting:
                part = by_future.pop(future.key, None)
                if part is None:
                    continue
                status = future.status
                if part.given_up is not None:
                    part.failure = part.given_up
                elif status not in ("finished", "error"):
                    # Done, and lost with its worker before we looked ("lost"), or
                    # dropped by the scheduler ("cancelled"): no error of its own.
                    again(part, status)
                    if not part.handled:
                        continue
                elif status == "error":
                    error = future.exception()
                    if isinstance(error, KilledWorker) and part.stage < StageAlone:
                        if len(part.indices) > 1:
                            for i in part.indices:
                                resubmit(i, StageSingle)
                        else:
                            suspects.append(part.indices[0])
                        if waiting.is_empty():
                            suspects.sort()
                            resubmit(suspects.pop(0), StageAlone)
                        continue
                    part.failure = failure_reason(error, KilledWorker)
                part.handled = True
                if progress is not None:
                    progress.done(len(part.indices), sum(self.seen[i][1] for i in part.indices))
                emit()
                if waiting.is_empty() and suspects:
                    suspects.sort()
                    resubmit(suspects.pop(0), StageAlone)
            if watch.gone is not None:
                # Given up: the runs not done are named failed; those done
                # whose results can still be fetched, within KeepWait, kept.
                self._fetch_deadline = time.monotonic() + KeepWait
                for part in set(part_of.values()):
                    if not part.handled:
                        part.failure, part.handled = watch.gone, True
                emit()
        finally:
            watch.stop()
            # Also when interrupted: the one line then said is not left after the progress.
            if progress is not None:
                progress.end()
        return self._end()

    def _end(self):
        """Lists the runs that failed, last; the status."""
        if self.failed:
            lines = "".join(f"  {name}: {reason}\n" for name, reason in self.failed)
            sys.stderr.write(f"oxelcheck-campaign: {len(self.failed):,} of {len(self.paths):,} runs failed:\n{lines}")
        return self.status

    def _result(self, i, part_of, kept, lines=True):
        """Run i's result, or None while it is not done; the line of a kept
        run only if `lines`."""
        if i in kept:
            source, offset, length, verdict, summary = kept.pop(i)
            line = None
            if lines:
                line = os.pread(source.fileno(), length, offset).decode("utf-8", "surrogateescape").rstrip("\n")
            return ("ok", verdict, summary.problems, summary, line)
        if isinstance(self.seen[i], str):
            return ("error", self.seen[i])
        part = part_of[i]
        if not part.handled:
            return None
        if part.failure is not None:
            result = ("error", part.failure)
        else:
            if part.results is None:
                window = self._ready_after(i, part_of)
                left = None if self._fetch_deadline is None else max(0.0, self._fetch_deadline - time.monotonic())
                for ready, results in zip(window, _fetch(window, left)):
                    if not isinstance(results, BaseException):
                        ready.results = results
                if part.results is None:
                    # Any loss of the results is the same loss; those of
                    # the parts after it are fetched again in their turn.
                    raise _Lost(part)
            result = part.results[part.indices.index(i)]
        if i == part.indices[-1]:
            part.results = part.future = None
        del part_of[i]
        return result

    def _ready_after(self, i, part_of):
        """Run i's part, and those of the runs after it up to the first not
        done, FetchParts at most: their results are fetched together and
        their lines given at once, so that the client holds no more."""
        window = []
        for j in range(i, len(self.paths)):
            part = part_of.get(j)
            if part is None or (window and part is window[-1]):
                continue  # a run kept or not readable, or the same part
            if not part.handled or part.failure is not None or part.results is not None:
                break
            window.append(part)
            if len(window) == FetchParts:
                break
        return window

    def _emit(self, part_of, kept, json_out):
        """Gives the lines of the runs now done with all before them, and
        makes the status so far theirs."""
        out = []
        try:
            while self._next < len(self.paths):
                i = self._next
                result = self._result(i, part_of, kept, json_out is not None)
                if result is None:
                    break
                name = shown(self.names[i])
                page = None if self.pages is None else self.pages[i]
                if result[0] == "error":
                    out.append(f"{name}: ERROR: {result[1]}\n")
                    if json_out is not None:
                        json_out.write(json.dumps({"path": json_name(self.paths[i]), "error": result[1]},
                                                  ensure_ascii=False) + "\n")
                        self.lines_kept += 1
                    if self.args.html:
                        self.rows.append(Row(name, result[1], None, page))
                    self.failed.append((name, result[1]))
                    self.status = 16
                else:
                    out.append(f"{name}: {result[1]}\n")
                    if json_out is not None:
                        json_out.write(result[4] + "\n")
                        self.lines_kept += 1
                    if self.args.html:
                        self.rows.append(Row(name, result[1], result[3], page))
                    if result[2] and self.status == 0:
                        self.status = 2
                self._next += 1
        finally:
            sys.stdout.write("".join(out))
            sys.stdout.flush()


def _fetch(parts, timeout=None):
    """The results of `parts`, whose tasks are done, fetched from their
    workers at once (client.gather of them all: one after another, each a
    round trip to the scheduler and to a worker, they came in three times
    as slowly). In the place of a part's results, the exception that
    fetching them raised, TimeoutError for those not come within `timeout`
    seconds in all."""
    futures = [part.future for part in parts]
    client = futures[0].client
    deadline = None if timeout is None else time.monotonic() + timeout
    if timeout is None:
        try:
            return client.gather(futures)
        except Exception:  # noqa: BLE001 - one lost: each is asked alone below
            pass
    got = []
    for future in futures:
        left = None if deadline is None else max(0.0, deadline - time.monotonic())
        try:
            got.append(future.result(timeout=left))
        except KeyboardInterrupt:
            raise
        except BaseException as error:  # noqa: BLE001 - lost or cancelled: checked again
            got.append(error)
    return got


def read_resumable(path, campaign, orphans=()):
    """The lines of an earlier campaign's JSON Lines, in `path` and in the
    `orphans` (take_orphans: a killed campaign's), whose run is the same
    file still (path, size, modification time), checked against the same
    reference: {index: (source, offset, length, verdict, summary)}. An orphan
    comes first, the newest first: it was written after `path`. The sources
    stay open to copy the lines from."""
    sources = [orphan.source for orphan in orphans]
    try:
        source = open(path, "rb", buffering=0)
    except FileNotFoundError:
        source = None
    if source is not None:
        if not stat.S_ISREG(os.fstat(source.fileno()).st_mode):
            source.close()
            raise OutputError(f"{path}: --resume reads an earlier campaign's JSON Lines: not a regular file")
        sources.append(source)
        campaign.resumed.append(source)
    wanted = {}
    for i, seen in enumerate(campaign.seen):
        if not isinstance(seen, str) and not seen[0]:
            wanted[(campaign.paths[i], seen[1], seen[2], campaign.reference_key)] = i
    kept = {}
    for source in sources:
        for offset, buffer, start, end in _lines(source.fileno()):
            try:
                document, path, size, mark = _line_key(buffer, start, end)
            except ValueError:
                # Not a whole JSON line of a campaign: one cut short by a
                # kill, a middle a crash filled with NULs, bytes not UTF-8.
                continue
            against = mark.get("reference")
            index = wanted.get((path, size, mark["mtime_ns"], None if against is None else tuple(against)))
            if index is not None and index not in kept:
                try:
                    summary = Summary(document) if campaign.args.html else _Problems(document["problems"])
                except (KeyError, TypeError, ValueError, IndexError):
                    continue  # a JSON line, but not a report the page can show
                kept[index] = (source, offset, end - start, mark["verdict"], summary)
    return kept


# A megabyte a read: a resumed FILE's lines are a hundred kilobytes each.
ReadChunk = 1 << 20


def _lines(fd):
    """(offset, buffer, start, end) of each line of the file open at `fd`,
    from its start whatever its position: the line is buffer[start:end], the
    last without its newline where it has none. The buffer holds it until
    the next line is asked for."""
    # Read into memory of its own pages (an anonymous map, never the file's):
    # copied into a buffer 16 bytes past a cache line, as Python's own are,
    # the kernel took four times as long (AMD Zen 3), a fifth of a resume.
    chunk = mmap.mmap(-1, ReadChunk)
    offset = position = 0
    carry = []
    try:
        while True:
            got = os.preadv(fd, [chunk], position)
            if not got:
                break
            position += got
            start = 0
            while True:
                end = chunk.find(b"\n", start, got) + 1
                if not end:
                    break
                if carry:
                    # A line across two reads, or more: joined.
                    line = b"".join(carry) + chunk[start:end]
                    carry = []
                    yield offset, line, 0, len(line)
                    offset += len(line)
                else:
                    yield offset, chunk, start, end
                    offset += end - start
                start = end
            if start < got:
                carry.append(chunk[start:got])
        if carry:
            line = b"".join(carry)
            yield offset, line, 0, len(line)
    finally:
        chunk.close()


class _Problems:
    """What a kept line gives the campaign's status when no page is made."""

    __slots__ = ("problems",)

    def __init__(self, problems):
        self.problems = problems


def _line_key(line, start, end):
    """The document of the campaign's JSON line line[start:end], read whole
    by the JSON parser, and what finds its run again: (document, path,
    size, its member "campaign"). ValueError where it is no such line: not
    UTF-8, not JSON, or no campaign's (its path and size, its "campaign"
    with the modification time and verdict)."""
    document = json.loads(bytes(line[start:end]).decode("utf-8"))
    if not isinstance(document, dict):
        raise ValueError("not a document")
    mark, file = document.get("campaign"), document.get("file")
    if not isinstance(mark, dict) or not isinstance(file, dict):
        raise ValueError("no campaign member")
    path, size = file.get("path"), file.get("size")
    if "path_bytes" in mark:
        if not isinstance(mark["path_bytes"], str):
            raise ValueError("path_bytes not a string")
        path = os.fsdecode(bytes.fromhex(mark["path_bytes"]))
    if not isinstance(path, str) or type(size) is not int or type(mark.get("mtime_ns")) is not int \
            or not isinstance(mark.get("verdict"), str) or type(document.get("problems")) is not int:
        raise ValueError("not a campaign's line")
    against = mark.get("reference")
    if against is not None and not isinstance(against, list):
        raise ValueError("not a campaign's line")
    return document, path, size, mark
