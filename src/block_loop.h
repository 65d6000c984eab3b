// The one block loop: reads the data file InStream in whole blocks into
// DataBuffer and hands each to a handler, the listing's or the check's.
#pragma once

#include <cstddef>
#include <cstdint>

/// Called with each whole block, numbered from 1; returns false to end the
/// loop (the output is lost).
using BlockHandler = bool (*)(const std::uint32_t *block, std::int64_t number);

struct BlockLoopEnd {
  std::int64_t blocks = 0;    // whole blocks handed over
  std::size_t lastRead = 0;   // bytes of the last read: a partial block at the end, or 0
  int readError = 0;          // errno of a failed read, 0 at the end of the input
  bool stopped = false;       // the handler ended the loop
};

/// Reads InStream to its end, one block at a time.
BlockLoopEnd readBlocks(BlockHandler handle);
