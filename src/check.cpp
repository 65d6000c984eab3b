// The check of a run: its blocks counted into parts, by one thread in order
// or by several over neighbouring ranges of a regular file, then the parts
// merged into the facts in block order, so that the facts are the same
// however many threads ran.
#include "check.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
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
// A part is worth a thread from this many blocks (4 MiB) on.
constexpr std::int64_t BlocksPerPart = 64;

// Constant-initialized, so that they lie in zero pages until a check uses them.
constinit CheckPart Parts[MaxParts];
unsigned PartsUsed = 1;
CheckFacts *Collecting = nullptr;  // the facts of the check started last

/// Appends the places of `from` after those of `into`, up to KeptPlaces.
void appendPlaces(Finding &into, const Finding &from) {
  into.count += from.count;
  const std::size_t room = KeptPlaces - into.kept;
  const std::size_t taken = std::min(room, from.kept);
  std::copy(from.places, from.places + taken, into.places + into.kept);
  into.kept += taken;
}

/// Adds the part of the blocks that follow those merged so far.
void mergePart(CheckFacts &facts, const CheckPart &part) {
  addCounts(facts, part.totals);

  // A SYNC100 time that went back across the seam between two parts is
  // found only here: at most one a module, each the first SYNC100 of its
  // module in this part.
  Finding seam;
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    ModuleFacts &into = facts.modules[m];
    const ModulePart &from = part.totals.modules[m];
    // Before the counts are added: the seam is there only if SYNC100 items came before.
    if (from.sync100 != 0) {
      if (into.sync100 == 0) {
        into.firstSync = from.firstSync;
      } else if (from.firstSync < into.lastSync) {
        ++into.syncBack;
        addFinding(seam, from.firstSyncPlace);
        const std::int64_t slice = (from.firstSyncPlace.block - facts.firstBlock) / part.totals.syncSliceWidth;
        ++facts.sliceSync[m][slice].wentBack;
      }
      into.lastSync = from.lastSync;
    }
    addCounts(into, from);
    if (from.pauseSeen) {
      into.pauseOpen = from.pauseOpen;
      into.lastPause = from.lastPause;
    }
  }
  for (std::size_t k = 0; k < FindingKindCount; ++k) {
    if (k != static_cast<std::size_t>(FindingKind::Sync100WentBack) || seam.count == 0) {
      appendPlaces(facts.findings[k], part.findings[k]);
      continue;
    }
    // The seam's places and the part's own, in file order: the first
    // KeptPlaces of both, whichever part of the file they lie in.
    std::sort(seam.places, seam.places + seam.kept, [](const Place &a, const Place &b) { return a.offset < b.offset; });
    Finding both;
    both.count = seam.count + part.findings[k].count;
    const Finding &own = part.findings[k];
    std::size_t s = 0, o = 0;
    while (both.kept < KeptPlaces && (s < seam.kept || o < own.kept)) {
      const bool fromSeam = o == own.kept || (s < seam.kept && seam.places[s].offset < own.places[o].offset);
      both.places[both.kept++] = fromSeam ? seam.places[s++] : own.places[o++];
    }
    appendPlaces(facts.findings[k], both);
  }

  // The small tables' remainders.
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    ModuleFacts &into = facts.modules[m];
    for (std::size_t a = 0; a < AsicCount; ++a)
      for (std::size_t c = 0; c < ChannelCount; ++c) into.channelItems[a][c] += part.channelItems[m][a][c];
    for (std::size_t b = 0; b < SpectrumBins; ++b) into.spectrum[b] += part.bins[m][b];
    into.atZero += part.bins[m][ZeroBin];
    into.saturated += part.bins[m][SaturatedBin];
  }
  for (std::size_t s = 0; s < RateSlices; ++s) facts.sliceAdc[s] += part.totals.sliceAdc[s];
  for (std::size_t m = 0; m < ModuleCount; ++m)
    for (std::size_t s = 0; s < SyncSlices; ++s) addSpan(facts.sliceSync[m][s], part.totals.sliceSync[m][s]);
}

