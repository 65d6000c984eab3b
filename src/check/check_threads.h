// The check by threads that take chunks of blocks in turn, each counting
// into its own part, while the chunks are merged in block order as they are
// done: of a regular file, each thread reading its blocks with pread; or of
// a stream, which the calling thread reads while the others walk it.
#pragma once

#include <cstdint>

#include "check/check_collect.h"
#include "format/block_format.h"
#include "io/block_source.h"

/// Checks blocks first to first + blocks - 1 of the regular file `source`
/// with up to `threads` threads, the calling one among them, into the check
/// `state`, and adds their parts. `progress`, if given, is told of the
/// blocks done. Returns 0, the errno of a failed read, or ShrankWhileRead.
int checkInParallel(CheckState &state, const BlockSource &source, std::int64_t first, std::int64_t blocks,
                    unsigned threads, void (*progress)(std::uint64_t blocksDone));

/// Reads the blocks of `range` from `source` in order on the calling thread
/// while up to `threads` threads walk them, into the check `state`, and adds
/// their parts; `end` says how the reading ended. False, with nothing read,
/// if not one thread could be had.
bool readWhileWalking(CheckState &state, BlockSource &source, BlockRange range, unsigned threads, BlockLoopEnd &end);
