// The check by threads that take chunks of blocks in turn. Order does not
// matter to what they count into their parts; the chunks are merged in
// block order by whichever thread finishes the next one due.
#include "check/check_threads.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "check/check_collect.h"
#include "io/parallel.h"

namespace {

// A chunk of a file is at most this many blocks (4 MiB): small enough that
// the threads end together, large enough that handing it out costs nothing.
constexpr std::int64_t MaxChunkBlocks = 64;

// Blocks read in order by one thread, the calling one, and handed to the
// walkers a chunk at a time: a pipe keeps flowing while they walk.
struct StreamFeed {
  static constexpr std::size_t Buffers = 8;
  static constexpr std::int64_t EndedBit = std::int64_t{1} << 62;
  std::uint32_t (*blocks)[BlockWords] = nullptr;  // Buffers × StreamChunkBlocks blocks: CheckState::streamBlocks
  std::int64_t first[Buffers] = {}, count[Buffers] = {};  // of the chunk in each buffer
  // Chunks published, with EndedBit once the input has ended: one word, so
  // that a walker waiting for a chunk wakes for either.
  std::atomic<std::int64_t> published{0};
  // Buffer b is free for chunk c once walked[b] == c - Buffers + 1.
  std::atomic<std::int64_t> walked[Buffers] = {};
  std::int64_t filling = 0, wanted = 0;  // the reader's: blocks in the chunk being filled, and its length
};

// A check by threads that take chunks in turn: of a regular file, each
// block read with pread, or of a stream that a feed brings.
struct ParallelCheck {
  CheckState &state;
  const BlockSource *source = nullptr;
  std::int64_t first = 0, blocks = 0, chunkBlocks = 0, chunks = 0;  // the file's
  StreamFeed *feed = nullptr;
  std::int64_t sliceWidth = 1;  // the rate slices' width that the parts start at
  void (*progress)(std::uint64_t) = nullptr;
  std::atomic<std::int64_t> nextChunk{0};
  std::atomic<std::int64_t> merged{0};  // chunks merged into the facts, in order
  std::atomic<std::int64_t> ready[ChunkSlots] = {};  // chunk c is done when ready[c % ChunkSlots] == c + 1
  std::atomic<bool> merging{false};
  std::atomic<std::int64_t> blocksDone{0};
  std::atomic<int> error{0};
};

/// Merges the chunks that are done, in order, unless another thread is at
/// it. The operations are sequentially consistent, so that a chunk made
/// ready while another thread merges is merged by the one or the other.
void mergeReady(ParallelCheck &job) {
  for (;;) {
    if (job.merging.exchange(true)) return;
    std::int64_t m = job.merged.load();
    while (job.ready[m % ChunkSlots].load() == m + 1) {
      CheckState &state = job.state;
      mergeChunk(state.facts(), state.merge, state.chunk(static_cast<std::size_t>(m) % ChunkSlots), state.placesFull);
      job.merged.store(++m);
      job.merged.notify_all();
    }
    job.merging.store(false);
    if (job.ready[m % ChunkSlots].load() != m + 1) return;
  }
}

/// Waits until the feed has published chunk `c`; false if it ended before.
bool waitForChunk(StreamFeed &feed, std::int64_t c) {
  for (std::int64_t p = feed.published.load();; p = feed.published.load()) {
    if ((p & ~StreamFeed::EndedBit) > c) return true;
    if ((p & StreamFeed::EndedBit) != 0) return false;
    feed.published.wait(p);
  }
}

/// Takes the next chunk of `job` into `c`, waiting for it to be read in
/// from a stream; false if there is none left.
bool takeChunk(ParallelCheck &job, std::int64_t &c) {
  c = job.nextChunk.fetch_add(1);
  if (job.feed != nullptr) return waitForChunk(*job.feed, c);
  return c < job.chunks;
}

/// Whether the slot of chunk `c` is free: the chunk ChunkSlots before it is merged.
bool slotFree(const ParallelCheck &job, std::int64_t c) {
  return job.merged.load() + static_cast<std::int64_t>(ChunkSlots) > c;
}

/// Room for a chunk read whole, where the source reads best in pieces (a
/// URL: one request a chunk, not one a block); else none.
std::unique_ptr<std::uint32_t[]> pieceFor(const ParallelCheck &job) {
  if (job.source == nullptr || !job.source->readsInPieces()) return nullptr;
  return std::unique_ptr<std::uint32_t[]>(new (std::nothrow) std::uint32_t[MaxChunkBlocks * BlockWords]);
}

/// Checks chunk `c`, taken and entered, into part `t` with `buffer` for a
/// block read, or `piece`, where given, for the whole chunk read at once,
/// and merges what is ready.
void checkOneChunk(ParallelCheck &job, unsigned t, std::int64_t c, bool showProgress, std::uint32_t *buffer,
               std::uint32_t *piece) {
  CheckState &state = job.state;
  CheckPart &part = state.part(t);
  const std::size_t b = static_cast<std::size_t>(c) % StreamFeed::Buffers;
  std::int64_t from, blocks;
  if (job.feed != nullptr) {
    from = job.feed->first[b];
    blocks = job.feed->count[b];
  } else {
    from = job.first + c * job.chunkBlocks;
    blocks = std::min(job.chunkBlocks, job.first + job.blocks - from);
  }
  CheckChunk &chunk = state.chunk(static_cast<std::size_t>(c) % ChunkSlots);
  startChunk(chunk, from, blocks, state.placesFull);
  if (piece != nullptr && job.feed == nullptr && job.error.load() == 0)
    if (const int error = job.source->readBlocksAt(from, blocks, piece)) job.error.store(error);
  // After a failed read the chunks are still made ready, empty, so that
  // no thread waits for them; the facts are not used.
  for (std::int64_t i = 0; i < blocks && job.error.load() == 0; ++i) {
    const std::uint32_t *block = buffer;
    if (job.feed != nullptr) {
      block = job.feed->blocks[b * StreamChunkBlocks + static_cast<std::size_t>(i)];
    } else if (piece != nullptr) {
      block = piece + static_cast<std::size_t>(i) * BlockWords;
    } else if (const int error = job.source->readAt(from + i, buffer)) {
      job.error.store(error);
      break;
    }
    checkBlockInto(part, chunk, state.facts(), block, from + i);
    // Counted only for a progress line: every thread would contend for it.
    if (job.progress != nullptr) {
      const std::int64_t done = job.blocksDone.fetch_add(1, std::memory_order_relaxed) + 1;
      if (showProgress) job.progress(static_cast<std::uint64_t>(done));
    }
  }
  if (job.feed != nullptr) {
    job.feed->walked[b].store(c + 1);
    job.feed->walked[b].notify_all();
  }
  job.ready[c % ChunkSlots].store(c + 1);
  mergeReady(job);
  leaveChunk(state.gate);
}

/// One thread's share: chunks taken in turn until none is left, into part `t`.
void checkChunksInTurn(ParallelCheck &job, unsigned t, bool showProgress) {
  // On the stack, not thread_local: this file is also in the Python module,
  // where a thread's first touch of a module's thread_local allocates it,
  // and a child forked during that allocation failed in glibc as it made
  // its first thread ("double free or corruption").
  alignas(64) std::uint32_t buffer[BlockWords];
  const std::unique_ptr<std::uint32_t[]> piece = pieceFor(job);
  CheckState &state = job.state;
  // Each thread clears its own part, side by side with the others.
  startPart(state.part(t), job.sliceWidth);
  partStarted(state.gate, t);
  std::int64_t c;
  while (takeChunk(job, c)) {
    for (std::int64_t m = job.merged.load(); !slotFree(job, c); m = job.merged.load()) job.merged.wait(m);
    enterChunk(state.gate, c);
    checkOneChunk(job, t, c, showProgress, buffer, piece.get());
  }
}

/// The shares of `threads` threads run by the calling thread alone, a
/// chunk at a time: each step, the share that `order` names next (its
/// bytes in turn, cycled) takes a chunk, or checks the one it took. The
/// chunks are taken in order, as threads take them, and may be done and
/// merged out of it; each share keeps to its own part.
void interleaveChunks(ParallelCheck &job, unsigned threads, const std::uint8_t *order, std::size_t orderSize) {
  alignas(64) std::uint32_t buffer[BlockWords];
  const std::unique_ptr<std::uint32_t[]> piece = pieceFor(job);
  CheckState &state = job.state;
  struct Share {
    bool started = false, ended = false;
    std::int64_t held = -1;  // the chunk taken and not yet checked
  } shares[MaxParts];
  unsigned left = threads;
  for (std::size_t step = 0; left != 0; ++step) {
    // The share named, or the next after it that can go on: one whose
    // chunk is held back by a snapshot or a slot waits for the others.
    const unsigned named = order[step % orderSize] % threads;
    unsigned t = named;
    bool moved = false;
    for (unsigned tried = 0; tried < threads && !moved; ++tried, t = (t + 1) % threads) {
      Share &share = shares[t];
      if (share.ended) continue;
      if (!share.started) {
        startPart(state.part(t), job.sliceWidth);
        partStarted(state.gate, t);
        share.started = moved = true;
      } else if (share.held < 0) {
        std::int64_t c;
        if (takeChunk(job, c)) {
          share.held = c;
        } else {
          share.ended = true;
          --left;
        }
        moved = true;
      } else if (slotFree(job, share.held) && tryEnterChunk(state.gate, share.held)) {
        checkOneChunk(job, t, share.held, t == 0, buffer, piece.get());
        share.held = -1;
        moved = true;
      }
    }
    if (moved) continue;
    // Every share holds a chunk that a snapshot holds back: the lowest is
    // let in once the snapshot has the chunks before it.
    unsigned lowest = named;
    for (unsigned u = 0; u < threads; ++u)
      if (!shares[u].ended && (shares[lowest].ended || shares[u].held < shares[lowest].held)) lowest = u;
    enterChunk(state.gate, shares[lowest].held);
    checkOneChunk(job, lowest, shares[lowest].held, lowest == 0, buffer, piece.get());
    shares[lowest].held = -1;
  }
}

/// Waits for the threads lent; from then on no snapshot is taken until the
/// check is finished.
void waitForWorkers(CheckState &state, CheckThreads::Loan &loan) {
  loan.waitForAll();
  std::unique_lock<std::mutex> hold(state.gate.lock);
  state.gate.changed.wait(hold, [&] { return !state.gate.paused; });
  state.ending = true;
}

/// Adds the parts of all that ran.
void addParts(CheckState &state) {
  for (unsigned t = 0; t < MaxParts; ++t)
    if ((state.gate.partsStarted >> t & 1) != 0) addPart(state.facts(), state.merge, state.part(t));
}

/// A lent thread's share of the check `job`: chunks into part `t`.
void lentShare(void *job, unsigned t) { checkChunksInTurn(*static_cast<ParallelCheck *>(job), t, false); }

}  // namespace

