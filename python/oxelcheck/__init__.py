"""oxelcheck: OXEL run files in numpy, and their check as a dict.

    import oxelcheck
    tables = oxelcheck.read("run0042.dat")           # {"adc": {...}, "info": {...}, "blocks": {...}}
    values = tables["adc"]["adc"][tables["adc"]["module"] == 5]
    for part in oxelcheck.iterate("run0042.dat", step=1024):   # 1024 blocks at a time
        ...
    report = oxelcheck.check("run0042.dat")          # the document of oxelcheck --check --json

The columns, their names, dtypes and values are those of the HDF5 file of
oxelcheck --hdf5 (doc/hdf5-format.md); `blocks` takes what --blocks takes:
"3-5", "11-", "7", an int, or a tuple (first, last) with last None for the end.
A path is what os.open takes: str (as os.listdir gives it), bytes or os.PathLike.
Ctrl-C ends a long read or check with KeyboardInterrupt.
"""
import json as _json

from ._native import Blocks as _Blocks
from ._native import __version__
from ._native import read as _read
from ._native import reports as _reports

__all__ = ["__version__", "read", "iterate", "check"]


def read(path, blocks=None):
    """The run's tables, each a dict of column name to numpy array."""
    return _read(path, blocks)


def iterate(path, step=1024, blocks=None):
    """The same tables, `step` blocks at a time, in order; memory bounded by the step."""
    chunks = _Blocks(path, blocks, step)
    while True:
        tables = chunks.next()
        if tables is None:
            return
        yield tables


def check(path, blocks=None, threads=None):
    """The check's report, as json.loads gives it for oxelcheck --check --json."""
    return _json.loads(_reports(path, blocks, threads)[1])
