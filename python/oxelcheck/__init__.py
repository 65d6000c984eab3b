"""oxelcheck: OXEL run files in numpy, and their check as a dict.

    import oxelcheck
    tables = oxelcheck.read("run0042.dat")           # {"adc": {...}, "info": {...}, "blocks": {...}}
    values = tables["adc"]["adc"][tables["adc"]["module"] == 5]
    for part in oxelcheck.iterate("run0042.dat", step=1024):   # 1024 blocks at a time
        ...
    adc = oxelcheck.read("run0042.dat", columns=["adc/module", "adc/adc"])["adc"]   # only those
    for part in oxelcheck.iterate("run0043.dat", follow=True):  # as the run is written, to Ctrl-C
        ...
    report = oxelcheck.check("run0042.dat")          # the document of oxelcheck --check --json
    oxelcheck.write_hdf5("run0042.dat", "run0042.h5")  # the file of oxelcheck --hdf5
    windows = oxelcheck.timeline(report)             # its windows of run time, by module, as columns
    frame = oxelcheck.frame("run0042.dat", "adc")    # one table as a pandas DataFrame

A run's tables, each a dict of column name to a numpy array, all columns of
a table of one length, in file order (those of the HDF5 file of
oxelcheck --hdf5, doc/hdf5-format.md):

  "adc", one row per ADC item: block uint32 (from 1), item uint16 (within
      its block, from 1), module uint8, asic uint8, channel uint8, adc uint16
      (the ADC value), hit uint8, ts uint64 (the timestamp after TS=),
      synced uint8 (1 when a SYNC100 item came earlier in the block).
  "info", one row per information item: block uint32, item uint16,
      module uint8, code uint8 (2 PAUSE, 3 RESUME, 4 SYNC100, 5 WR High,
      6 Disc), ifield uint32, l uint32, ts uint64, synced uint8.
  "blocks", one row per whole block: offset uint64 (in the file), length
      int32 (the length word as stored), words uint32 (the payload words
      walked), header uint32 of shape (rows, 5) (header words 0 to 4),
      adc uint32 and info uint32 (items walked), end uint8 (0 the length ran
      out, 1 a bad item, 2 a wave-form item).

`blocks` takes what --blocks takes: "3-5", "11-", "7", an int, or a tuple
(first, last) with last None for the end; None is the whole run. A path is
what os.open takes: a str (a name that is not UTF-8 as os.listdir gives it),
bytes or an os.PathLike; read and iterate take a binary file object too
(anything with readinto or read: a pipe's, gzip.open(...)'s, an io.BytesIO),
read in order from where it stands. `columns` chooses what read and iterate
decode and allocate: None for every column, else a name or a list of names,
each "table/column" ("adc/adc"), "/table/column" as in the HDF5 file
("/blocks/offset"), or a table ("info", all its columns); only the tables
named are in the dict, with only the columns named. Ctrl-C ends a long read
or check (KeyboardInterrupt). A missing run raises FileNotFoundError, a
directory IsADirectoryError, an unreadable run PermissionError, a read error
OSError, a malformed `blocks` or an unknown column ValueError.
"""
from __future__ import annotations

import json as _json
import os as _os
from typing import TYPE_CHECKING, Any, Dict, Iterable, Iterator, Literal, Optional, Protocol, Tuple, Union

from ._native import Blocks as _Blocks
from ._native import Reference as _Reference
from ._native import __version__ as __version__
from ._native import read as _read
from ._native import reports as _reports
from ._native import write_hdf5 as _write_hdf5

if TYPE_CHECKING:
    import pandas  # type: ignore[import]  # (pandas has no types)
    from numpy.typing import NDArray

__all__ = ["__version__", "read", "iterate", "check", "timeline", "frame", "write_hdf5", "adc_frame", "Columns", "Tables", "TableName", "BlockSelection",
           "ColumnSelection", "BinaryStream"]

if TYPE_CHECKING:
    #: One table: column name to numpy array.
    Columns = Dict[str, NDArray[Any]]
    #: The run's tables: "adc", "info" and "blocks".
    Tables = Dict[str, Columns]
