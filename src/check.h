// The check: one pass over every whole block that counts what the walk
// finds and notes where the file is damaged, into one CheckFacts. A
// regular file can be checked by several threads, each over its own range
// of blocks; what they find is merged in block order, so the facts are the
// same however many threads ran.
#pragma once

#include <cstdint>

#include "check_facts.h"

/// Starts a check of the file `path` into `facts`, which is cleared.
/// `firstBlock` is the number of the first block that will be checked;
/// `expectedBlocks` how many are expected (0 if unknown), so that the rate
/// slices can be as wide as the run needs from the start.
void startCheck(CheckFacts &facts, const char *path, std::int64_t firstBlock, std::int64_t expectedBlocks);

/// Counts one whole block, in order, into the check started last; a
/// BlockHandler, so it always returns true.
bool checkBlock(const std::uint32_t *block, std::int64_t number);

/// How many threads are worth it for `blocks` blocks on this machine.
unsigned checkThreadsFor(std::int64_t blocks);

/// Checks blocks first to first + count - 1 of the regular file `fd` with
/// `threads` threads, reading them with pread; instead of checkBlock.
/// `progress`, if given, is called now and then with the blocks checked so
/// far. Returns 0, the errno of a failed read, or ShrankWhileRead (from
/// the block reader).
int checkInParallel(int fd, std::int64_t first, std::int64_t count, unsigned threads,
                    void (*progress)(std::uint64_t blocksDone));

/// Completes the facts once every block is checked: `blocks` whole blocks
/// were checked, then `partialBytes` of a partial final block were left;
/// `size` is the file's size, or the bytes read where it is not known.
void finishCheck(CheckFacts &facts, std::int64_t blocks, std::uint64_t partialBytes, std::uint64_t size,
                 bool sizeKnown);