int checkInParallel(CheckState &state, const BlockSource &source, std::int64_t first, std::int64_t blocks,
                    unsigned threads, CheckThreads &pool, void (*progress)(std::uint64_t blocksDone)) {
  // Chunks as wide as the file's sync slices at most, so that each lies in one.
  const std::int64_t chunkBlocks = std::min(MaxChunkBlocks, state.facts().syncSliceWidth);
  ParallelCheck job{state};
  job.source = &source;
  job.first = first;
  job.blocks = blocks;
  job.chunkBlocks = chunkBlocks;
  job.chunks = (blocks + chunkBlocks - 1) / chunkBlocks;
  job.sliceWidth = state.facts().sliceWidth;
  job.progress = progress;
  threads = static_cast<unsigned>(std::clamp<std::int64_t>(std::min<std::int64_t>(threads, job.chunks), 1, MaxParts));

  {
    std::lock_guard<std::mutex> hold(state.gate.lock);
    state.gate.chunks = job.chunks;
    state.gate.ahead = threads;
  }
  state.makeChunks(job.chunks);
  // The calling thread takes chunks too, as part 0; a thread that cannot
  // be lent leaves more chunks to the others.
  CheckThreads::Loan loan;
  if (pool.orderSize_ != 0 && threads > 1) {
    interleaveChunks(job, threads, pool.order_, pool.orderSize_);
  } else {
    pool.lend(lentShare, &job, 1, threads - 1, loan);
    checkChunksInTurn(job, 0, progress != nullptr);
  }
  waitForWorkers(state, loan);
  addParts(state);
  if (progress != nullptr) progress(static_cast<std::uint64_t>(job.blocksDone.load()));
  return job.error.load();
}

