// The check of a run: its blocks counted in chunks of consecutive blocks,
// by one thread in order or by several that take the next chunk when they
// are free, each into its own part. What depends on the order of the blocks
// is merged chunk by chunk in block order; the parts' counts add up in any
// order. So the facts are the same however many threads ran.
#include "check.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <new>
#include <system_error>
#include <thread>

#include "block_format.h"
#include "block_reader.h"
#include "check_part.h"

namespace {

// At most this many parts, so that memory stays flat on a machine of many cores.
constexpr unsigned MaxParts = 16;
// A thread is worth starting for this many blocks (4 MiB): its part costs
// about a millisecond to clear and to add up, as long as it takes to check
// some 16 blocks, and fewer blocks a thread were measured slower.
constexpr std::int64_t BlocksPerThread = 64;
// A chunk is at most this many blocks (4 MiB): small enough that the
// threads end together, large enough that handing it out costs nothing.
constexpr std::int64_t MaxChunkBlocks = 64;
// A chunk of a stream is at most this many blocks (512 KiB), so that the
// blocks read ahead for the walkers take little memory.
constexpr std::int64_t StreamChunkBlocks = 8;
// Threads that walk a stream beside the one that reads it: enough to keep
// up with a pipe.
constexpr unsigned StreamWalkers = 4;
// Chunks that may be done ahead of the merge, waiting for one before them.
constexpr std::size_t ChunkSlots = 64;

// Constant-initialized, so that they lie in zero pages until a check uses them.
constinit CheckPart Parts[MaxParts];
constinit CheckChunk Chunks[ChunkSlots];
CheckFacts *Collecting = nullptr;  // the facts of the check started last

// What the merge has seen so far, beside the facts: the modules with a
// SYNC100 item, and the ADC values seen, by valueIndex, over all parts.
bool SyncMerged[ModuleCount];
std::uint64_t ValueSeen[ValueIndexCount / 64];

/// Appends the places of `from`, which follow those of `into` in the file, up to KeptPlaces.
void appendPlaces(Finding &into, std::uint64_t count, const Place *places, std::size_t kept) {
  into.count += count;
  const std::size_t taken = std::min(KeptPlaces - into.kept, kept);
  std::copy(places, places + taken, into.places + into.kept);
  into.kept += taken;
}

/// Merges the chunk that follows those merged so far into the facts.
void mergeChunk(CheckFacts &facts, const CheckChunk &chunk) {
  widenSyncSlices(facts.sliceSync, facts.syncSliceWidth, chunk.first + chunk.blocks - 1 - facts.firstBlock);
  const auto slice = static_cast<std::size_t>((chunk.first - facts.firstBlock) / facts.syncSliceWidth);

  // A SYNC100 time that went back across the seam with the chunks before is
  // found only here: at most one a module, each the first SYNC100 of its
  // module in this chunk.
  Place seam[ModuleCount];
  std::size_t seams = 0;
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    const ModuleOrder &from = chunk.modules[m];
    ModuleFacts &into = facts.modules[m];
    if (from.syncSeen) {
      if (!SyncMerged[m]) {
        SyncMerged[m] = true;
        into.firstSync = from.firstSync;
      } else if (from.firstSync < into.lastSync) {
        ++into.syncBack;
        ++facts.sliceSync[m][slice].wentBack;
        seam[seams++] = from.firstSyncPlace;
      }
      into.lastSync = from.lastSync;
      addSpan(facts.sliceSync[m][slice], from.sync);
    }
    if (from.pauseSeen) {
      into.pauseOpen = from.pauseOpen;
      into.lastPause = from.lastPause;
    }
  }

  for (std::size_t k = 0; k < FindingKindCount; ++k) {
    const ChunkFinding &own = chunk.findings[k];
    Finding &into = facts.findings[k];
    if (k != static_cast<std::size_t>(FindingKind::Sync100WentBack) || seams == 0) {
      appendPlaces(into, own.count, own.places.data(), own.places.size());
    } else {
      // The seam's places and the chunk's own, in file order.
      std::sort(seam, seam + seams, [](const Place &a, const Place &b) { return a.offset < b.offset; });
      Place both[ModuleCount + KeptPlaces];
      std::merge(seam, seam + seams, own.places.begin(), own.places.end(), both,
                 [](const Place &a, const Place &b) { return a.offset < b.offset; });
      appendPlaces(into, own.count + seams, both, seams + own.places.size());
    }
    if (into.kept == KeptPlaces) PlacesFull[k].store(true, std::memory_order_relaxed);
  }
}

