#!/usr/bin/env python3
"""The peer of oxelcheck --hdf5 that a physicist would write: the run decoded
with vectorised numpy (the bit fields, the timestamp rule, the stops after a
bad or wave-form item, the clamp), then the same columns written by h5py with
the same filters (gzip level 1 after shuffle).

Usage: numpy_hdf5_peer.py RUN OUT.h5
"""
import sys

import h5py
import numpy as np

BLOCK_WORDS = 16384
CAPACITY = 16378  # payload words a block holds
ITEMS = CAPACITY // 2


def decode(path):
    words = np.fromfile(path, dtype="<u4")
    blocks = len(words) // BLOCK_WORDS
    words = words[: blocks * BLOCK_WORDS].reshape(blocks, BLOCK_WORDS)
    length = words[:, 5].view("<i4")
    walked = np.clip(length // 4, 0, CAPACITY) // 2
    h = words[:, 6 : 6 + 2 * ITEMS : 2]
    l = words[:, 7 : 7 + 2 * ITEMS : 2]
    kind = h >> 30
    index = np.arange(ITEMS)
    inside = index[None, :] < walked[:, None]
    # A bad or wave-form item is walked and ends its block's walk.
    stop = inside & (kind < 2)
    before_stop = np.cumsum(stop, axis=1) - stop == 0
    valid = inside & before_stop
    code = (h >> 20) & 0xF
    ifield = (h & 0xFFFFF).astype(np.uint64)
    info_time = (ifield << np.uint64(28)) | l.astype(np.uint64)
    sync = valid & (kind == 2) & (code == 4)
    # The last SYNC100 time before each item in its block, 0 before the first.
    last = np.where(sync, index[None, :], -1)
    last = np.maximum.accumulate(last, axis=1)
    previous = np.concatenate([np.full((blocks, 1), -1), last[:, :-1]], axis=1)
    synced = previous >= 0
    sync_time = np.where(synced, np.take_along_axis(info_time, np.maximum(previous, 0), axis=1), 0).astype(np.uint64)
    low = (l & 0x0FFFFFFF).astype(np.uint64)
    adc_ts = (sync_time & np.uint64(0xFFFFFFFFF0000000)) | low
    block = np.broadcast_to(np.arange(1, blocks + 1, dtype=np.uint32)[:, None], h.shape)
    item = np.broadcast_to((index + 1).astype(np.uint16)[None, :], h.shape)
    is_adc = valid & (kind == 3)
    is_info = valid & (kind == 2)
    sync_ifield = np.where(synced, np.take_along_axis(ifield, np.maximum(previous, 0), axis=1), 0)
    wr = ((ifield & np.uint64(0xFFFF)) << np.uint64(48)) | (sync_ifield << np.uint64(28)) | l.astype(np.uint64)
    info_ts = np.select([np.isin(code, (2, 3, 4)), code == 5, code == 6], [info_time, wr, adc_ts], 0).astype(np.uint64)
    adc = {
        "block": block[is_adc], "item": item[is_adc], "module": ((h >> 23) & 0x3F).astype(np.uint8)[is_adc],
        "asic": ((h >> 19) & 0xF).astype(np.uint8)[is_adc], "channel": ((h >> 12) & 0x7F).astype(np.uint8)[is_adc],
        "adc": (h & 0xFFF).astype(np.uint16)[is_adc], "hit": ((h >> 29) & 1).astype(np.uint8)[is_adc],
        "ts": adc_ts[is_adc], "synced": synced.astype(np.uint8)[is_adc],
    }
    info = {
        "block": block[is_info], "item": item[is_info], "module": ((h >> 24) & 0x3F).astype(np.uint8)[is_info],
        "code": code.astype(np.uint8)[is_info], "ifield": (h & 0xFFFFF)[is_info], "l": l[is_info],
        "ts": info_ts[is_info], "synced": synced.astype(np.uint8)[is_info],
    }
    ends = np.where(stop.any(axis=1), np.where(kind[np.arange(blocks), np.argmax(stop, axis=1)] == 0, 1, 2), 0)
    blocks_table = {
        "offset": np.arange(blocks, dtype=np.uint64) * 65536, "length": length, "words": np.clip(length // 4, 0, CAPACITY).astype(np.uint32),
        "header": words[:, :5], "adc": is_adc.sum(axis=1).astype(np.uint32), "info": is_info.sum(axis=1).astype(np.uint32),
        "end": ends.astype(np.uint8),
    }
    return {"adc": adc, "info": info, "blocks": blocks_table}


def write(tables, out):
    with h5py.File(out, "w") as f:
        for group, columns in tables.items():
            g = f.create_group(group)
            for name, values in columns.items():
                g.create_dataset(name, data=values, compression="gzip", compression_opts=1, shuffle=True)


write(decode(sys.argv[1]), sys.argv[2])