else:
    def __getattr__(name: str) -> Any:
        # numpy is a tenth of a second to import, and a campaign that only
        # resumes its lines never needs it: the two aliases that name its
        # arrays are made the first time they are asked for.
        if name not in ("Columns", "Tables"):
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        from numpy.typing import NDArray

        columns = Dict[str, NDArray[Any]]
        globals().update(Columns=columns, Tables=Dict[str, columns])
        return globals()[name]
#: The tables' names.
TableName = Literal["adc", "info", "blocks"]
#: What `blocks` takes: None, "3-5", "11-", "7", 7, or (first, last or None).
BlockSelection = Union[None, str, int, Tuple[int, Optional[int]]]
#: What `columns` takes: None (all), or "adc/adc", "/adc/adc", "adc", or a list of them.
ColumnSelection = Union[None, str, Iterable[str]]
RunPath = Union[str, bytes, "_os.PathLike[str]", "_os.PathLike[bytes]"]


class BinaryStream(Protocol):
    """A binary file object read and iterate read in order: one with read
    (readinto, where it has it, is used instead)."""

    def read(self, size: int, /) -> bytes: ...


#: What read and iterate read: a path, or a binary file object.
RunSource = Union[RunPath, BinaryStream]

# The most threads the check takes, as --threads.
_MaxThreads = 1024


def read(path: RunSource, blocks: BlockSelection = None, columns: ColumnSelection = None) -> Tables:
    """The run's tables, read whole into memory.

    Parameters: `path`, the run file (str, bytes or os.PathLike), or a binary
    file object read in order (a pipe's, gzip.open(...)'s, an io.BytesIO);
    `blocks`, the blocks to read, as --blocks takes them (None: all);
    `columns`, the columns to read (None: all), a name or a list of names,
    each "table/column" ("adc/adc"), "/table/column" as the HDF5 file names
    it, or a table's name for all its columns ("blocks"). Only the columns
    named are decoded and allocated, so that memory goes with them.

    Returns {"adc": {...}, "info": {...}, "blocks": {...}}, each a dict of
    column name to numpy array, with the names and dtypes of the module's
    documentation (help(oxelcheck)): "adc" block uint32, item uint16,
    module/asic/channel uint8, adc uint16, hit uint8, ts uint64, synced
    uint8; "info" block uint32, item uint16, module/code uint8, ifield/l
    uint32, ts uint64, synced uint8; "blocks" offset uint64, length int32,
    words uint32, header uint32 (rows, 5), adc/info uint32, end uint8.
    With `columns`, only the tables named, with only the columns named:
    read(p, columns=["adc/adc", "blocks/offset"]) is
    {"adc": {"adc": ...}, "blocks": {"offset": ...}}, the values those of
    the whole read.

    Raises FileNotFoundError, IsADirectoryError, PermissionError or OSError
    when the run cannot be read (OSError too when it changes or shrinks
    while it is read); what a file object's read raises; ValueError for a
    malformed `blocks` or an unknown column (the message lists the known
    ones), TypeError for a column name that is not a str.
    """
    return _read(path, blocks, columns)


def iterate(path: RunSource, step: int = 1024, blocks: BlockSelection = None, follow: bool = False,
            columns: ColumnSelection = None) -> Iterator[Tables]:
    """The run's tables, `step` blocks at a time, in file order.

    Parameters: `path`, the run file (str, bytes or os.PathLike; a pipe is
    read in order), or a binary file object read in order (a pipe's,
    gzip.open(...)'s, an io.BytesIO); `step`, the most blocks of each part,
    at least 1; `blocks`, the blocks to read, as --blocks takes them (None:
    all); `follow`, as --follow: at the end of a regular file, wait for it to
    grow (changes nothing for a pipe or a file object); `columns`, the
    columns to read, as `read` takes them (None: all).

    Yields the tables of `read` (the same names and dtypes) for each part;
    memory stays bounded by the step, whatever the size of the run.
    Followed, a part is yielded as soon as the writer has written it: each
    holds at least one whole block and ends early where the file ends; a
    partial final block is held until it is whole, never handed on half.
    A followed run ends at the end of `blocks`, or by Ctrl-C
    (KeyboardInterrupt, within a second), or by an OSError when the file
    shrinks ("the file shrank while it was followed") or another file takes
    its name ("the file was replaced while it was followed"), raised after
    the parts read before it.

    Raises, when the iterator is created or advanced: FileNotFoundError,
    IsADirectoryError, PermissionError or OSError when the run cannot be
    read; what a file object's read raises; ValueError for a malformed
    `blocks`, a step below 1 or an unknown column.
    """
    chunks = _Blocks(path, blocks, step, follow, columns)
    while True:
        tables = chunks.next()
        if tables is None:
            return
        yield tables