namespace {

/// Hands the chunk being filled to the walkers.
void publishChunk(StreamFeed &feed) {
  const std::int64_t c = feed.published.load();
  feed.count[static_cast<std::size_t>(c) % StreamFeed::Buffers] = feed.filling;
  feed.filling = 0;
  feed.published.store(c + 1);
  feed.published.notify_all();
}

// The reading thread's use of each block: into the feed.
struct Feeder {
  StreamFeed &feed;
  std::int64_t firstBlock;

  /// Copies one whole block into the chunk being filled, waiting for a free
  /// buffer first; always true.
  bool takeBlock(const std::uint32_t *block, std::int64_t number) {
    const std::int64_t c = feed.published.load();
    const std::size_t b = static_cast<std::size_t>(c) % StreamFeed::Buffers;
    if (feed.filling == 0) {
      const std::int64_t needed = c - static_cast<std::int64_t>(StreamFeed::Buffers) + 1;
      for (std::int64_t w = feed.walked[b].load(); w < needed; w = feed.walked[b].load()) feed.walked[b].wait(w);
      feed.first[b] = number;
      // A chunk ends where one of its length would, aligned, after one
      // handed on short: it stays within one sync slice.
      const std::int64_t sliceBlock = number - firstBlock, length = streamChunkBlocks(sliceBlock);
      feed.wanted = length - sliceBlock % length;
    }
    std::memcpy(feed.blocks[b * StreamChunkBlocks + static_cast<std::size_t>(feed.filling)], block, BlockSize);
    if (++feed.filling == feed.wanted) publishChunk(feed);
    return true;
  }

