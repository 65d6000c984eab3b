# The types of the native part, oxelcheck._native (python/oxelcheck_module.cpp).
# Its functions take a path as os.open does; the package's own functions
# document the tables.
import os
from typing import Any, Dict, Iterable, Optional, Protocol, Tuple, Union

from numpy.typing import NDArray

_Selection = Union[None, str, int, Tuple[int, Optional[int]]]
_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# None (all), or "table/column", "/table/column", "table", or an iterable of them.
_Columns = Union[None, str, Iterable[str]]

class _Stream(Protocol):
    def read(self, size: int, /) -> bytes: ...

_Source = Union[_Path, _Stream]

__version__: str

def read(path: _Source, blocks: _Selection = None, columns: _Columns = None) -> Dict[str, Dict[str, NDArray[Any]]]:
    """The run's tables: {'adc': {...}, 'info': {...}, 'blocks': {...}}, each a dict of numpy arrays;
    with columns, only the tables and columns named."""

class Blocks:
    """A run read `step` blocks at a time."""

    def __init__(self, path: _Source, blocks: _Selection, step: int, follow: bool = False,
                 columns: _Columns = None) -> None: ...
    def next(self) -> Optional[Dict[str, Dict[str, NDArray[Any]]]]:
        """The tables of the next blocks, or None at the end."""

class Reference:
    """A reference run: the --check --json report of an earlier, good run,
    read once. OSError where it cannot be read, ValueError where it is no
    such report."""

    def __init__(self, path: _Path) -> None: ...
    @property
    def path(self) -> Any:
        """The report's path, as given."""

def reports(path: _Path, blocks: _Selection = None, threads: Optional[int] = None,
            reference: Optional[Reference] = None, tick: Optional[int] = None, line: bool = False,
            html: bool = False) -> Tuple[str, ...]:
    """The check's text report and JSON report, as strings; with `reference`,
    each module flagged against it, at `tick` ns a SYNC100 step (None: 10);
    with `line`, the JSON on one line; with `html`, the page of --check
    --html third."""

def verdict(path: _Path, blocks: _Selection = None, threads: Optional[int] = None,
            reference: Optional[Reference] = None, tick: Optional[int] = None) -> Tuple[str, int, int]:
    """The check's text report, its count of problems and the file's size (or the bytes read)."""

def write_hdf5(run: _Path, path: _Path, blocks: _Selection = None, threads: Optional[int] = None,
               compression: int = 1) -> None:
    """Writes the HDF5 file of `run` at `path`, as oxelcheck --hdf5 does."""

def stored_size(path: _Path) -> int: ...
