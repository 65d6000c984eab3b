"""The files a campaign writes: its JSON Lines, its page and the runs' pages;
and the line of its progress on a terminal.

A regular file (or a name not there yet) is written beside its name and
renamed over it when whole, as the program writes its pages, with the mode
the program gives (0666 less the umask, or the older file's); through a
symlink, the file it points to. A device, a FIFO or /proc/self/fd/N of a
file with no name is written in place: replacing /dev/null by a file would
break it for every process, and a FIFO's reader would get nothing. The
campaign's own standard output or error, a directory, a folder it cannot
write in are refused.

The JSON Lines' temporary, ".NAME.PID-N.tmp", holds every line printed so
far, flushed at once and synced to the disk at least once a second, and
its writer holds a lock on it (flock) while it lives. A writer killed by
SIGKILL, or a machine that went down, leaves it behind with its lock gone:
an orphan, whose lines the next --resume takes with FILE's; a campaign that
puts its own file under the name removes the orphans it found.
"""
import fcntl
import os
import re
import stat
import sys
import time

# The JSON Lines' temporary is synced to the disk this often at the most, so
# that a machine that goes down loses a second of lines, not all of them.
SyncSeconds = 1.0


class OutputError(OSError):
    """An output refused or not written; the message names it."""


def describe(error, path):
    """The message of an OSError of writing `path`: "PATH: reason"."""
    if isinstance(error, OutputError):
        return str(error)
    name = error.filename if error.filename is not None else path
    return f"{os.fsdecode(name)}: {error.strerror or error}"


def _temporary(path):
    """A new file beside `path`, carrying the writer's process id: (fd, name)."""
    directory, base = os.path.split(os.path.abspath(path))
    for n in range(1000):
        name = os.path.join(directory, f".{base}.{os.getpid()}-{n}.tmp")
        try:
            return os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666), name
        except FileExistsError:
            continue
    raise OutputError(f"{path}: no free temporary name beside it")


def _refuse_runs(path, runs):
    for run in runs:
        try:
            if os.path.samefile(path, run):
                raise OutputError(f"{os.fsdecode(path)}: is the run {run}: not written over")
        except FileNotFoundError:
            pass


def _older_mode(path):
    try:
        here = os.stat(path)
    except FileNotFoundError:
        return None
    return stat.S_IMODE(here.st_mode) if stat.S_ISREG(here.st_mode) else None


def _is_standard_stream(here):
    """"standard output" or "standard error" where `here` (a stat) is the
    regular file that one of them is open on, else None."""
    for fd, stream in ((1, "standard output"), (2, "standard error")):
        try:
            open_on = os.fstat(fd)
        except OSError:
            continue
        if stat.S_ISREG(open_on.st_mode) and (open_on.st_dev, open_on.st_ino) == (here.st_dev, here.st_ino):
            return stream
    return None


def destination(path):
    """Where the output named `path` is written: (target, in_place). A
    device, a FIFO, a terminal or a /proc/self/fd/N of a file with no name
    is written in place; a regular file (or a name not there yet) beside
    `target`, the file a symlink points to, and renamed over it, so that a
    link stays a link. Refused (OutputError): a directory, and the regular
    file the campaign's own standard output or error is open on, which a
    rename would take from under it."""
    try:
        here = os.stat(path)
    except FileNotFoundError:
        here = None
    except OSError as error:
        raise OutputError(f"{os.fsdecode(path)}: {error.strerror or error}") from None
    if here is not None and stat.S_ISDIR(here.st_mode):
        raise OutputError(f"{os.fsdecode(path)}: Is a directory")
    if here is not None and not stat.S_ISREG(here.st_mode):
        return path, True
    if here is not None:
        stream = _is_standard_stream(here)
        if stream is not None:
            raise OutputError(f"{os.fsdecode(path)}: is also {stream}: one would replace the other")
    if not os.path.islink(path):
        return os.path.abspath(path), False
    target = os.path.realpath(path)
    if here is None:
        # A dangling link: the file is made where it points.
        return target, False
    try:
        named = os.stat(target)
    except OSError:
        named = None
    if named is None or (named.st_dev, named.st_ino) != (here.st_dev, here.st_ino):
        # A link that names no path of the file (a deleted file's
        # /proc/self/fd/N): nothing to rename over.
        return path, True
    return target, False


def refuse_unwritable(path):
    """OutputError where the output `path` cannot be written, as far as
    that can be told before writing it: a directory, the campaign's own
    standard output, a folder in which no temporary can be made."""
    target, here = destination(path)
    if here:
        return
    folder = os.path.dirname(os.path.abspath(target))
    if not os.path.isdir(folder):
        raise OutputError(f"{os.fsdecode(path)}: No such file or directory")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise OutputError(f"{os.fsdecode(path)}: Permission denied")