  /// The input waits to grow: the blocks so far go to the walkers, so that
  /// a snapshot counts them however long the wait.
  void inputWaits() {
    if (feed.filling != 0) publishChunk(feed);
  }
};

}  // namespace

bool readWhileWalking(CheckState &state, BlockSource &source, BlockRange range, unsigned threads, CheckThreads &pool,
                      BlockLoopEnd &end) {
  if (state.streamBlocks == nullptr)
    state.streamBlocks = new (std::nothrow) std::uint32_t[StreamFeed::Buffers * StreamChunkBlocks][BlockWords];
  if (state.streamBlocks == nullptr) return false;
  StreamFeed feed;
  feed.blocks = state.streamBlocks;
  ParallelCheck job{state};
  job.feed = &feed;
  job.sliceWidth = state.facts().sliceWidth;
  state.makeChunks(ChunkSlots);
  CheckThreads::Loan loan;
  if (pool.lend(lentShare, &job, 0, std::min(threads, MaxParts), loan) == 0) return false;
  Feeder feeder{feed, state.facts().firstBlock};
  end = source.readInOrder(BlockTaker::of(feeder), range, state.block);
  if (feed.filling != 0) publishChunk(feed);
  feed.published.store(feed.published.load() | StreamFeed::EndedBit);
  feed.published.notify_all();
  waitForWorkers(state, loan);
  // The parts are added at the width of the whole stream; the walkers have
  // their own width from the start.
  state.facts().sliceWidth = sliceWidthFor(end.blocks, RateSlices);
  addParts(state);
  return true;
}

void CheckThreads::interleaveFileChecks(const std::uint8_t *order, std::size_t size) {
  order_ = order;
  orderSize_ = size;
}