/// Starts a check of the file `path` into `facts`, which is cleared.
/// `firstBlock` is the number of the first block that will be checked;
/// `expectedBlocks` how many are expected (0 if unknown), so that the rate
/// slices can be as wide as the run needs from the start.
void startCheck(CheckFacts &facts, const char *path, std::int64_t firstBlock, std::int64_t expectedBlocks) {
  new (&facts) CheckFacts();
  facts.path = path;
  facts.firstBlock = firstBlock;
  // Slices wide enough for the blocks expected, so that parallel parts
  // share one width; a run that grows past them merges slices as it goes.
  facts.sliceWidth = sliceWidthFor(expectedBlocks, RateSlices);
  facts.syncSliceWidth = sliceWidthFor(expectedBlocks, SyncSlices);
  Collecting = &facts;
  startPart(Parts[0], facts);
  PartsUsed = 1;
}

/// Counts one whole block, in order, into the check started last; a
/// BlockHandler, so it always returns true.
bool checkBlock(const std::uint32_t *block, std::int64_t number) {
  checkBlockInto(Parts[0], *Collecting, block, number);
  return true;
}

}  // namespace

unsigned usableCores() {
  cpu_set_t allowed;
  return sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed))) : 1;
}

unsigned checkThreadsFor(std::int64_t blocks) {
  const std::int64_t worthIt = std::max<std::int64_t>(1, blocks / BlocksPerPart);
  return static_cast<unsigned>(std::min<std::int64_t>({usableCores(), MaxParts, worthIt}));
}

