// The one block loop: reads the data file InStream in whole blocks into
// DataBuffer and hands each to a handler, the listing's or the check's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "follow.h"

// Blocks first to last, numbered from 1 as the listing's summary counts them.
struct BlockRange {
  std::int64_t first = 1;
  std::int64_t last = INT64_MAX;
};

/// Called with each whole block, numbered from 1; returns false to end the
/// loop (the output is lost).
using BlockHandler = bool (*)(const std::uint32_t *block, std::int64_t number);

struct BlockLoopEnd {
  std::uint64_t skipped = 0;  // bytes read and dropped before the range, where it could not seek
  std::int64_t blocks = 0;    // whole blocks handed over
  std::size_t lastRead = 0;   // bytes of the last read: a partial block at the end, or 0
  int readError = 0;          // errno of a failed read, 0 at the end of the input
  bool stopped = false;       // the handler ended the loop
  bool shortRead = false;     // the last read came short: the input ended there (or failed)
  FollowWait followEnd = FollowWait::Grew;  // following: Interrupted, Truncated or Replaced ended it
};

/// Reads the blocks of `range` from InStream, one at a time, to the end of
/// the input or of the range. Following (`follow`, on a file that
/// followStart watches), the end of the input is only where the writer has
/// got to: the loop waits for more until followWait says otherwise.
BlockLoopEnd readBlocks(BlockHandler handle, BlockRange range = {}, bool follow = false);
