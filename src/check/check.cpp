// The check of a run: a regular file by threads over chunks of its blocks,
// a stream read in order, by one thread or with walkers beside the reader;
// then the facts finished. The facts are the same however many threads ran.
#include "check/check.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

#include "format/block_format.h"
#include "io/block_reader.h"
#include "check/check_collect.h"
#include "check/check_threads.h"

namespace {

// A thread is worth starting for this many blocks (4 MiB): its part costs
// about a millisecond to clear and to add up, as long as it takes to check
// some 16 blocks, and fewer blocks a thread were measured slower.
constexpr std::int64_t BlocksPerThread = 64;
// Threads that walk a stream beside the one that reads it: enough to keep
// up with a pipe.
constexpr unsigned StreamWalkers = 4;

/// True if `range` goes on to the end of the file, whatever its size.
bool toTheEnd(BlockRange range) { return range.last == BlockRange{}.last; }

/// Reads the `n` bytes at `offset` of `fd` into `into`: 0, the errno of a
/// failed read, or ShrankWhileRead.
int readBytesAt(int fd, std::uint64_t offset, void *into, std::size_t n) {
  for (std::size_t got = 0; got < n;) {
    const ssize_t r = pread(fd, static_cast<char *>(into) + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r < 0 ? errno : ShrankWhileRead;
    got += static_cast<std::size_t>(r);
  }
  return 0;
}

}  // namespace

unsigned usableCores() {
  cpu_set_t allowed;
  return sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed))) : 1;
}

unsigned checkThreadsFor(std::int64_t blocks) {
  const std::int64_t worthIt = std::max<std::int64_t>(1, (blocks + BlocksPerThread - 1) / BlocksPerThread);
  return static_cast<unsigned>(std::min<std::int64_t>({usableCores(), MaxParts, worthIt}));
}

int checkFile(CheckFacts &facts, const char *path, int fd, std::uint64_t size, BlockRange range, bool blocksGiven,
              unsigned threads, void (*progress)(std::uint64_t blocksDone)) {
  const RangeExtent extent = extentOf(size, range);
  startCheck(facts, path, range.first, extent.blocks);
  if (threads == 0) threads = checkThreadsFor(extent.blocks);
  if (extent.blocks != 0)
    if (const int error = checkInParallel(fd, range.first, extent.blocks, threads, progress)) return error;
  facts.blocksGiven = blocksGiven;
  // The partial block's bytes too are the file's, for its checksums.
  std::uint32_t partial[BlockWords];
  const bool whole = toTheEnd(range);
  if (whole && !facts.noChecksums)
    if (const int error = readBytesAt(fd, extent.end - extent.partialBytes, partial, extent.partialBytes)) return error;
  finishCheck(facts, extent.blocks, extent.partialBytes, whole ? partial : nullptr, size, true);
  return 0;
}

namespace {

// A check of blocks read in order, one after another: one part, one chunk
// at a time, merged as soon as it is full.
CheckChunk &StreamChunk = Chunks[0];
BlockHandler Also = nullptr;

/// Counts one whole block, in order, into the check started last; a
/// BlockHandler, so it always returns true.
bool checkBlock(const std::uint32_t *block, std::int64_t number) {
  if (number == StreamChunk.first + StreamChunk.blocks) {
    if (StreamChunk.blocks != 0) mergeChunk(*Collecting, StreamChunk);
    startChunk(StreamChunk, number, streamChunkBlocks(number - Collecting->firstBlock));
  }
  checkBlockInto(Parts[0], StreamChunk, *Collecting, block, number);
  return true;
}

/// checkBlock, and Also's use of the same block.
bool checkBlockAndAlso(const std::uint32_t *block, std::int64_t number) {
  checkBlock(block, number);
  return Also(block, number);
}

}  // namespace

CheckEnd checkStream(CheckFacts &facts, const char *path, BlockRange range, bool blocksGiven, bool sizeKnown,
                     bool follow, BlockHandler also, unsigned threads) {
  startCheck(facts, path, range.first, 0);
  threads = std::min(threads == 0 ? usableCores() : threads, StreamWalkers);
  BlockLoopEnd end;
  // Walkers beside the reader, unless one thread is asked for or the
  // blocks have another use, which takes them in order.
  const bool walked = also == nullptr && threads > 1 && readWhileWalking(range, follow, threads, end);
  if (!walked) {
    startPart(Parts[0], facts.sliceWidth);
    startChunk(StreamChunk, range.first, 0);
    Also = also;
    end = readBlocks(also != nullptr ? checkBlockAndAlso : checkBlock, range, follow);
  }
  CheckEnd checked;
  checked.readError = end.readError;
  checked.followEnd = end.followEnd;
  checked.stopped = end.stopped;
  if (checked.readError != 0 || checked.stopped) return checked;
  if (!walked) {
    // The last chunk, which the run may have left short.
    if (StreamChunk.blocks != 0) {
      StreamChunk.blocks = end.blocks - (StreamChunk.first - range.first);
      mergeChunk(facts, StreamChunk);
    }
    facts.sliceWidth = Parts[0].totals.sliceWidth;
    addPart(facts, Parts[0]);
  }
  facts.blocksGiven = blocksGiven;
  // The block reader leaves a partial block's bytes where it read them.
  finishCheck(facts, end.blocks, end.lastRead, toTheEnd(range) ? DataBuffer : nullptr, sizeRead(end, range, sizeKnown),
              sizeKnown);
  return checked;
}
