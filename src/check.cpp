#include "check.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>
#include <thread>

#include "block_format.h"
#include "block_reader.h"
#include "item_walk.h"

namespace {

// What a part learns of one module, beside the tables.
struct ModulePart {
  std::uint64_t hits = 0;
  std::uint64_t info[InfoCodeCount] = {};
  std::uint64_t sync100 = 0;
  std::uint64_t firstSync = 0, lastSync = 0;
  Place firstSyncPlace;
  std::uint64_t syncBack = 0;
  bool pauseSeen = false, pauseOpen = false;
  Place lastPause;
};

// What the check learns from one run of consecutive blocks. A single pass
// fills one part; parallel passes fill one part each over neighbouring
// ranges, and the parts are merged in block order.
struct CheckPart {
  // The counters that every ADC item touches, one byte each, so that they
  // fit in a core's cache together however the items spread over modules,
  // ASICs, channels and values. When a counter wraps, its 256 go into the
  // facts (atomically: parts run side by side).
  std::uint8_t channelItems[ModuleCount][AsicCount][ChannelCount] = {};
  // Spectrum bins, and two more for the exact values 0 and AdcSaturated.
  std::uint8_t bins[ModuleCount][SpectrumBins + 2] = {};
  // One bit for each ADC value seen, for the exact smallest and largest.
  std::uint64_t valueSeen[ModuleCount][AdcValueCount / 64] = {};

  struct Totals {
    ModulePart modules[ModuleCount] = {};
    std::uint64_t kinds[ItemKindCount] = {};
    std::uint64_t codes[InfoCodeCount] = {};
    std::uint64_t itemsNotWalked = 0, wordsPastBlock = 0, beforeFirstSync = 0;
    std::uint64_t sliceAdc[RateSlices] = {};
    SyncSpan sliceSync[ModuleCount][SyncSlices] = {};
    std::int64_t sliceWidth = 0, syncSliceWidth = 0;  // set by startPart; all zero, the parts lie in .bss
    int readError = 0;
  } totals;
  Finding findings[FindingKindCount] = {};
};

constexpr std::size_t ZeroBin = SpectrumBins, SaturatedBin = SpectrumBins + 1;

// At most this many parts, so that memory stays flat on a machine of many cores.
constexpr unsigned MaxParts = 16;
// A part is worth a thread from this many blocks (4 MiB) on.
constexpr std::int64_t BlocksPerPart = 64;

// Constant-initialized, so that they lie in zero pages until a check uses them.
constinit CheckPart Parts[MaxParts];
unsigned PartsUsed = 1;
CheckFacts *Facts = nullptr;

void addCarry(std::uint64_t &total) { std::atomic_ref<std::uint64_t>(total).fetch_add(256, std::memory_order_relaxed); }

/// Byte offset in the file of item `item` of block `block`: its word H.
std::uint64_t itemOffset(std::int64_t block, std::int32_t item) {
  return blockOffset(block) + PayloadOffset + static_cast<std::uint64_t>(item - 1) * sizeof(DataItem);
}

void addFinding(Finding &f, const Place &place) {
  ++f.count;
  if (f.kept < KeptPlaces) f.places[f.kept++] = place;
}

void addFinding(CheckPart &part, FindingKind kind, const Place &place) {
  addFinding(part.findings[static_cast<std::size_t>(kind)], place);
}

/// The check's use of the walk, for one block: counts, and findings with their places.
struct BlockCheck {
  CheckPart &part;
  CheckFacts &facts;
  std::int64_t block;
  std::size_t syncSlice;
  bool syncSeen = false;
  std::uint64_t adcItems = 0;
  std::uint64_t beforeFirstSync = 0;

  Place at(std::int32_t item, std::int32_t module = -1) const { return {block, item, module, itemOffset(block, item)}; }

  void blockLength(std::int32_t DataLength, std::int32_t words) {
    const Place lengthWord = {block, 0, -1, blockOffset(block) + DataLengthOffset};
    if (DataLength < 0) {
      addFinding(part, FindingKind::NegativeLength, lengthWord);
    } else if (static_cast<std::size_t>(DataLength) > PayloadCapacity) {
      addFinding(part, FindingKind::LengthPastBlock, lengthWord);
      part.totals.wordsPastBlock += static_cast<std::uint64_t>(DataLength / 4 - words);
    } else if (DataLength % sizeof(DataItem) != 0) {
      addFinding(part, FindingKind::LengthNotWholeItems, lengthWord);
    }
  }

  void adc(std::int32_t, std::uint32_t value, std::uint32_t hit, std::uint32_t module, std::uint32_t asic,
           std::uint32_t channel, std::uint32_t, std::uint32_t, std::uint64_t) {
    if (++part.channelItems[module][asic][channel] == 0) addCarry(facts.modules[module].channelItems[asic][channel]);
    const std::size_t bin = value == 0 ? ZeroBin : value == AdcSaturated ? SaturatedBin : value / ValuesPerBin;
    if (++part.bins[module][bin] == 0) {
      ModuleFacts &m = facts.modules[module];
      addCarry(bin == ZeroBin ? m.atZero : bin == SaturatedBin ? m.saturated : m.spectrum[bin]);
    }
    part.valueSeen[module][value / 64] |= std::uint64_t{1} << (value % 64);
    part.totals.modules[module].hits += hit;
    ++adcItems;
    beforeFirstSync += !syncSeen;
  }