// Eight of a part's one-byte counters at once, as one word.
std::uint64_t wordAt(const std::uint8_t *bytes) {
  std::uint64_t w;
  std::memcpy(&w, bytes, sizeof w);
  return w;
}

/// The sum of the eight bytes of `w`.
constexpr std::uint64_t byteSum(std::uint64_t w) {
  const std::uint64_t pairs = (w & 0x00FF00FF00FF00FFu) + ((w >> 8) & 0x00FF00FF00FF00FFu);
  return (pairs * 0x0001000100010001u) >> 48;
}

/// Bit k set where byte k of `w` is not zero.
constexpr std::uint64_t nonZeroBytes(std::uint64_t w) {
  const std::uint64_t high = (((w & 0x7F7F7F7F7F7F7F7Fu) + 0x7F7F7F7F7F7F7F7Fu) | w) & 0x8080808080808080u;
  return ((high >> 7) * 0x0102040810204080u) >> 56;
}
static_assert(byteSum(0xFF01FF0000000302u) == 2 + 3 + 255 + 1 + 255 && nonZeroBytes(0xFF01FF0000000302u) == 0xE3);

/// Adds what `part` counted into the facts, in any order of the parts, once
/// no part is counting: a counter that wraps carries into the same totals.
void addPart(CheckFacts &facts, CheckPart &part) {
  CheckPart::Totals &t = part.totals;
  addCounts(facts, t);
  for (std::size_t m = 0; m < ModuleCount; ++m) addCounts(facts.modules[m], t.modules[m]);
  // A part that followed a growing run may be narrower than the facts' slices.
  widenRateSlices(t.sliceAdc, t.sliceWidth, facts.sliceWidth * static_cast<std::int64_t>(RateSlices) - 1);
  for (std::size_t s = 0; s < RateSlices; ++s) facts.sliceAdc[s] += t.sliceAdc[s];

  // The channel counters, by hit bit, then module, ASIC and channel.
  constexpr std::size_t PerModule = AsicCount * ChannelCount;
  for (std::size_t hit = 0; hit < 2; ++hit) {
    for (std::size_t m = 0; m < ModuleCount; ++m) {
      const std::uint8_t *from = part.channelItems + (hit * ModuleCount + m) * PerModule;
      std::uint64_t *into = &facts.modules[m].channelItems[0][0];
      std::uint64_t items = 0;
      for (std::size_t k = 0; k < PerModule; k += 8) {
        const std::uint64_t w = wordAt(from + k);
        if (w == 0) continue;
        items += byteSum(w);
        for (std::size_t j = 0; j < 8; ++j) into[k + j] += from[k + j];
      }
      if (hit != 0) facts.modules[m].hits += items;
    }
  }
  // The value counters: the spectrum's bins, the exact ends, the values seen.
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    const std::uint8_t *from = part.values + m * AdcValueCount;
    ModuleFacts &into = facts.modules[m];
    for (std::size_t v = 0; v < AdcValueCount; v += 64) {
      std::uint64_t seen = part.wrapped[(m * AdcValueCount + v) / 64];
      for (std::size_t k = 0; k < 64; k += 8) {
        const std::uint64_t w = wordAt(from + v + k);
        seen |= nonZeroBytes(w) << k;
        into.spectrum[(v + k) / ValuesPerBin] += byteSum(w);
      }
      ValueSeen[(m * AdcValueCount + v) / 64] |= seen;
    }
    // 0 and AdcSaturated are kept apart from their bins.
    into.spectrum[0] -= from[0];
    into.atZero += from[0];
    into.spectrum[SpectrumBins - 1] -= from[AdcSaturated];
    into.saturated += from[AdcSaturated];
  }
}

/// Starts a check of the file `path` into `facts`, which is cleared.
/// `firstBlock` is the number of the first block that will be checked;
/// `expectedBlocks` how many are expected (0 if unknown), so that the slices
/// can be as wide as the run needs from the start.
void startCheck(CheckFacts &facts, const char *path, std::int64_t firstBlock, std::int64_t expectedBlocks) {
  prefault(&facts, sizeof facts);
  new (&facts) CheckFacts();
  facts.path = path;
  facts.firstBlock = firstBlock;
  // Slices wide enough for the blocks expected, so that parallel parts
  // share one width; a run that grows past them merges slices as it goes.
  facts.sliceWidth = sliceWidthFor(expectedBlocks, RateSlices);
  facts.syncSliceWidth = sliceWidthFor(expectedBlocks, SyncSlices);
  Collecting = &facts;
  std::fill(SyncMerged, SyncMerged + ModuleCount, false);
  std::fill(ValueSeen, ValueSeen + ValueIndexCount / 64, 0);
  for (std::atomic<bool> &full : PlacesFull) full.store(false);
}