def write_whole(path, data, runs=(), mode=None):
    """Writes `data`, bytes or an iterable of bytes, to `path`: in place for a device or FIFO, else
    beside it and renamed when whole, with the older file's mode or `mode`
    (for a writer whose umask is not the campaign's); never over one of `runs`.
    OSError for a failure, the temporary removed and the older file as it was."""
    _refuse_runs(path, runs)
    pieces = [data] if isinstance(data, bytes) else data
    target, here = destination(path)
    if here:
        with open(target, "wb") as out:
            for piece in pieces:
                out.write(piece)
        return
    mode = _older_mode(target) if _older_mode(target) is not None else mode
    fd, temporary = _temporary(target)
    try:
        with os.fdopen(fd, "wb") as out:
            for piece in pieces:
                out.write(piece)
            out.flush()
            if mode is not None:
                os.fchmod(out.fileno(), mode)
        os.rename(temporary, target)
    except BaseException:
        os.unlink(temporary)
        raise


def _temporary_pid(entry, base):
    """The writer's process id if `entry` is a name `_temporary` gives
    beside `base`, else None."""
    found = re.fullmatch(re.escape(f".{base}.") + r"([0-9]{1,10})-[0-9]{1,3}\.tmp", entry)
    return int(found.group(1)) if found else None


def _gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except OSError:
        return False
    return False


class Orphan:
    """A temporary of the JSON Lines left by a writer that is gone, held
    locked while it is read, so that no other campaign takes it too."""

    def __init__(self, name, source):
        self.name, self.source = name, source

    def close(self):
        self.source.close()