  void info(std::uint32_t m, std::uint32_t code) {
    ++part.totals.codes[code];
    ++part.totals.modules[m].info[code];
  }

  void pause(std::int32_t item, std::uint32_t m, std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t) {
    info(m, static_cast<std::uint32_t>(InfoCode::Pause));
    ModulePart &module = part.totals.modules[m];
    module.pauseSeen = true;
    module.pauseOpen = true;
    module.lastPause = at(item, static_cast<std::int32_t>(m));
  }

  void resume(std::int32_t, std::uint32_t m, std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t) {
    info(m, static_cast<std::uint32_t>(InfoCode::Resume));
    part.totals.modules[m].pauseSeen = true;
    part.totals.modules[m].pauseOpen = false;
  }

  void sync100(std::int32_t item, std::uint32_t m, std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t TS) {
    ModulePart &module = part.totals.modules[m];
    if (module.sync100 == 0) {
      module.firstSync = TS;
      module.firstSyncPlace = at(item, static_cast<std::int32_t>(m));
    } else if (TS < module.lastSync) {
      ++module.syncBack;
      ++part.totals.sliceSync[m][syncSlice].wentBack;
      addFinding(part, FindingKind::Sync100WentBack, at(item, static_cast<std::int32_t>(m)));
    }
    module.lastSync = TS;
    ++module.sync100;
    addTime(part.totals.sliceSync[m][syncSlice], TS);
    info(m, static_cast<std::uint32_t>(InfoCode::Sync100));
    syncSeen = true;
  }

  void wrHigh(std::int32_t, std::uint32_t m, std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t) {
    info(m, static_cast<std::uint32_t>(InfoCode::WrHigh));
  }

  void disc(std::int32_t, std::uint32_t m, std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t) {
    info(m, static_cast<std::uint32_t>(InfoCode::Disc));
    beforeFirstSync += !syncSeen;
  }

  void undefinedCode(std::int32_t item, std::uint32_t m, std::uint32_t code) {
    info(m, code);
    addFinding(part, FindingKind::UndefinedCode, at(item));
  }

  void waveForm(std::int32_t item, std::int32_t wordsLeft) {
    ++part.totals.kinds[static_cast<std::size_t>(ItemKind::WaveForm)];
    part.totals.itemsNotWalked += static_cast<std::uint64_t>(wordsLeft / 2);
    addFinding(part, FindingKind::WaveForm, at(item));
  }

  void badItem(std::int32_t item, std::int32_t, std::int32_t wordsLeft, std::uint32_t, std::uint32_t) {
    ++part.totals.kinds[static_cast<std::size_t>(ItemKind::Bad)];
    part.totals.itemsNotWalked += static_cast<std::uint64_t>(wordsLeft / 2);
    addFinding(part, FindingKind::BadItem, at(item));
  }
};

/// The rate and sync slices of the block `sliceBlock` blocks after the
/// first, merging pairs of slices first when the run has outgrown them.
std::pair<std::size_t, std::size_t> slicesOf(CheckPart &part, std::int64_t sliceBlock) {
  CheckPart::Totals &t = part.totals;
  while (sliceBlock / t.sliceWidth >= static_cast<std::int64_t>(RateSlices)) {
    for (std::size_t i = 0; i < RateSlices / 2; ++i) t.sliceAdc[i] = t.sliceAdc[2 * i] + t.sliceAdc[2 * i + 1];
    std::fill(t.sliceAdc + RateSlices / 2, t.sliceAdc + RateSlices, 0);
    t.sliceWidth *= 2;
  }
  while (sliceBlock / t.syncSliceWidth >= static_cast<std::int64_t>(SyncSlices)) {
    for (std::size_t m = 0; m < ModuleCount; ++m) {
      for (std::size_t i = 0; i < SyncSlices / 2; ++i) {
        SyncSpan both = t.sliceSync[m][2 * i];
        addSpan(both, t.sliceSync[m][2 * i + 1]);
        t.sliceSync[m][i] = both;
      }
      std::fill(t.sliceSync[m] + SyncSlices / 2, t.sliceSync[m] + SyncSlices, SyncSpan{});
    }
    t.syncSliceWidth *= 2;
  }
  return {static_cast<std::size_t>(sliceBlock / t.sliceWidth), static_cast<std::size_t>(sliceBlock / t.syncSliceWidth)};
}

void checkBlockInto(CheckPart &part, const std::uint32_t *block, std::int64_t number) {
  const auto [slice, syncSlice] = slicesOf(part, number - Facts->firstBlock);
  BlockCheck check{part, *Facts, number, syncSlice};
  walkItems(payload(block), dataLength(block), check);
  part.totals.beforeFirstSync += check.beforeFirstSync;
  part.totals.sliceAdc[slice] += check.adcItems;
}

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
  for (std::size_t k = 0; k < ItemKindCount; ++k) facts.kinds[k] += part.totals.kinds[k];
  for (std::size_t c = 0; c < InfoCodeCount; ++c) facts.codes[c] += part.totals.codes[c];
  facts.itemsNotWalked += part.totals.itemsNotWalked;
  facts.wordsPastBlock += part.totals.wordsPastBlock;
  facts.beforeFirstSync += part.totals.beforeFirstSync;

