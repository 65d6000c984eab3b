// The check: one pass over every whole block of a range that counts what the
// walk finds and notes where the file is damaged, into one CheckFacts that
// the report writers only read. The facts a check is given are made by
// default or left by an earlier check, and are cleared. A regular file can be checked by several
// threads, each over its own range of blocks; what they find is merged in
// block order, so the facts are the same however many threads ran.
#pragma once

#include <cstdint>

#include "format/block_format.h"
#include "io/block_reader.h"
#include "check/check_facts.h"
#include "io/follow.h"

/// The cores this process may run on, which taskset and containers limit.
unsigned usableCores();

/// How many threads are worth it for `blocks` blocks on this machine.
unsigned checkThreadsFor(std::int64_t blocks);

/// Checks the blocks of `range` of the regular file `fd`, of `size` bytes
/// when it was opened, as `path`, with `threads` threads (0: as many as
/// help), reading them with pread. `progress`, if given, is called now and
/// then with the blocks checked so far. Returns 0, with `facts` complete, or
/// the errno of a failed read, or ShrankWhileRead (from the block reader).
int checkFile(CheckFacts &facts, const char *path, int fd, std::uint64_t size, BlockRange range, bool blocksGiven,
              unsigned threads, void (*progress)(std::uint64_t blocksDone) = nullptr);

struct CheckEnd {
  int readError = 0;                        // the errno of a failed read: the facts are not complete
  bool stopped = false;                     // the other use of the blocks ended the pass: nor are they
  FollowWait followEnd = FollowWait::Grew;  // following: what ended it
};

/// Checks the blocks of `range` read in order from InStream, as `path`,
/// following it if `follow` (a regular file that followStart watches). With
/// `sizeKnown` (a regular file) the facts give the file's size, else the
/// bytes read. `also`, if given, is handed each block after the check: the
/// same single pass serves another use (the HDF5 export). Without it, the
/// calling thread reads while up to `threads` threads (0: as many as help)
/// check what it has read.
CheckEnd checkStream(CheckFacts &facts, const char *path, BlockRange range, bool blocksGiven, bool sizeKnown,
                     bool follow, BlockHandler also = nullptr, unsigned threads = 0);
