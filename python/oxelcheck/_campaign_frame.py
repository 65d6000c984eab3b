"""The /adc columns of many runs as one dask.dataframe."""
import math
import os

# The file's blocks are all of this size (src/format/block_format.h), so a
# run's count of blocks is known from its size without reading it.
BlockSize = 65536


def adc_frame(paths, blocks_per_partition=None):
    """A dask.dataframe of the /adc columns of all runs, with a `run` column,
    the run's path: one partition per run, or with `blocks_per_partition` N
    one per N blocks of each run, so that one large run spreads over the
    workers. Raises ValueError for N < 1, OSError for a run not there."""
    import dask
    import dask.dataframe as dd
    import numpy as np
    import pandas as pd

    if blocks_per_partition is not None and blocks_per_partition < 1:
        raise ValueError("blocks_per_partition: at least 1")

    def part(path, blocks):
        # The native reader itself, not the package, which imports this file;
        # imported where the part is made (a worker), by its full name.
        from oxelcheck._native import read

        columns = read(path, blocks)["adc"]
        frame = pd.DataFrame(columns)
        frame["run"] = pd.Series([os.fspath(path)] * len(frame), dtype="object")
        return frame

    pieces = []
    for path in paths:
        if blocks_per_partition is None:
            pieces.append((path, None))
            continue
        blocks = max(1, math.ceil(os.stat(path).st_size / BlockSize))
        for first in range(1, blocks + 1, blocks_per_partition):
            last = first + blocks_per_partition - 1
            pieces.append((path, (first, None if last >= blocks else last)))
    meta = pd.DataFrame({name: pd.Series(dtype=dtype) for name, dtype in
                         [("block", np.uint32), ("item", np.uint16), ("module", np.uint8), ("asic", np.uint8),
                          ("channel", np.uint8), ("adc", np.uint16), ("hit", np.uint8), ("ts", np.uint64),
                          ("synced", np.uint8), ("run", object)]})
    return dd.from_delayed([dask.delayed(part)(p, b) for p, b in pieces], meta=meta)
