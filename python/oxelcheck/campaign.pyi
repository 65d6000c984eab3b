# The types of oxelcheck.campaign (campaign.py), with what each function
# takes, gives and raises for an editor to show.
import os
from typing import Any, Dict, Iterable, List, Optional, Sequence, Union

import distributed
from dask.dataframe.core import DataFrame

_RunPath = Union[str, "os.PathLike[str]"]

ExitOk: int
ExitUsage: int
ExitProblems: int
ExitReadFailed: int
ExitWriteFailed: int
ExitInterrupted: int

def check_one(path: _RunPath) -> Dict[str, Any]:
    """One run's check, as a task runs it: {"verdict": the text report's
    first line, "report": the --check --json document}, or {"path": path,
    "error": reason} when the run cannot be read (no OSError is raised)."""

def check_runs(paths: Iterable[_RunPath], client: Optional[distributed.Client] = None) -> List[Dict[str, Any]]:
    """The --check --json document of each run of `paths`, in the order
    given, each run a task on the cluster of `client` (None: a local cluster
    of a worker process per core, closed at the end); {"path": ...,
    "error": reason} for a run that cannot be read. Every worker needs the
    package and sees the runs at the same paths. Raises what the cluster
    raises (a worker lost too often: distributed's KilledWorker)."""

def adc_frame(paths: Iterable[_RunPath], blocks_per_partition: Optional[int] = None) -> DataFrame:
    """A dask.dataframe of the "adc" table of every run of `paths`, one
    partition per run, or with `blocks_per_partition` N one per N blocks of
    each run, in the order given: the columns of oxelcheck.read's
    "adc" (block uint32, item uint16, module uint8, asic uint8, channel
    uint8, adc uint16, hit uint8, ts uint64, synced uint8) and run (object,
    the run's path). Nothing is read until it is computed, on the workers;
    then a run that cannot be read raises oxelcheck.read's OSError. With N,
    a run not there raises OSError at once, and N < 1 ValueError."""

def command() -> int:
    """The command line of python3 -m oxelcheck.campaign and
    oxelcheck-campaign: main(), Ctrl-C ignored as the process ends, and the
    process ended with its status once the outputs are flushed and the exit
    handlers have run (returns the status only where standard output
    cannot be flushed)."""

def main(argv: Optional[Sequence[str]] = None) -> int:
    """python3 -m oxelcheck.campaign and oxelcheck-campaign: the command
    line `argv` (None: sys.argv[1:]); returns the exit status: 0 every run
    sound, 2 a run has a problem, 16 a run could not be read or checked (or
    the cluster reached), 17 an output refused or not written, 130
    interrupted. A malformed command line exits with status 1."""
