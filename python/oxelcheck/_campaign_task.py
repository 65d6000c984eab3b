"""The campaign's task: what a worker does with a batch of runs.

A task only reads its runs (and writes their pages), so the scheduler may run
it twice when a worker dies; what it sends back is small unless the JSON
document is asked for, since a night's reports would not fit in the client.
"""
import array
import json
import os
import re
import select
import stat

from . import _native
from ._campaign_outputs import describe, json_name, path_key, shown, write_whole

# What a task sends back besides each run's verdict line.
WantDocument, WantSummary = 1, 2
# A module's flag against the reference, as a Summary keeps it.
FlagWords = {"good": 1, "warn": 2, "bad": 3}
# The reference each worker has read: {(path, size, mtime_ns): _native.Reference}.
_references = {}


def not_a_run(mode):
    """Why a file of `mode` is not a run (a device never ends: /dev/zero
    would be checked for ever), or None for a regular file or a FIFO."""
    if stat.S_ISREG(mode) or stat.S_ISFIFO(mode):
        return None
    kinds = ((stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"),
             (stat.S_ISDIR, "a directory"))
    kind = next((name for test, name in kinds if test(mode)), "not a regular file")
    return f"{kind} is not a run"


class RunError(Exception):
    """A run that gives no verdict, with the reason to print."""


class Summary:
    """What the campaign's page and last lines keep of one report: a few
    hundred bytes, so that a campaign's client stays small however many runs
    it has."""

    __slots__ = ("problems", "notes", "blocks", "bytes", "items", "adc", "first", "module_ids", "module_adc",
                 "flag_ids", "flags", "span")

    def __init__(self, document):
        first = ""
        for finding in document["findings"]:
            if finding["problem"] and finding["places"]:
                place = finding["places"][0]
                if place["block"] is None:
                    # A module flagged against the reference: its place is the module.
                    first = f'{finding["name"]}: module {place["module"]}'
                else:
                    first = f'{finding["name"]}: block {place["block"]:,}' + (
                        f', item {place["item"]}' if place["item"] else "")
                break
        items = document["items"]
        self.problems, self.notes = document["problems"], document["notes"]
        self.blocks, self.bytes = document["file"]["blocks"], document["file"]["size"]
        self.items = items["adc"] + items["information"] + items["wave_form"] + items["bad"]
        self.adc, self.first = items["adc"], first
        self.module_ids = array.array("H", [m["module"] for m in document["modules"]])
        self.module_adc = array.array("Q", [m["adc"] for m in document["modules"]])
        # The run time in SYNC100 steps, as the reference takes it: from the
        # earliest first time of any module to the latest last one; 0 unknown.
        times = [(m["sync100"]["first"], m["sync100"]["last"]) for m in document["modules"] if m["sync100"]["count"]]
        self.span = max(0, max(t[1] for t in times) - min(t[0] for t in times)) if times else 0
        # Against a reference: each flagged module and its flag (FlagWords), else empty.
        flagged = document.get("reference", {}).get("modules", [])
        self.flag_ids = array.array("H", [m["module"] for m in flagged])
        self.flags = bytes(FlagWords[m["flag"]] for m in flagged)

    @property
    def modules(self):
        return self.module_ids

    def flag(self, module):
        """The module's flag against the reference: 1 good, 2 warn, 3 bad; 0 none."""
        for m, flag in zip(self.flag_ids, self.flags):
            if m == module:
                return flag
        return 0

    def module_rate(self, module, per_step=False):
        """The module's ADC items a block of the run, or a million SYNC100
        steps of its run time where `per_step` (0 where it sent none)."""
        for m, count in zip(self.module_ids, self.module_adc):
            if m == module:
                return count * 1e6 / self.span if per_step else count / max(1, self.blocks)
        return 0.0

    def __getstate__(self):
        return tuple(getattr(self, name) for name in self.__slots__)

    def __setstate__(self, state):
        for name, value in zip(self.__slots__, state):
            setattr(self, name, value)


def _wait_for_writer(fd, seconds):
    """Waits until the FIFO on `fd` has a writer, for at most `seconds`, so
    that a FIFO nobody writes to does not hold a worker's thread for ever
    (opened without O_NONBLOCK, it would wait in open(2) until one came)."""
    poller = select.poll()
    poller.register(fd, select.POLLIN | select.POLLHUP)
    if not poller.poll(int(seconds * 1000)):
        raise RunError(f"no writer opened the FIFO within {seconds:g} s")


def reference_of(reference):
    """The worker's reference for `reference`, (path, size, mtime_ns, tick):
    read once, and only where the worker sees the file the campaign saw."""
    path, size, mtime_ns = reference[:3]
    found = _references.get((path, size, mtime_ns))
    if found is not None:
        return found
    try:
        here = os.stat(os.fsencode(path))
    except OSError as error:
        raise RunError(f"{shown(path)}: {error.strerror or error}") from None
    if (here.st_size, here.st_mtime_ns) != (size, mtime_ns):
        raise RunError(f"{shown(path)}: the worker sees another reference than the campaign saw")
    try:
        found = _native.Reference(path)
    except OSError as error:
        raise RunError(f"{shown(path)}: {error.strerror or error}") from None
    except ValueError as error:
        raise RunError(str(error)) from None
    _references.clear()
    _references[(path, size, mtime_ns)] = found
    return found


# A run whose path begins so is read where it is stored, by the native part alone.
URL_SCHEMES = ("root://", "xroot://", "http://", "https://")


def is_url(path):
    return isinstance(path, str) and path.startswith(URL_SCHEMES)


def _check_native(native_name, reference, document, page):
    """The native check of the run the native part opens as `native_name`,
    with the results check_run gives."""
    try:
        # One thread: the cluster runs as many checks side by side as it has workers.
        against = None if reference is None else reference_of(reference)
        tick = None if reference is None else reference[3]
        if not document:
            text, problems, size = _native.verdict(native_name, None, 1, against, tick)
            return text, (problems, size), native_name
        if page:
            text, document_text, html = _native.reports(native_name, None, 1, against, tick, True, True)
            return text, document_text, native_name, html
        text, document_text = _native.reports(native_name, None, 1, against, tick, True)
    except OSError as error:
        raise RunError(error.strerror or str(error)) from None
    return text, document_text, native_name


def check_run(path, seen, fifo_wait, reference=None, document=True, page=False):
    """The native check of one run: (text, json, the name the reports carry),
    after making sure the worker sees the file the client saw; `seen` is
    (is_fifo, size, mtime_ns); `reference`, None or (path, size, mtime_ns,
    tick), the reference to flag its modules against. The JSON is on one
    line; with `page`, (text, json, name, the page of --check --html);
    without `document`, (text, (problems, size), name): the JSON report is
    not written."""
    if is_url(path):
        # The storage gives the run; the size the campaign saw is held
        # against the size checked by the caller.
        return _check_native(path, reference, document, page)
    name = os.fsencode(path)
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        raise RunError(error.strerror or str(error)) from None
    try:
        here = os.fstat(fd)
        is_fifo, size, mtime_ns = seen
        refused = not_a_run(here.st_mode)
        if refused is not None:
            raise RunError(refused)
        if stat.S_ISFIFO(here.st_mode) != is_fifo:
            raise RunError("the worker sees another kind of file than the campaign saw")
        if is_fifo:
            _wait_for_writer(fd, fifo_wait)
            try:
                native_name = name.decode("utf-8")
            except UnicodeDecodeError:
                raise RunError("a FIFO whose name is not UTF-8 cannot be read") from None
        elif (here.st_size, here.st_mtime_ns) != (size, mtime_ns):
            raise RunError(f"the worker sees another file than the campaign saw (size {here.st_size:,} bytes "
                           f"against {size:,}, or another modification time)")
        else:
            # The descriptor's own name: the file just compared, whatever bytes
            # its name is made of (the native part takes UTF-8 names only).
            native_name = f"/proc/self/fd/{fd}"
        return _check_native(native_name, reference, document, page)
    finally:
        os.close(fd)


def _head_figure(document_text, member):
    """A number among the first members of the report, which come before
    the modules' (so the first of its name is the report's own)."""
    found = re.search(f'"{member}": (\\d+)', document_text)
    return int(found.group(1))


_VerdictMember = re.compile(r'"verdict_line": "(?:[^"\\]|\\.)*"')


def _with_campaign(line, native_name, path, verdict, mark):
    """The one-line document `line` with `path` as its file's path where the
    check named it `native_name` (and its verdict, the text's first line,
    `path` and then `verdict`), and the member "campaign", `mark`, last."""
    if native_name != path:
        named = f'"file": {{"path": {json.dumps(native_name)}'
        at = line.index(named)
        line = f'{line[:at]}"file": {{"path": {json.dumps(json_name(path), ensure_ascii=False)}{line[at + len(named):]}'
        # The first "verdict_line" member is the report's: a name's quotes inside a string are escaped.
        said = _VerdictMember.search(line)
        verdict_line = json.dumps(f"{shown(path)}: {verdict}", ensure_ascii=False)
        line = f'{line[:said.start()]}"verdict_line": {verdict_line}{line[said.end():]}'
    end = line.rstrip("\n")
    return f'{end[:-1]}, "campaign": {json.dumps(mark, ensure_ascii=False)}}}'


def _one(path, seen, page, want, fifo_wait, page_mode, reference):
    # Only the line and the status: the large document is not even written.
    lean = not (want or page)
    try:
        if page is not None:
            text, document_text, native_name, html = check_run(path, seen, fifo_wait, reference, True, page=True)
        else:
            text, document_text, native_name = check_run(path, seen, fifo_wait, reference, not lean)
    except RunError as error:
        return ("error", str(error))
    verdict = text.split("\n", 1)[0][len(native_name) + 2:]
    problems, size = document_text if lean else (None, _head_figure(document_text, "size"))
    if not seen[0] and size != seen[1]:
        return ("error", f"the run changed while it was checked ({size:,} bytes, not {seen[1]:,})")
    if lean:
        return ("ok", verdict, problems, None, None)
    problems = _head_figure(document_text, "problems")
    if native_name != path:
        text = text.replace(native_name, shown(path))
    summary = line = None
    if want & WantSummary:
        summary = Summary(json.loads(document_text))
    if want & WantDocument:
        # The document as the program writes it, on one line, with the run's
        # own path and what a resumed campaign needs to know the run again
        # and show its line: put in by hand, since parsing and writing again
        # a document of a hundred kilobytes costs more than a small run's check.
        mark = {"mtime_ns": seen[2], "verdict": verdict, **path_key(path)}
        if reference is not None:
            mark["reference"] = list(reference)
        line = _with_campaign(document_text, native_name, path, verdict, mark)
    if page is not None:
        import html as markup

        # The program's own page, with the run's name where the check named it by its descriptor.
        if native_name != path:
            html = html.replace(markup.escape(native_name), markup.escape(shown(path)))
        try:
            write_whole(page, html.encode("utf-8", "backslashreplace"), [path], page_mode)
        except OSError as error:
            return ("error", describe(error, page))
    return ("ok", verdict, problems, summary, line)


def check_batch(jobs, want, fifo_wait, page_mode=None, reference=None):
    """The results of a batch of runs, in its order: ("ok", verdict,
    problems, Summary or None, JSON line or None) or ("error", reason).
    `jobs` holds (path, (is_fifo, size, mtime_ns), page path or None) each;
    `want` is WantDocument and WantSummary or'ed; a new page gets `page_mode`;
    `reference`, None or (path, size, mtime_ns, tick), flags every run's modules."""
    results = []
    for path, seen, page in jobs:
        try:
            results.append(_one(path, seen, page, want, fifo_wait, page_mode, reference))
        except Exception as error:  # noqa: BLE001 - one run's fault is that run's line
            results.append(("error", f"{type(error).__name__}: {error}"))
    return results