def check(path: RunPath, blocks: BlockSelection = None, threads: Optional[int] = None,
          reference: Optional[RunPath] = None, tick: Optional[int] = None) -> Dict[str, Any]:
    """The check's report of the run, the document of oxelcheck --check --json.

    Parameters: `path`, the run file (str, bytes or os.PathLike); `blocks`, the
    blocks to check, as --blocks takes them (None: all); `threads`, the
    threads to check it by, 1 to 1024 as --threads takes (None: as many as
    help); `reference`, as --reference: the --check --json report of an
    earlier, good run, against which each module is flagged good, warn or bad
    by its rate and the shape of its spectrum (the document's "reference";
    a bad module is a problem, a warned one a note); `tick`, as --tick: the
    nanoseconds a SYNC100 time step lasts (None: 10). The report is the same
    whatever the number of threads.

    Returns the document as json.loads gives it (doc/report-json.md): its
    "sound", "problems", "modules", "findings" and the rest.

    Raises FileNotFoundError, IsADirectoryError, PermissionError or OSError
    when the run or the reference cannot be read; ValueError for a malformed
    `blocks`, a number of threads that is not a whole number from 1 to 1024,
    a tick not from 1 to 1,000,000,000 or a reference that is no such report
    (the message is the program's: "REF: reason").
    """
    if threads is not None and (isinstance(threads, bool) or not isinstance(threads, int) or
                                not 1 <= threads <= _MaxThreads):
        raise ValueError(f"threads={threads!r}: the number of threads is a whole number from 1 to {_MaxThreads}")
    against = None if reference is None else _Reference(reference)
    document: Dict[str, Any] = _json.loads(_reports(path, blocks, threads, against, tick)[1])
    return document


def timeline(run: Union[RunPath, Dict[str, Any]], blocks: BlockSelection = None, threads: Optional[int] = None,
             tick: Optional[int] = None) -> Columns:
    """The run over its time: its check's windows, one row per window and module.

    Parameters: `run`, a run file, checked as `check` checks it with
    `blocks`, `threads` and `tick`; or a document `check` returned, whose
    windows are taken as they are.

    Returns a dict of numpy arrays of one length, ready for
    pandas.DataFrame: window uint32 (from 0), from_seconds and to_seconds
    float64 (the window's run time, seconds since the run's first SYNC100;
    0 for a run with none), first_block and blocks int64 (the blocks it
    holds), module uint8, adc_items uint64, mean_adc float64 (the mean ADC
    value of its items, NaN where it has none) and live_seconds float64
    (its run time less the module's pauses). The modules are those with
    ADC items, in order, within each window; windows in order.

    Raises what `check` raises; ValueError for a dict that is no check's
    document of this version.
    """
    import numpy

    document = run if isinstance(run, dict) else check(run, blocks, threads, tick=tick)
    try:
        windows = document["timeline"]
        modules = [m for m in document["modules"] if m["adc"] != 0]
        first = numpy.asarray(windows["first_block"], dtype=numpy.int64)
        count = len(first)
        ends = numpy.append(first[1:], document["file"]["first_block"] + document["file"]["blocks"])
        columns = {
            "window": numpy.arange(count, dtype=numpy.uint32),
            "from_seconds": numpy.asarray(windows["from"], dtype=numpy.float64).reshape(count),
            "to_seconds": numpy.asarray(windows["to"], dtype=numpy.float64).reshape(count),
            "first_block": first,
            "blocks": (ends - first).astype(numpy.int64),
        }
        per_module = {
            "module": [numpy.full(count, m["module"], dtype=numpy.uint8) for m in modules],
            "adc_items": [numpy.asarray(m["timeline"]["adc_items"], dtype=numpy.uint64).reshape(count) for m in modules],
            "mean_adc": [numpy.asarray([numpy.nan if v is None else v for v in m["timeline"]["mean_adc"]],
                                       dtype=numpy.float64).reshape(count) for m in modules],
            "live_seconds": [numpy.asarray(m["timeline"]["live_seconds"], dtype=numpy.float64).reshape(count)
                             for m in modules],
        }
    except (KeyError, TypeError, ValueError) as error:
        raise ValueError(f"not a check's document with a timeline: {error!r}") from None
    # Window by window, each window's modules in order.
    table: Columns = {}
    for name, values in columns.items():
        table[name] = numpy.repeat(values, len(modules))
    for name, parts in per_module.items():
        table[name] = (numpy.stack(parts, axis=1).reshape(-1) if parts
                       else numpy.zeros(0, dtype=numpy.uint8 if name == "module" else
                                        numpy.uint64 if name == "adc_items" else numpy.float64))
    return table


