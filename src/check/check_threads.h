// The check by threads that take chunks of blocks in turn, each counting
// into its own part, while the chunks are merged in block order as they are
// done: of a regular file, each thread reading its blocks with pread; or of
// a stream, which the calling thread reads while the others walk it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "check/check_collect.h"
#include "format/block_format.h"
#include "io/block_source.h"
#include "io/parallel.h"

/// The pool a caller holds and lends to its checks (io/parallel.h), with
/// the order a test or a fuzzer gives the chunks of a check by threads.
class CheckThreads : public ThreadPool {
 public:
  /// From now on the checks of a regular file lent this pool by more than
  /// one thread run the shares of their threads on the calling thread, a chunk at a time, in
  /// the order that the bytes of `order` (kept, not copied) name in turn
  /// (see interleaveChunks): the facts are the same, and a test or a fuzzer
  /// chooses how the chunks fall to the parts and when each is merged.
  /// `size` 0: on threads again, as at first. A stream's walkers are still
  /// threads.
  void interleaveFileChecks(const std::uint8_t *order, std::size_t size);

 private:
  friend int checkInParallel(CheckState &, const BlockSource &, std::int64_t, std::int64_t, unsigned, CheckThreads &,
                             void (*)(std::uint64_t));
  const std::uint8_t *order_ = nullptr;
  std::size_t orderSize_ = 0;
};

/// Checks blocks first to first + blocks - 1 of the regular file `source`
/// with up to `threads` threads, the calling one among them and the others
/// lent by `pool`, into the check `state`, and adds their parts.
/// `progress`, if given, is told of the blocks done. Returns 0, the errno of a failed read, or ShrankWhileRead.
int checkInParallel(CheckState &state, const BlockSource &source, std::int64_t first, std::int64_t blocks,
                    unsigned threads, CheckThreads &pool, void (*progress)(std::uint64_t blocksDone));

/// Reads the blocks of `range` from `source` in order on the calling thread
/// while up to `threads` threads lent by `pool` walk them, into the check
/// `state`, and adds their parts; `end` says how the reading ended. False,
/// with nothing read, if not one thread could be had.
bool readWhileWalking(CheckState &state, BlockSource &source, BlockRange range, unsigned threads, CheckThreads &pool,
                      BlockLoopEnd &end);