/// Checks blocks [first, first + blocks) of `fd` into `part`, with its own
/// buffer; `progress`, if given, is told of each block done by any thread.
namespace {

void checkRange(CheckPart &part, int fd, std::int64_t first, std::int64_t blocks,
                       std::atomic<std::int64_t> &blocksDone, void (*progress)(std::uint64_t)) {
  alignas(64) static thread_local std::uint32_t buffer[BlockWords];
  for (std::int64_t number = first; number < first + blocks; ++number) {
    if (const int error = readBlockAt(fd, number, buffer)) {
      part.totals.readError = error;
      return;
    }
    checkBlockInto(part, *Collecting, buffer, number);
    const std::int64_t done = blocksDone.fetch_add(1, std::memory_order_relaxed) + 1;
    if (progress != nullptr) progress(static_cast<std::uint64_t>(done));
  }
}

/// Checks blocks first to first + blocks - 1 of the regular file `fd` with
/// `threads` threads, into the check started last. Returns 0, the errno of a
/// failed read, or ShrankWhileRead.
int checkInParallel(int fd, std::int64_t first, std::int64_t blocks, unsigned threads,
                    void (*progress)(std::uint64_t blocksDone)) {
  // Every part has a block at least, and no more parts than there is room for.
  threads = static_cast<unsigned>(std::clamp<std::int64_t>(std::min<std::int64_t>(threads, blocks), 1, MaxParts));
  std::atomic<std::int64_t> blocksDone{0};
  std::atomic<unsigned> running{0};
  std::thread workers[MaxParts];
  bool onThisThread[MaxParts] = {};
  auto from = [&](unsigned t) { return first + blocks * t / threads; };
  for (unsigned t = 0; t < threads; ++t) {
    if (t != 0) startPart(Parts[t], *Collecting);
    // Part 0 is the calling thread's own; a thread that cannot be had (a
    // process limit, no memory) leaves its part to the calling thread too,
    // so the parts, and so the report, are the same.
    onThisThread[t] = t == 0;
    if (t == 0) continue;
    running.fetch_add(1);
    try {
      workers[t] = std::thread([&, t] {
        checkRange(Parts[t], fd, from(t), from(t + 1) - from(t), blocksDone, nullptr);
        running.fetch_sub(1);
      });
    } catch (const std::system_error &) {
      running.fetch_sub(1);
      onThisThread[t] = true;
    }
  }
  PartsUsed = threads;
  for (unsigned t = 0; t < threads; ++t) {
    if (!onThisThread[t]) continue;
    checkRange(Parts[t], fd, from(t), from(t + 1) - from(t), blocksDone, progress);
  }
  while (progress != nullptr && running.load() != 0) {
    progress(static_cast<std::uint64_t>(blocksDone.load(std::memory_order_relaxed)));
    usleep(10000);
  }
  for (unsigned t = 0; t < threads; ++t)
    if (workers[t].joinable()) workers[t].join();
  if (progress != nullptr) progress(static_cast<std::uint64_t>(blocksDone.load()));
  for (unsigned t = 0; t < threads; ++t)
    if (Parts[t].totals.readError != 0) return Parts[t].totals.readError;
  return 0;
}

/// Completes the facts once every block is checked: `blocks` whole blocks
/// were checked, then `partialBytes` of a partial final block were left;
/// `size` is the file's size, or the bytes read where it is not known.
void finishCheck(CheckFacts &facts, std::int64_t blocks, std::uint64_t partialBytes, std::uint64_t size,
                 bool sizeKnown) {
  facts.sliceWidth = Parts[0].totals.sliceWidth;
  facts.syncSliceWidth = Parts[0].totals.syncSliceWidth;
  for (unsigned t = 0; t < PartsUsed; ++t) mergePart(facts, Parts[t]);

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
    // The values seen, over all parts: the first and the last bit set.
    std::uint64_t seen[AdcValueCount / 64] = {};
    for (unsigned t = 0; t < PartsUsed; ++t)
      for (std::size_t w = 0; w < AdcValueCount / 64; ++w) seen[w] |= Parts[t].valueSeen[m][w];
    std::size_t low = 0, high = AdcValueCount / 64;
    while (low < high && seen[low] == 0) ++low;
    while (high > low && seen[high - 1] == 0) --high;
    if (low < high) {
      module.minAdc = static_cast<std::uint32_t>(low * 64 + static_cast<std::size_t>(__builtin_ctzll(seen[low])));
      module.maxAdc = static_cast<std::uint32_t>((high - 1) * 64 + 63 - static_cast<std::size_t>(__builtin_clzll(seen[high - 1])));
    }
    for (const auto &asic : module.channelItems) {
      const auto seen = static_cast<unsigned>(std::count_if(asic, asic + ChannelCount, [](std::uint64_t n) { return n != 0; }));
      module.channels += seen;
      module.asics += seen != 0;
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
  if (const int error = checkInParallel(fd, range.first, extent.blocks, threads, progress)) return error;
  facts.blocksGiven = blocksGiven;
  finishCheck(facts, extent.blocks, extent.partialBytes, size, true);
  return 0;
}

namespace {

BlockHandler Also = nullptr;

/// checkBlock, and Also's use of the same block.
bool checkBlockAndAlso(const std::uint32_t *block, std::int64_t number) {
  checkBlock(block, number);
  return Also(block, number);
}

}  // namespace

CheckEnd checkStream(CheckFacts &facts, const char *path, BlockRange range, bool blocksGiven, bool sizeKnown,
                     bool follow, BlockHandler also) {
  startCheck(facts, path, range.first, 0);
  Also = also;
  const BlockLoopEnd end = readBlocks(also != nullptr ? checkBlockAndAlso : checkBlock, range, follow);
  CheckEnd checked;
  checked.readError = end.readError;
  checked.followEnd = end.followEnd;
  checked.stopped = end.stopped;
  if (checked.readError != 0 || checked.stopped) return checked;
  facts.blocksGiven = blocksGiven;
  finishCheck(facts, end.blocks, end.lastRead, sizeRead(end, range, sizeKnown), sizeKnown);
  return checked;
}