  // A SYNC100 time that went back across the seam between two parts is
  // found only here: at most one a module, each the first SYNC100 of its
  // module in this part.
  Finding seam;
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    ModuleFacts &into = facts.modules[m];
    const ModulePart &from = part.totals.modules[m];
    into.hits += from.hits;
    for (std::size_t c = 0; c < InfoCodeCount; ++c) into.info[c] += from.info[c];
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
      into.sync100 += from.sync100;
      into.syncBack += from.syncBack;
    }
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

/// Clears a part for a run of blocks whose slices are as wide as the facts' are.
void startPart(CheckPart &part, const CheckFacts &facts) {
  // Everything but the places of the findings, which are read only up to
  // `kept`: pages never written cost no memory.
  std::memset(part.channelItems, 0, sizeof part.channelItems);
  std::memset(part.bins, 0, sizeof part.bins);
  std::memset(part.valueSeen, 0, sizeof part.valueSeen);
  part.totals = {};
  part.totals.sliceWidth = facts.sliceWidth;
  part.totals.syncSliceWidth = facts.syncSliceWidth;
  for (Finding &f : part.findings) f.count = f.kept = 0;
}

}  // namespace

void startCheck(CheckFacts &facts, const char *path, std::int64_t firstBlock, std::int64_t expectedBlocks) {
  new (&facts) CheckFacts();
  facts.path = path;
  facts.firstBlock = firstBlock;
  // Slices wide enough for the blocks expected, so that parallel parts
  // share one width; a run that grows past them merges slices as it goes.
  facts.sliceWidth = sliceWidthFor(expectedBlocks, RateSlices);
  facts.syncSliceWidth = sliceWidthFor(expectedBlocks, SyncSlices);
  Facts = &facts;
  startPart(Parts[0], facts);
  PartsUsed = 1;
}

bool checkBlock(const std::uint32_t *block, std::int64_t number) {
  checkBlockInto(Parts[0], block, number);
  return true;
}

unsigned checkThreadsFor(std::int64_t blocks) {
  // The cores this process may run on, which taskset and containers limit.
  cpu_set_t allowed;
  const unsigned cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? std::max(1, CPU_COUNT(&allowed)) : 1;
  const std::int64_t worthIt = std::max<std::int64_t>(1, blocks / BlocksPerPart);
  return static_cast<unsigned>(std::min<std::int64_t>({cores, MaxParts, worthIt}));
}

/// Checks blocks [first, first + count) of `fd` into `part`, with its own
/// buffer; `progress`, if given, is told of each block done by any thread.
static void checkRange(CheckPart &part, int fd, std::int64_t first, std::int64_t count,
                       std::atomic<std::int64_t> &blocksDone, void (*progress)(std::uint64_t)) {
  alignas(64) static thread_local std::uint32_t buffer[BlockWords];
  for (std::int64_t number = first; number < first + count; ++number) {
    if (const int error = readBlockAt(fd, number, buffer)) {
      part.totals.readError = error;
      return;
    }
    checkBlockInto(part, buffer, number);
    const std::int64_t done = blocksDone.fetch_add(1, std::memory_order_relaxed) + 1;
    if (progress != nullptr) progress(static_cast<std::uint64_t>(done));
  }
}

int checkInParallel(int fd, std::int64_t first, std::int64_t count, unsigned threads,
                    void (*progress)(std::uint64_t blocksDone)) {
  // Every part has a block at least, and no more parts than there is room for.
  threads = static_cast<unsigned>(std::clamp<std::int64_t>(std::min<std::int64_t>(threads, count), 1, MaxParts));
  std::atomic<std::int64_t> blocksDone{0};
  std::atomic<unsigned> running{0};
  std::thread workers[MaxParts];
  bool onThisThread[MaxParts] = {};
  auto from = [&](unsigned t) { return first + count * t / threads; };
  for (unsigned t = 0; t < threads; ++t) {
    if (t != 0) startPart(Parts[t], *Facts);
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
               {lastBlock + 1, 0, -1, blockOffset(lastBlock + 1)});
  // Nothing checked is not sound: the place is the first block asked for,
  // which the file does not hold whole.
  if (blocks == 0)
    addFinding(facts.findings[static_cast<std::size_t>(FindingKind::NoBlockChecked)],
               {facts.firstBlock, 0, -1, blockOffset(facts.firstBlock)});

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
