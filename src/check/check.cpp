// The check of a run: a regular file by threads over chunks of its blocks,
// a stream read in order, by one thread or with walkers beside the reader;
// then the facts finished. The facts are the same however many threads ran.
#include "check/check.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <new>

#include "check/check_collect.h"
#include "check/check_threads.h"
#include "format/block_format.h"
#include "io/parallel.h"

// Given by the leak checker's runtime where it is linked in; else null.
extern "C" {
__attribute__((weak)) void __lsan_register_root_region(const void *begin, std::size_t size);
__attribute__((weak)) void __lsan_unregister_root_region(const void *begin, std::size_t size);
}

namespace {

// A thread is worth starting for this many blocks (4 MiB): its part costs
// about a millisecond to clear and to add up, as long as it takes to check
// some 16 blocks, and fewer blocks a thread were measured slower.
constexpr std::int64_t BlocksPerThread = 64;
// Threads that walk a stream beside the one that reads it: enough to keep
// up with a pipe.
constexpr unsigned StreamWalkers = 4;

/// The check's blocks are now in order on the calling thread: one part, one chunk at a time.
void beginInOrder(CheckState &s) {
  startPart(s.part(0), s.facts().sliceWidth);
  partStarted(s.gate, 0);
  startChunk(s.chunk(0), s.facts().firstBlock, 0, s.placesFull);
  std::lock_guard<std::mutex> hold(s.gate.lock);
  s.inOrder = true;
}

/// No snapshot from here until the check is finished, once any being taken is done.
void beginEnding(CheckState &s) {
  std::unique_lock<std::mutex> hold(s.gate.lock);
  s.gate.changed.wait(hold, [&] { return !s.gate.paused; });
  s.ending = true;
}

void endInOrder(CheckState &s) {
  beginEnding(s);
  CheckFacts &facts = s.facts();
  CheckChunk &last = s.chunk(0);
  // The last chunk, which the run may have left short.
  if (last.blocks != 0) {
    last.blocks = facts.firstBlock + s.inOrderBlocks - last.first;
    closeChunkWindow(s.part(0), last, s.part(0).windowMark);
    closeTimelineSegment(s.part(0), last, s.part(0).timelineMark, s.part(0).timelineValueMark);
    mergeChunk(facts, s.merge, last, s.placesFull);
  }
  facts.sliceWidth = s.part(0).totals.sliceWidth;
  addPart(facts, s.merge, s.part(0));
}

/// True if `range` goes on to the end of the file, whatever its size.
bool toTheEnd(BlockRange range) { return range.last == BlockRange{}.last; }

/// The check is over, whole or not: snapshots see its facts.
void markFinished(CheckState &s) {
  std::lock_guard<std::mutex> hold(s.gate.lock);
  s.ending = false;
  s.finished = true;
  s.gate.changed.notify_all();
}

}  // namespace

unsigned checkThreadsFor(std::int64_t blocks) {
  const std::int64_t worthIt = std::max<std::int64_t>(1, (blocks + BlocksPerThread - 1) / BlocksPerThread);
  return static_cast<unsigned>(std::min<std::int64_t>({usableCores(), MaxParts, worthIt}));
}