def take_orphans(path):
    """The orphans beside `path`, the newest first: regular files of this
    user named as `_temporary` names them, whose lock no writer holds; one
    that is empty also needs its writer's process gone (a writer takes its
    lock just after it made the file)."""
    directory, base = os.path.split(os.path.abspath(destination(path)[0]))
    try:
        entries = os.listdir(directory)
    except OSError:
        return []
    found = []
    for entry in entries:
        pid = _temporary_pid(entry, base)
        if pid is None or pid == os.getpid():
            continue
        name = os.path.join(directory, entry)
        try:
            source = open(name, "rb")
        except OSError:
            continue
        here = os.fstat(source.fileno())
        try:
            if not stat.S_ISREG(here.st_mode) or here.st_uid != os.geteuid():
                raise BlockingIOError
            fcntl.flock(source.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
            if here.st_size == 0 and not _gone(pid):
                raise BlockingIOError
        except OSError:
            source.close()
            continue
        found.append((here.st_mtime_ns, Orphan(name, source)))
    found.sort(key=lambda pair: -pair[0])
    return [orphan for _, orphan in found]


class OutputLost(Exception):
    """A line that could not be written (a full disk, /dev/full): the
    campaign ends, its message the reason."""


class LineOutput:
    """An output written a line at a time, each flushed at once, then made
    the file under its name by `close` (also after an interruption, so that
    it keeps every line given); `orphans`, taken by take_orphans, are
    removed once it is. A failure to write raises OutputLost."""

    def __init__(self, path, orphans=()):
        self.path = path
        self._temporary = None
        self._orphans = list(orphans)
        self._target, here = destination(path)
        if here:
            self._out = open(self._target, "w", encoding="utf-8", errors="surrogateescape")
            return
        self._mode = _older_mode(self._target)
        fd, self._temporary = _temporary(self._target)
        # Held until the descriptor closes, also by a death: then the file is an orphan.
        fcntl.flock(fd, fcntl.LOCK_EX)
        self._out = os.fdopen(fd, "w", encoding="utf-8", errors="surrogateescape")
        self._synced = time.monotonic()

    def write(self, text):
        try:
            self._out.write(text)
            self._out.flush()
            if self._temporary is not None and time.monotonic() - self._synced >= SyncSeconds:
                os.fsync(self._out.fileno())
                self._synced = time.monotonic()
        except OSError as error:
            raise OutputLost(describe(error, self.path)) from None

    def close(self):
        """Ends the output; for a regular file, puts it under its name, on
        the disk, and removes the orphans it took. OutputLost where it
        cannot, the older file as it was."""
        try:
            self._finish()
        except OSError as error:
            raise OutputLost(describe(error, self.path)) from None

    def _finish(self):
        if self._temporary is None:
            self._out.close()
            return
        self._out.flush()
        os.fsync(self._out.fileno())
        if self._mode is not None:
            os.fchmod(self._out.fileno(), self._mode)
        os.rename(self._temporary, self._target)
        self._temporary = None
        self._out.close()
        directory = os.open(os.path.dirname(self._target), os.O_RDONLY | os.O_CLOEXEC)
        try:
            os.fsync(directory)
        finally:
            os.close(directory)
        for orphan in self._orphans:
            try:
                os.unlink(orphan.name)
            except FileNotFoundError:
                pass
            orphan.close()
        self._orphans = []

    def leave(self):
        """Leaves the older file as it was and the lines given so far in the
        temporary, an orphan for the next --resume."""
        self._close_quietly()
        self._temporary = None
        self._release()

    def abandon(self):
        """Leaves the older file as it was, the temporary removed."""
        self._close_quietly()
        if self._temporary is not None:
            try:
                os.unlink(self._temporary)
            except FileNotFoundError:
                pass
            self._temporary = None
        self._release()

    def _close_quietly(self):
        # What is left in the buffer after a failed write fails again; the
        # descriptor is closed all the same.
        try:
            self._out.close()
        except OSError:
            pass

    def _release(self):
        for orphan in self._orphans:
            orphan.close()
        self._orphans = []


def _identity(path):
    try:
        here = os.stat(path)
    except FileNotFoundError:
        return ("name", os.path.abspath(path))
    return ("file", here.st_dev, here.st_ino)


def refuse_clashes(outputs, runs):
    """Refuses an output that is a run or another output of the campaign:
    `outputs` holds (option, path) each, `runs` (path, device, inode) each."""
    seen = {}
    for option, path in outputs:
        key = _identity(path)
        if key in seen:
            raise OutputError(f"{path}: given to both {seen[key]} and {option}: one would lose the other")
        seen[key] = option
    files = {key: option for key, option in seen.items() if key[0] == "file"}
    for path, device, inode in runs:
        option = files.get(("file", device, inode))
        if option is not None:
            raise OutputError(f"{path}: is a run and the output of {option}: not written over")


def _printable_length(name, at):
    """The length of the printable UTF-8 character at `name[at]`, 0 for a
    control character or a byte that is not part of valid UTF-8."""
    lead = name[at]
    length = 1 if lead < 0x80 else 2 if lead >> 5 == 6 else 3 if lead >> 4 == 14 else 4 if lead >> 3 == 30 else 0
    if length == 0:
        return 0
    try:
        character = name[at:at + length].decode("utf-8")
    except UnicodeDecodeError:
        return 0
    code = ord(character)
    return 0 if code < 0x20 or 0x7F <= code <= 0x9F else length


def json_name(path):
    """`path` as the program writes a name in its JSON: its UTF-8, with
    U+FFFD for each byte that is not part of valid UTF-8."""
    return os.fsencode(path).decode("utf-8", "replace")


def path_key(path):
    """What a campaign's JSON line adds to find a run whose name is not
    UTF-8 again ({"path_bytes": hex}), which json_name cannot tell apart
    from another name; {} for a UTF-8 name."""
    name = os.fsencode(path)
    try:
        name.decode("utf-8")
    except UnicodeDecodeError:
        return {"path_bytes": name.hex()}
    return {}


def shown(path):
    """`path` as the program shows it to a person: as it is, unless it holds a
    control character or a byte that is not UTF-8; then as a $'...' shell
    word with each such byte escaped, so that no name moves the cursor."""
    name = os.fsencode(path)
    try:
        # Most names: UTF-8 with nothing to escape, seen at once (a
        # printable str holds no control character).
        if name.decode("utf-8").isprintable():
            return os.fsdecode(name)
    except UnicodeDecodeError:
        pass
    at, word = 0, ["$'"]
    clean = True
    while at < len(name):
        length = _printable_length(name, at)
        if length == 0:
            clean = False
            word.append({0x0A: "\\n", 0x09: "\\t", 0x0D: "\\r"}.get(name[at], f"\\{name[at]:03o}"))
            at += 1
            continue
        character = name[at:at + length].decode("utf-8")
        word.append("\\" + character if character in "'\\" else character)
        at += length
    return os.fsdecode(name) if clean else "".join(word) + "'"


class Progress:
    """The line on a terminal: runs done of all, runs and MB a second, time left."""

    def __init__(self, total, done):
        self.total, self.count, self.checked, self.bytes = total, done, 0, 0
        self.started = time.monotonic()

    def done(self, runs, size):
        self.count = min(self.total, self.count + runs)
        self.checked += runs
        self.bytes += size
        seconds = max(1e-6, time.monotonic() - self.started)
        rate = self.checked / seconds
        left = (self.total - self.count) / rate if rate else 0
        sys.stderr.write(f"\r{self.count:,} of {self.total:,} runs, {rate:,.1f} runs/s, "
                         f"{self.bytes / seconds / 1e6:,.1f} MB/s, {left:,.0f} s left\033[K")
        sys.stderr.flush()

    def end(self):
        sys.stderr.write("\r\033[K")
        sys.stderr.flush()
