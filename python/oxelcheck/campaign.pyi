# The types of oxelcheck.campaign (campaign.py).
from typing import Any, Dict, Iterable, List, Optional, Sequence, Union
import os

from dask.dataframe.core import DataFrame
import distributed

ExitOk: int
ExitUsage: int
ExitProblems: int
ExitReadFailed: int
ExitWriteFailed: int

def check_one(path: Union[str, "os.PathLike[str]"]) -> Dict[str, Any]: ...
def check_runs(paths: Iterable[Union[str, "os.PathLike[str]"]], client: Optional[distributed.Client] = None) -> List[Dict[str, Any]]: ...
def adc_frame(paths: Iterable[Union[str, "os.PathLike[str]"]]) -> DataFrame: ...
def main(argv: Optional[Sequence[str]] = None) -> int: ...