def frame(path: RunPath, table: TableName, blocks: BlockSelection = None) -> pandas.DataFrame:
    """One table of the run as a pandas DataFrame, a column per column.

    Parameters: `path`, the run file (str, bytes or os.PathLike); `table`, "adc",
    "info" or "blocks"; `blocks`, the blocks to read, as --blocks takes them
    (None: all).

    Returns a DataFrame with the columns of `read`'s table, of the same
    dtypes; the 5 header words of "blocks" are the columns header_0 to
    header_4 (uint32), so that every column is 1-D. pandas is imported only
    here (pip install oxelcheck[campaign], or Debian's python3-pandas).

    Raises ValueError for a table that is not one of the three or a
    malformed `blocks`; FileNotFoundError, IsADirectoryError,
    PermissionError or OSError when the run cannot be read; ImportError
    without pandas.
    """
    if table not in ("adc", "info", "blocks"):
        raise ValueError(f"table={table!r}: one of 'adc', 'info', 'blocks'")
    import pandas

    columns: Columns = {}
    for name, values in read(path, blocks, columns=table)[table].items():
        if values.ndim == 1:
            columns[name] = values
        else:
            columns.update((f"{name}_{k}", values[:, k]) for k in range(values.shape[1]))
    return pandas.DataFrame(columns, copy=False)


def write_hdf5(run: RunPath, path: RunPath, blocks: BlockSelection = None, threads: Optional[int] = None,
               compression: int = 1) -> None:
    """Writes the run's HDF5 file, the file of oxelcheck --hdf5=PATH -f RUN.

    Parameters: `run`, the run file (str, bytes or os.PathLike); `path`, the
    HDF5 file to write; `blocks`, as --blocks takes them (None: all);
    `threads`, as --threads (None: as many as help); `compression`, as
    --hdf5-compression, the deflate level 0 (none) to 9. The file is the
    same bytes whatever the number of threads, and several can be written
    at once from several threads.

    The file is written beside `path` and takes its name only once whole:
    on any failure an older file there is left as it was. The run itself
    is never written over, whatever name `path` gives it.

    Raises FileNotFoundError, IsADirectoryError, PermissionError or OSError
    when the run cannot be read or the file cannot be written (OSError too
    when the run shrinks while it is read, or this build has no HDF5
    writer); ValueError where `path` is the run, or for a malformed
    `blocks`, `threads` or `compression`; TypeError for what is no path or
    no number.
    """
    _write_hdf5(run, path, blocks, threads, compression)


# After the functions above, which it uses; from its own file, not the
# campaign's command line, so that python3 -m oxelcheck.campaign does not
# find its module already imported.
from ._campaign_frame import adc_frame as adc_frame  # noqa: E402