RunCheck::RunCheck() {
  void *pages = mmap(nullptr, sizeof(CheckState), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  // The leak checker looks for pointers only in the heap, the stacks and the
  // globals: the chunks' places, held here, would read as leaked.
  if (&__lsan_register_root_region != nullptr) __lsan_register_root_region(pages, sizeof(CheckState));
  state_ = new (pages) CheckState;
}

RunCheck::~RunCheck() {
  state_->~CheckState();
  if (&__lsan_unregister_root_region != nullptr) __lsan_unregister_root_region(state_, sizeof(CheckState));
  munmap(state_, sizeof(CheckState));
}

void RunCheck::keepWindows(bool keep, std::uint64_t tick) {
  state_->windowed = keep;
  state_->windowBinSteps = windowBinSteps(tick);
  state_->tick = tick;
}

void RunCheck::lendThreads(CheckThreads *threads) { threads_ = threads; }

const CheckFacts &RunCheck::facts() const { return state_->facts(); }

void RunCheck::noteStorage(const StorageChecksums &storage) { state_->facts().storage = storage; }

void RunCheck::computeChecksums(bool on) { state_->noChecksums = !on; }

int RunCheck::checkFile(const BlockSource &source, BlockRange range, bool blocksGiven, unsigned threads,
                        void (*progress)(std::uint64_t blocksDone)) {
  CheckState &s = *state_;
  const RangeExtent extent = extentOf(source.input().size, range);
  startCheck(s, source.path(), range.first, extent.blocks, blocksGiven, true);
  if (threads == 0) threads = checkThreadsFor(extent.blocks);
  if (extent.blocks != 0) {
    CheckThreads own;
    CheckThreads &pool = threads_ != nullptr ? *threads_ : own;
    if (const int error = checkInParallel(s, source, range.first, extent.blocks, threads, pool, progress)) {
      markFinished(s);
      return error;
    }
  } else {
    beginEnding(s);
  }
  // The partial block's bytes too are the file's, for its checksums, where
  // the range runs past the end of the file (--blocks=1-1000 of a shorter
  // one): the same rule as a stream's, which cannot tell a range that ends
  // with the input from one that ends before it.
  const bool whole = extent.end == source.input().size &&
                     (toTheEnd(range) || extent.blocks < range.last - range.first + 1);
  if (whole && !s.noChecksums)
    if (const int error = source.readBytesAt(extent.end - extent.partialBytes, s.block, extent.partialBytes)) {
      markFinished(s);
      return error;
    }
  finishCheck(s.facts(), s.merge, extent.blocks, extent.partialBytes, whole ? s.block : nullptr, source.input().size,
              true);
  markFinished(s);
  return 0;
}

void RunCheck::start(const char *path, std::int64_t firstBlock, std::int64_t expectedBlocks, bool blocksGiven,
                     bool sizeKnown) {
  startCheck(*state_, path, firstBlock, expectedBlocks, blocksGiven, sizeKnown);
  beginInOrder(*state_);
}

bool RunCheck::takeBlock(const std::uint32_t *block, std::int64_t number) {
  CheckState &s = *state_;
  // Each block a chunk of the gate's: a snapshot sees every block counted.
  enterChunk(s.gate, s.inOrderBlocks);
  CheckChunk &chunk = s.chunk(0);
  if (number == chunk.first + chunk.blocks) {
    if (chunk.blocks != 0) mergeChunk(s.facts(), s.merge, chunk, s.placesFull);
    startChunk(chunk, number, streamChunkBlocks(number - s.facts().firstBlock), s.placesFull);
  }
  checkBlockInto(s.part(0), chunk, s.facts(), block, number);
  ++s.inOrderBlocks;
  leaveChunk(s.gate);
  return true;
}

void RunCheck::finish(std::uint64_t partialBytes, std::uint64_t size, const void *partial) {
  CheckState &s = *state_;
  endInOrder(s);
  // With no partial block, every byte given was handed over.
  finishCheck(s.facts(), s.merge, s.inOrderBlocks, partialBytes, partialBytes == 0 ? s.block : partial, size,
              s.sizeKnown);
  markFinished(s);
}

namespace {

// The blocks read in order counted by the check, then handed to another use.
struct CheckThenPassOn {
  RunCheck &check;
  const BlockTaker *passOn;
  bool takeBlock(const std::uint32_t *block, std::int64_t number) {
    check.takeBlock(block, number);
    return passOn == nullptr || (*passOn)(block, number);
  }
};

}  // namespace

CheckEnd RunCheck::checkStream(BlockSource &source, BlockRange range, bool blocksGiven, const BlockTaker *passOn,
                               unsigned threads) {
  CheckState &s = *state_;
  startCheck(s, source.path(), range.first, 0, blocksGiven, source.regular());
  threads = std::min(threads == 0 ? usableCores() : threads, StreamWalkers);
  BlockLoopEnd end;
  // Walkers beside the reader, unless one thread is asked for or the
  // blocks have another use, which takes them in order.
  CheckThreads own;
  const bool walked = passOn == nullptr && threads > 1 &&
                      readWhileWalking(s, source, range, threads, threads_ != nullptr ? *threads_ : own, end);
  if (!walked) {
    beginInOrder(s);
    CheckThenPassOn both{*this, passOn};
    end = source.readInOrder(BlockTaker::of(both), range, s.block);
  }
  CheckEnd checked;
  checked.readError = end.readError;
  checked.followEnd = end.followEnd;
  checked.stopped = end.stopped;
  if (checked.readError != 0 || checked.stopped) {
    markFinished(s);
    return checked;
  }
  if (!walked) endInOrder(s);
  // The source leaves a partial block's bytes where it read them. Every
  // byte was read where the input ended before the range did.
  const bool whole = toTheEnd(range) || end.blocks < range.last - range.first + 1;
  finishCheck(s.facts(), s.merge, end.blocks, end.lastRead, whole ? s.block : nullptr,
              source.sizeRead(end, range), s.sizeKnown);
  markFinished(s);
  return checked;
}

void RunCheck::snapshot(CheckFacts &into) {
  CheckState &s = *state_;
  SnapshotGate &g = s.gate;
  std::unique_lock<std::mutex> hold(g.lock);
  g.changed.wait(hold, [&] { return !s.ending && !g.paused; });
  if (!s.started) {
    new (&into) CheckFacts();
    return;
  }
  if (s.finished) {
    into = s.facts();
    return;
  }
  // The hand-out pauses; every chunk started is finished and merged.
  g.paused = true;
  g.limit = g.chunks == INT64_MAX ? g.startedEnd : std::min(g.chunks, g.startedEnd + g.ahead);
  g.changed.wait(hold, [&] { return g.busy == 0 && g.left >= g.limit; });
  into = s.facts();
  MergeState &merge = s.snapshotMerge;
  merge = s.merge;
  std::int64_t blocks = merge.mergedTo - into.firstBlock;
  if (s.inOrder) {
    // In order, the open chunk's blocks are counted too.
    blocks = s.inOrderBlocks;
    const CheckChunk &open = s.chunk(0);
    if (open.blocks != 0) {
      CheckChunk part = open;
      part.blocks = into.firstBlock + blocks - open.first;
      std::uint64_t mark[ModuleCount];
      std::copy(std::begin(s.part(0).windowMark), std::end(s.part(0).windowMark), mark);
      closeChunkWindow(s.part(0), part, mark);
      std::uint64_t items[ModuleCount], values[ModuleCount];
      std::copy(std::begin(s.part(0).timelineMark), std::end(s.part(0).timelineMark), items);
      std::copy(std::begin(s.part(0).timelineValueMark), std::end(s.part(0).timelineValueMark), values);
      closeTimelineSegment(s.part(0), part, items, values);
      mergeChunk(into, merge, part, nullptr);
    }
    into.sliceWidth = s.part(0).totals.sliceWidth;
  } else {
    into.sliceWidth = std::max(into.sliceWidth, sliceWidthFor(blocks, RateSlices));
  }
  for (unsigned t = 0; t < MaxParts; ++t)
    if ((g.partsStarted >> t & 1) != 0) addPart(into, merge, s.part(t));
  // The checksums of the blocks merged, as a check of just those would give them.
  finishCheck(into, merge, blocks, 0, s.block, blockOffset(into.firstBlock + blocks), s.sizeKnown);
  g.paused = false;
  g.changed.notify_all();
}