/// The blocks of a followed or piped run's chunk that starts `sliceBlock`
/// blocks after the first: never past the end of its sync slice, so that its
/// SYNC100 times fall in one, whatever the run's final length; as the run
/// grows, its slices widen, and its chunks with them.
std::int64_t streamChunkBlocks(std::int64_t sliceBlock) {
  return std::min(StreamChunkBlocks, sliceWidthFor(sliceBlock + 1, SyncSlices));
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

namespace {

// Blocks read in order by one thread, the calling one, and handed to the
// walkers a chunk at a time: a pipe keeps flowing while they walk.
struct StreamFeed {
  static constexpr std::size_t Buffers = 8;
  static constexpr std::int64_t EndedBit = std::int64_t{1} << 62;
  std::uint32_t (*blocks)[BlockWords] = nullptr;  // Buffers × StreamChunkBlocks blocks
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
  int fd = -1;
  std::int64_t first = 0, blocks = 0, chunkBlocks = 0, chunks = 0;  // the file's
  StreamFeed *feed = nullptr;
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
      mergeChunk(*Collecting, Chunks[m % ChunkSlots]);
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

/// One thread's share: chunks taken in turn until none is left, into `part`.
void checkChunks(ParallelCheck &job, CheckPart &part, bool showProgress) {
  alignas(64) static thread_local std::uint32_t buffer[BlockWords];
  // Each thread clears its own part, side by side with the others.
  startPart(part, Collecting->sliceWidth);
  for (;;) {
    const std::int64_t c = job.nextChunk.fetch_add(1);
    const std::size_t b = static_cast<std::size_t>(c) % StreamFeed::Buffers;
    std::int64_t from, blocks;
    if (job.feed != nullptr) {
      if (!waitForChunk(*job.feed, c)) break;
      from = job.feed->first[b];
      blocks = job.feed->count[b];
    } else {
      if (c >= job.chunks) break;
      from = job.first + c * job.chunkBlocks;
      blocks = std::min(job.chunkBlocks, job.first + job.blocks - from);
    }
    // Its slot is free once the chunk ChunkSlots before it is merged.
    for (std::int64_t m = job.merged.load(); m + static_cast<std::int64_t>(ChunkSlots) <= c; m = job.merged.load())
      job.merged.wait(m);
    CheckChunk &chunk = Chunks[c % ChunkSlots];
    startChunk(chunk, from, blocks);
    // After a failed read the chunks are still made ready, empty, so that
    // no thread waits for them; the facts are not used.
    for (std::int64_t i = 0; i < blocks && job.error.load() == 0; ++i) {
      const std::uint32_t *block = buffer;
      if (job.feed != nullptr) {
        block = job.feed->blocks[b * StreamChunkBlocks + static_cast<std::size_t>(i)];
      } else if (const int error = readBlockAt(job.fd, from + i, buffer)) {
        job.error.store(error);
        break;
      }
      checkBlockInto(part, chunk, *Collecting, block, from + i);
      const std::int64_t done = job.blocksDone.fetch_add(1, std::memory_order_relaxed) + 1;
      if (showProgress) job.progress(static_cast<std::uint64_t>(done));
    }
    if (job.feed != nullptr) {
      job.feed->walked[b].store(c + 1);
      job.feed->walked[b].notify_all();
    }
    job.ready[c % ChunkSlots].store(c + 1);
    mergeReady(job);
  }
}

/// Waits for the workers, then adds the parts of all that ran, and part 0's
/// if `withFirst`.
void joinWorkers(std::thread (&workers)[MaxParts], bool withFirst) {
  bool ran[MaxParts] = {withFirst};
  for (unsigned t = 0; t < MaxParts; ++t) {
    if (!workers[t].joinable()) continue;
    workers[t].join();
    ran[t] = true;
  }
  for (unsigned t = 0; t < MaxParts; ++t)
    if (ran[t]) addPart(*Collecting, Parts[t]);
}

/// Starts up to `threads` threads on checkChunks, the first `fromPart`
/// parts left to the calling thread; returns how many started. A thread
/// that cannot be had (a process limit, no memory) leaves more chunks to
/// the others.
unsigned startWorkers(ParallelCheck &job, std::thread (&workers)[MaxParts], unsigned fromPart, unsigned threads) {
  unsigned started = 0;
  for (unsigned t = fromPart; t < threads; ++t) {
    try {
      workers[t] = std::thread(checkChunks, std::ref(job), std::ref(Parts[t]), false);
      ++started;
    } catch (const std::system_error &) {
    }
  }
  return started;
}

/// Checks blocks first to first + blocks - 1 of the regular file `fd` with
/// up to `threads` threads, into the check started last. Returns 0, the
/// errno of a failed read, or ShrankWhileRead.
int checkInParallel(int fd, std::int64_t first, std::int64_t blocks, unsigned threads,
                    void (*progress)(std::uint64_t blocksDone)) {
  // Chunks as wide as the file's sync slices at most, so that each lies in one.
  const std::int64_t chunkBlocks = std::min(MaxChunkBlocks, Collecting->syncSliceWidth);
  ParallelCheck job;
  job.fd = fd;
  job.first = first;
  job.blocks = blocks;
  job.chunkBlocks = chunkBlocks;
  job.chunks = (blocks + chunkBlocks - 1) / chunkBlocks;
  job.progress = progress;
  threads = static_cast<unsigned>(std::clamp<std::int64_t>(std::min<std::int64_t>(threads, job.chunks), 1, MaxParts));

  // The calling thread takes chunks too.
  std::thread workers[MaxParts];
  startWorkers(job, workers, 1, threads);
  checkChunks(job, Parts[0], progress != nullptr);
  joinWorkers(workers, true);
  if (progress != nullptr) progress(static_cast<std::uint64_t>(job.blocksDone.load()));
  return job.error.load();
}

/// Completes the facts once every block is checked and every part added:
/// `blocks` whole blocks were checked, then `partialBytes` of a partial
/// final block were left; `size` is the file's size, or the bytes read where
/// it is not known.
void finishCheck(CheckFacts &facts, std::int64_t blocks, std::uint64_t partialBytes, std::uint64_t size,
                 bool sizeKnown) {
  const std::int64_t lastBlock = facts.firstBlock + blocks - 1;
  facts.blocks = blocks;
  facts.partialBytes = partialBytes;
  facts.sizeKnown = sizeKnown;
  facts.size = size;
  if (partialBytes != 0)
    addFinding(facts.findings[static_cast<std::size_t>(FindingKind::PartialBlock)],
               {lastBlock + 1, 0, 0, blockOffset(lastBlock + 1)});
  // Nothing checked is not sound: the place is the first block asked for,
  // which the file does not hold whole.
  if (blocks == 0)
    addFinding(facts.findings[static_cast<std::size_t>(FindingKind::NoBlockChecked)],
               {facts.firstBlock, 0, 0, blockOffset(facts.firstBlock)});

  Finding &open = facts.findings[static_cast<std::size_t>(FindingKind::PauseWithoutResume)];
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    ModuleFacts &module = facts.modules[m];
    // The values seen: the first and the last bit set.
    const std::uint64_t *seen = ValueSeen + m * AdcValueCount / 64;
    std::size_t low = 0, high = AdcValueCount / 64;
    while (low < high && seen[low] == 0) ++low;
    while (high > low && seen[high - 1] == 0) --high;
    if (low < high) {
      module.minAdc = static_cast<std::uint32_t>(low * 64 + static_cast<std::size_t>(__builtin_ctzll(seen[low])));
      module.maxAdc = static_cast<std::uint32_t>((high - 1) * 64 + 63 - static_cast<std::size_t>(__builtin_clzll(seen[high - 1])));
    }
    for (const auto &asic : module.channelItems) {
      const auto used = static_cast<unsigned>(std::count_if(asic, asic + ChannelCount, [](std::uint64_t n) { return n != 0; }));
      module.channels += used;
      module.asics += used != 0;
    }
    std::uint64_t adc = module.atZero + module.saturated;
    for (std::uint64_t n : module.spectrum) adc += n;
    module.adc = adc;
    facts.kinds[static_cast<std::size_t>(ItemKind::Adc)] += adc;

    bool anyInfo = false;
    for (std::uint64_t n : module.info) anyInfo = anyInfo || n != 0;
    facts.modulePresent[m] = adc != 0 || anyInfo;
    if (module.pauseOpen) addFinding(open, module.lastPause);
  }
  for (std::size_t c = 0; c < InfoCodeCount; ++c) facts.kinds[static_cast<std::size_t>(ItemKind::Info)] += facts.codes[c];
  // Modules were visited in their order; the places read best in the file's.
  std::sort(open.places, open.places + open.kept, [](const Place &a, const Place &b) { return a.offset < b.offset; });
}

}  // namespace

int checkFile(CheckFacts &facts, const char *path, int fd, std::uint64_t size, BlockRange range, bool blocksGiven,
              unsigned threads, void (*progress)(std::uint64_t blocksDone)) {
  const RangeExtent extent = extentOf(size, range);
  startCheck(facts, path, range.first, extent.blocks);
  if (threads == 0) threads = checkThreadsFor(extent.blocks);
  if (extent.blocks != 0)
    if (const int error = checkInParallel(fd, range.first, extent.blocks, threads, progress)) return error;
  facts.blocksGiven = blocksGiven;
  finishCheck(facts, extent.blocks, extent.partialBytes, size, true);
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

namespace {

StreamFeed *Feeding = nullptr;  // the feed of the stream being read

/// Hands the chunk being filled to the walkers.
void publishChunk(StreamFeed &feed) {
  const std::int64_t c = feed.published.load();
  feed.count[static_cast<std::size_t>(c) % StreamFeed::Buffers] = feed.filling;
  feed.filling = 0;
  feed.published.store(c + 1);
  feed.published.notify_all();
}

/// Copies one whole block into the chunk being filled, waiting for a free
/// buffer first; a BlockHandler, so it always returns true.
bool feedBlock(const std::uint32_t *block, std::int64_t number) {
  StreamFeed &feed = *Feeding;
  const std::int64_t c = feed.published.load();
  const std::size_t b = static_cast<std::size_t>(c) % StreamFeed::Buffers;
  if (feed.filling == 0) {
    const std::int64_t needed = c - static_cast<std::int64_t>(StreamFeed::Buffers) + 1;
    for (std::int64_t w = feed.walked[b].load(); w < needed; w = feed.walked[b].load()) feed.walked[b].wait(w);
    feed.first[b] = number;
    feed.wanted = streamChunkBlocks(number - Collecting->firstBlock);
  }
  std::memcpy(feed.blocks[b * StreamChunkBlocks + static_cast<std::size_t>(feed.filling)], block, BlockSize);
  if (++feed.filling == feed.wanted) publishChunk(feed);
  return true;
}

/// Reads the stream on the calling thread while up to `threads` threads walk
/// it; false, with nothing read, if not one of them could be had.
bool readWhileWalking(CheckFacts &facts, BlockRange range, bool follow, unsigned threads, BlockLoopEnd &end) {
  StreamFeed feed;
  feed.blocks = new (std::nothrow) std::uint32_t[StreamFeed::Buffers * StreamChunkBlocks][BlockWords];
  if (feed.blocks == nullptr) return false;
  ParallelCheck job;
  job.feed = &feed;
  std::thread workers[MaxParts];
  if (startWorkers(job, workers, 0, std::min(threads, MaxParts)) == 0) {
    delete[] feed.blocks;
    return false;
  }
  Feeding = &feed;
  end = readBlocks(feedBlock, range, follow);
  if (feed.filling != 0) publishChunk(feed);
  // The parts are added at the width of the whole stream.
  facts.sliceWidth = sliceWidthFor(end.blocks, RateSlices);
  feed.published.store(feed.published.load() | StreamFeed::EndedBit);
  feed.published.notify_all();
  joinWorkers(workers, false);
  delete[] feed.blocks;
  return true;
}

}  // namespace

CheckEnd checkStream(CheckFacts &facts, const char *path, BlockRange range, bool blocksGiven, bool sizeKnown,
                     bool follow, BlockHandler also, unsigned threads) {
  startCheck(facts, path, range.first, 0);
  if (threads == 0) threads = std::min(usableCores(), StreamWalkers);
  BlockLoopEnd end;
  // Walkers beside the reader, unless one thread is asked for or the
  // blocks have another use, which takes them in order.
  const bool walked = also == nullptr && threads > 1 && readWhileWalking(facts, range, follow, threads, end);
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
  finishCheck(facts, end.blocks, end.lastRead, sizeRead(end, range, sizeKnown), sizeKnown);
  return checked;
}
