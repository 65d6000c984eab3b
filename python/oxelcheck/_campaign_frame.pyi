# The types of _campaign_frame.py; oxelcheck.adc_frame and
# oxelcheck.campaign.adc_frame are this function (campaign.pyi says what it does).
import os
from typing import Iterable, Optional, Union

from dask.dataframe.core import DataFrame

def adc_frame(paths: Iterable[Union[str, "os.PathLike[str]"]], blocks_per_partition: Optional[int] = None) -> DataFrame: ...
