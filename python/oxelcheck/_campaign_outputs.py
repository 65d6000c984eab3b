"""The files a campaign writes: its JSON Lines, its page and the runs' pages.

A regular file (or a name not there yet) is written beside its name and
renamed over it when whole, as the program writes its pages, with the mode
the program gives (0666 less the umask, or the older file's). A device or a
FIFO is written in place: replacing /dev/null by a file would break it for
every process, and a FIFO's reader would get nothing.
"""
import os
import stat


class OutputError(Exception):
    """An output refused or not written; the message names it."""


def _temporary(path):
    """A new file beside `path`, carrying the writer's process id: (fd, name)."""
    directory, base = os.path.split(os.path.abspath(path))
    for n in range(1000):
        name = os.path.join(directory, f".{base}.{os.getpid()}-{n}.tmp")
        try:
            return os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666), name
        except FileExistsError:
            continue
    raise OSError(f"{path}: no free temporary name beside it")


def _refuse_runs(path, runs):
    for run in runs:
        try:
            if os.path.samefile(path, run):
                raise OSError(f"{os.fsdecode(path)}: is the run {run}: not written over")
        except FileNotFoundError:
            pass


def _older_mode(path):
    try:
        here = os.stat(path)
    except FileNotFoundError:
        return None
    return stat.S_IMODE(here.st_mode) if stat.S_ISREG(here.st_mode) else None


def in_place(path):
    """Whether `path` is a device or FIFO, written where it is."""
    try:
        return not stat.S_ISREG(os.stat(path).st_mode) and not stat.S_ISDIR(os.stat(path).st_mode)
    except FileNotFoundError:
        return False


def write_whole(path, data, runs=(), mode=None):
    """Writes `data`, bytes or an iterable of bytes, to `path`: in place for a device or FIFO, else
    beside it and renamed when whole, with the older file's mode or `mode`
    (for a writer whose umask is not the campaign's); never over one of `runs`."""
    _refuse_runs(path, runs)
    pieces = [data] if isinstance(data, bytes) else data
    if in_place(path):
        with open(path, "wb") as out:
            for piece in pieces:
                out.write(piece)
        return
    mode = _older_mode(path) if _older_mode(path) is not None else mode
    fd, temporary = _temporary(path)
    try:
        with os.fdopen(fd, "wb") as out:
            for piece in pieces:
                out.write(piece)
            out.flush()
            if mode is not None:
                os.fchmod(out.fileno(), mode)
        os.rename(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


class LineOutput:
    """An output written a line at a time, each flushed at once, then made
    the file under its name by `close` (also after an interruption, so that
    it keeps every line given)."""

    def __init__(self, path):
        self.path = path
        self._temporary = None
        if in_place(path):
            self._out = open(path, "w", encoding="utf-8", errors="surrogateescape")
            return
        self._mode = _older_mode(path)
        fd, self._temporary = _temporary(path)
        self._out = os.fdopen(fd, "w", encoding="utf-8", errors="surrogateescape")

    def write(self, text):
        self._out.write(text)
        self._out.flush()

    def close(self):
        """Ends the output; for a regular file, puts it under its name."""
        self._out.close()
        if self._temporary is not None:
            if self._mode is not None:
                os.chmod(self._temporary, self._mode)
            os.rename(self._temporary, self.path)
            self._temporary = None

    def abandon(self):
        """Leaves the older file as it was."""
        self._out.close()
        if self._temporary is not None:
            os.unlink(self._temporary)
            self._temporary = None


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


def shown(path):
    """`path` as the program shows it to a person: as it is, unless it holds a
    control character or a byte that is not UTF-8; then as a $'...' shell
    word with each such byte escaped, so that no name moves the cursor."""
    name = os.fsencode(path)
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
