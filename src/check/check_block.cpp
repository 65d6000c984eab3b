// The check's count of one block: its consumer of the item walk, which
// counts every item into a part and notes into a chunk where the block is
// damaged. An ADC item, nearly every item of a run, costs two counters
// indexed straight from its word H; everything else is rare.
#include "check/check_part.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

#include "check/counter_sums.h"
#include "format/block_format.h"
#include "format/item_walk.h"

/// Byte offset in the file of item `item` of block `block`: its word H.
static std::uint64_t itemOffset(std::int64_t block, std::int32_t item) {
  return blockOffset(block) + PayloadOffset + static_cast<std::uint64_t>(item - 1) * sizeof(DataItem);
}

void addFinding(Finding &f, const Place &place) {
  ++f.count;
  if (f.kept < KeptPlaces) f.places[f.kept++] = place;
}

[[gnu::noinline]] static void addFinding(CheckChunk &chunk, FindingKind kind, const Place &place) {
  const auto k = static_cast<std::size_t>(kind);
  ChunkFinding &f = chunk.findings[k];
  ++f.count;
  if (f.places.size() < KeptPlaces && !chunk.placesFull[k].load(std::memory_order_relaxed)) f.places.push_back(place);
}

static void addCarry(std::uint64_t &total) { std::atomic_ref<std::uint64_t>(total).fetch_add(256, std::memory_order_relaxed); }

/// Notes that module `m` of `facts` is written.
static void touchModule(CheckFacts &facts, std::size_t m) { touchModules(facts, moduleBit(m)); }

/// A channel counter of `part` wrapped: its 256 items go into the facts.
[[gnu::always_inline]] static inline void channelWrapped(CheckFacts &facts, std::size_t index) {
  const std::size_t module = (index >> (AdcAsicBits + AdcChannelBits)) % ModuleCount;
  touchModule(facts, module);
  ModuleFacts &m = facts.modules[module];
  addCarry(m.channelItems[(index >> AdcChannelBits) % AsicCount][index % ChannelCount]);
  if (index >> (AdcModuleBits + AdcAsicBits + AdcChannelBits) != 0) addCarry(m.hits);
}

/// A value counter wrapped: its 256 items go into the facts' spectrum.
[[gnu::always_inline]] static inline void valueWrapped(CheckPart &part, CheckFacts &facts, std::size_t index) {
  part.wrapped[index / 64] |= std::uint64_t{1} << (index % 64);
  ++part.valueWraps[index / AdcValueCount];
  part.valueWrapSums[index / AdcValueCount] += 256 * (index % AdcValueCount);
  touchModule(facts, index / AdcValueCount);
  ModuleFacts &m = facts.modules[index / AdcValueCount];
  const std::size_t value = index % AdcValueCount;
  addCarry(value == 0 ? m.atZero : value == AdcSaturated ? m.saturated : m.spectrum[value / ValuesPerBin]);
}

/// The check's use of the walk, for one block: counts, and findings with their places.
namespace {

struct BlockCheck {
  CheckPart &part;
  CheckChunk &chunk;
  CheckFacts &facts;
  std::int64_t block;
  bool syncSeen = false;
  std::uint64_t lastSync = 0;  // the block's last SYNC100 time
  std::uint64_t clock = 0;     // its highest SYNC100 time, where syncSeen
  std::uint64_t adcItems = 0, discItems = 0;

  /// Item `item`'s place; about `module` if given.
  Place at(std::int32_t item) const { return {block, item, 0, itemOffset(block, item)}; }
  Place at(std::int32_t item, std::uint32_t module) const { return {block, item, module + 1, itemOffset(block, item)}; }

  void blockLength(std::int32_t DataLength, std::int32_t words) {
    const Place lengthWord = {block, 0, 0, blockOffset(block) + DataLengthOffset};
    if (DataLength < 0) {
      addFinding(chunk, FindingKind::NegativeLength, lengthWord);
    } else if (static_cast<std::size_t>(DataLength) > PayloadCapacity) {
      addFinding(chunk, FindingKind::LengthPastBlock, lengthWord);
      part.totals.wordsPastBlock += static_cast<std::uint64_t>(DataLength / 4 - words);
    } else if (DataLength % sizeof(DataItem) != 0) {
      addFinding(chunk, FindingKind::LengthNotWholeItems, lengthWord);
    }
  }

  // Only H is used: the fields the walk takes out go unused, and the compiler drops them.
  void adc(std::int32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t H,
           std::uint32_t, std::uint64_t) {
    const std::size_t channel = channelIndex(H);
    if (++part.channelItems[channel] == 0) [[unlikely]]
      channelWrapped(facts, channel);
    const std::size_t value = valueIndex(H);
    if (++part.values[value] == 0) [[unlikely]]
      valueWrapped(part, facts, value);
    ++adcItems;
  }

  void info(std::uint32_t m, std::uint32_t code) {
    ++part.totals.codes[code];
    ++part.totals.modules[m].info[code];
  }

  void pause(std::int32_t item, std::uint32_t m, std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t TS) {
    info(m, static_cast<std::uint32_t>(InfoCode::Pause));
    chunk.orderedModules |= moduleBit(m);
    ModuleOrder &module = chunk.modules[m];
    // A PAUSE while paused leaves the pause begun at the first.
    if (!module.pauseOpen) module.pauseTime = TS;
    if (!module.pauseSeen) module.leadingPause = true;
    module.pauseSeen = true;
    module.pauseOpen = true;
    module.lastPause = at(item, m);
  }

  void resume(std::int32_t, std::uint32_t m, std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t TS) {
    info(m, static_cast<std::uint32_t>(InfoCode::Resume));
    chunk.orderedModules |= moduleBit(m);
    ModuleOrder &module = chunk.modules[m];
    if (module.pauseOpen) {
      ChunkTimeline &t = chunk.timeline;
      t.segmentPaused[m] += TS > module.pauseTime ? TS - module.pauseTime : 0;
      t.pausedModules |= moduleBit(m);
      ++t.pauseCount;
      const bool kept = t.pauses.size() < KeptPauses;
      if (kept) t.pauses.push_back({module.pauseTime, TS, block, m});
      if (module.leadingPause && !module.resumed) {
        module.leadingEnded = true;
        module.leadingFrom = module.pauseTime;
        module.leadingTo = TS;
        module.leadingBlock = block;
        module.leadingSpan = kept ? t.pauses.size() : 0;
      }
    } else if (!module.pauseSeen) {
      module.resumeFirst = true;
      module.firstResume = TS;
      module.firstResumeBlock = block;
    }
    module.resumed = true;
    module.pauseSeen = true;
    module.pauseOpen = false;
  }

  void sync100(std::int32_t item, std::uint32_t m, std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t TS) {
    chunk.orderedModules |= moduleBit(m);
    ModuleOrder &module = chunk.modules[m];
    if (!module.syncSeen) {
      module.syncSeen = true;
      module.firstSync = TS;
      module.firstSyncPlace = at(item, m);
    } else if (TS < module.lastSync) {
      ++part.totals.modules[m].syncBack;
      ++module.sync.wentBack;
      addFinding(chunk, FindingKind::Sync100WentBack, at(item, m));
      chunk.lastSyncBack = at(item, m);
    }
    module.lastSync = TS;
    addTime(module.sync, TS);
    ++part.totals.modules[m].sync100;
    info(m, static_cast<std::uint32_t>(InfoCode::Sync100));
    if (!syncSeen) part.totals.beforeFirstSync += adcItems + discItems;
    if (!syncSeen || TS > clock) clock = TS;
    if (!chunk.timeline.syncSeen) {
      chunk.timeline.syncSeen = true;
      chunk.timeline.firstSync = TS;
    }
    syncSeen = true;
    lastSync = TS;
  }

  void wrHigh(std::int32_t, std::uint32_t m, std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t) {
    info(m, static_cast<std::uint32_t>(InfoCode::WrHigh));
  }

  void disc(std::int32_t, std::uint32_t m, std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t) {
    info(m, static_cast<std::uint32_t>(InfoCode::Disc));
    ++discItems;
  }

  void undefinedCode(std::int32_t item, std::uint32_t m, std::uint32_t code, std::uint32_t, std::uint32_t) {
    info(m, code);
    addFinding(chunk, FindingKind::UndefinedCode, at(item));
  }

  void waveForm(std::int32_t item, std::int32_t wordsLeft) {
    ++part.totals.kinds[static_cast<std::size_t>(ItemKind::WaveForm)];
    part.totals.itemsNotWalked += static_cast<std::uint64_t>(wordsLeft / 2);
    addFinding(chunk, FindingKind::WaveForm, at(item));
  }

  void badItem(std::int32_t item, std::int32_t, std::int32_t wordsLeft, std::uint32_t, std::uint32_t) {
    ++part.totals.kinds[static_cast<std::size_t>(ItemKind::Bad)];
    part.totals.itemsNotWalked += static_cast<std::uint64_t>(wordsLeft / 2);
    addFinding(chunk, FindingKind::BadItem, at(item));
  }
};

}  // namespace

void widenRateSlices(std::uint64_t (&slices)[RateSlices], std::int64_t &width, std::int64_t sliceBlock) {
  while (sliceBlock / width >= static_cast<std::int64_t>(RateSlices)) {
    for (std::size_t i = 0; i < RateSlices / 2; ++i) slices[i] = slices[2 * i] + slices[2 * i + 1];
    std::fill(slices + RateSlices / 2, slices + RateSlices, 0);
    width *= 2;
  }
}

void widenSyncSlices(SyncSpan (&slices)[ModuleCount][SyncSlices], std::int64_t &width, std::int64_t sliceBlock) {
  while (sliceBlock / width >= static_cast<std::int64_t>(SyncSlices)) {
    for (SyncSpan(&module)[SyncSlices] : slices) {
      for (std::size_t i = 0; i < SyncSlices / 2; ++i) {
        SyncSpan both = module[2 * i];
        addSpan(both, module[2 * i + 1]);
        module[i] = both;
      }
      std::fill(module + SyncSlices / 2, module + SyncSlices, SyncSpan{});
    }
    width *= 2;
  }
}

/// Notes in `part` the modules of the ADC items that walkItems walks in a
/// block: those before the first bad or wave-form item.
static void noteAdcModules(CheckPart &part, const std::uint32_t *payload, std::int32_t DataLength) {
  const std::int32_t words = payloadWords(DataLength);
  std::uint64_t modules = part.adcModules;
  for (std::int32_t i = 0; i + 1 < words && modules != AllModules; i += 2) {
    const std::uint32_t H = payload[i];
    if (H >= static_cast<std::uint32_t>(ItemKind::Adc) << KindShift)
      modules |= moduleBit(adcModule(H));
    else if (H < static_cast<std::uint32_t>(ItemKind::Info) << KindShift)
      break;
  }
  part.adcModules = modules;
}

/// The ADC items of each module that `part` has counted since it was cleared.
static void countedAdc(const CheckPart &part, std::uint64_t (&counted)[ModuleCount]) {
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    counted[m] = 0;
    if ((part.adcModules & moduleBit(m)) == 0) continue;
    counted[m] = part.valueWraps[m] * 256 + counterItems(part.values + m * AdcValueCount);
  }
}

/// The walk of a block that only counts its ADC items by module.
struct ModuleItems {
  std::uint64_t items[ModuleCount] = {};
  void blockLength(std::int32_t, std::int32_t) {}
  void adc(std::int32_t, std::uint32_t, std::uint32_t, std::uint32_t m, std::uint32_t, std::uint32_t, std::uint32_t,
           std::uint32_t, std::uint64_t) {
    ++items[m];
  }
  void pause(std::int32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t) {}
  void resume(std::int32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t) {}
  void sync100(std::int32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t) {}
  void wrHigh(std::int32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t) {}
  void disc(std::int32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t) {}
  void undefinedCode(std::int32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
  void waveForm(std::int32_t, std::int32_t) {}
  void badItem(std::int32_t, std::int32_t, std::int32_t, std::uint32_t, std::uint32_t) {}
};

/// The window's share of walked block `number`: its items join the chunk's
/// open blocks, which are closed first where its items go to another bin,
/// and at the chunk's last block. A bin changes every few thousand blocks,
/// so that a block is walked a second time only that often.
static void windowBlock(CheckPart &part, CheckChunk &chunk, const CheckFacts &facts, const std::uint32_t *block,
                        std::int64_t number, const BlockCheck &check) {
  std::uint64_t counted[ModuleCount];
  if (windowBlockMoves(chunk.window, check.syncSeen, check.lastSync, check.adcItems)) {
    ModuleItems own;
    walkItems(payload(block), dataLength(block), own);
    countedAdc(part, counted);
    for (std::size_t m = 0; m < ModuleCount; ++m) counted[m] -= own.items[m];
    closeWindowBlocks(chunk.window, part.windowMark, counted);
  }
  openWindowBlock(chunk.window, check.syncSeen, check.lastSync, facts.window.binSteps, check.adcItems);
  if (number == chunk.first + chunk.blocks - 1) closeChunkWindow(part, chunk, part.windowMark);
}

void closeChunkWindow(const CheckPart &part, CheckChunk &chunk, std::uint64_t (&mark)[ModuleCount]) {
  std::uint64_t counted[ModuleCount];
  countedAdc(part, counted);
  closeWindowBlocks(chunk.window, mark, counted);
}

void closeTimelineSegment(const CheckPart &part, CheckChunk &chunk, std::uint64_t (&items)[ModuleCount],
                          std::uint64_t (&values)[ModuleCount]) {
  ChunkTimeline &t = chunk.timeline;
  if (!t.open) return;
  TimelineSegment segment = t.current;
  const std::size_t before = t.entries.size();
  // The segment's ADC items, all modules: the modules counted before are
  // looked at first, and once theirs add up to it the rest have none, so
  // that the counters of modules the run lacks are not read.
  std::uint64_t left = t.openItems;
  const std::uint64_t modules = part.adcModules;
  std::uint64_t seen = 0;
  for (std::size_t m = 0; m < ModuleCount; ++m)
    if (items[m] != 0) seen |= moduleBit(m);
  for (const std::uint64_t group : {modules & seen, modules & ~seen}) {
    for (std::uint64_t rest = group; rest != 0 && left != 0; rest &= rest - 1) {
      const auto m = static_cast<std::uint32_t>(__builtin_ctzll(rest));
      const CounterSums sums = counterSums(part.values + m * AdcValueCount);
      const std::uint64_t counted = part.valueWraps[m] * 256 + sums.items;
      if (counted == items[m]) continue;
      const std::uint64_t sum = part.valueWrapSums[m] + sums.values;
      t.entries.push_back({m, counted - items[m], sum - values[m], t.segmentPaused[m]});
      t.segmentPaused[m] = 0;
      left -= counted - items[m];
      items[m] = counted;
      values[m] = sum;
    }
  }
  // The pauses of modules with no item in the segment.
  for (std::uint64_t rest = t.pausedModules; rest != 0; rest &= rest - 1) {
    const auto m = static_cast<std::uint32_t>(__builtin_ctzll(rest));
    if (t.segmentPaused[m] != 0) t.entries.push_back({m, 0, 0, t.segmentPaused[m]});
    t.segmentPaused[m] = 0;
  }
  t.pausedModules = 0;
  // The entries in the modules' order, as one pass over them gives them.
  std::sort(t.entries.begin() + static_cast<std::ptrdiff_t>(before), t.entries.end(),
            [](const ModuleEntry &a, const ModuleEntry &b) { return a.module < b.module; });
  segment.entries = t.entries.size() - before;
  t.segments.push_back(segment);
  t.open = false;
  t.openItems = 0;
}

/// Before block `number` is walked: the open segment is closed where the
/// block lies in another window.
static void timelineBefore(CheckPart &part, CheckChunk &chunk, const CheckFacts &facts, std::int64_t number) {
  ChunkTimeline &t = chunk.timeline;
  if (t.width == 0)
    t.width = std::max(facts.timelineWidthStart, sliceWidthFor(chunk.first - facts.firstBlock + 1, TimelineWindows));
  const std::int64_t window = (number - facts.firstBlock) / t.width;
  if (t.open && window != t.window) closeTimelineSegment(part, chunk, part.timelineMark, part.timelineValueMark);
  if (!t.open) {
    t.open = true;
    t.window = window;
    t.current = TimelineSegment{};
    t.current.first = number;
  }
}

/// After block `number` is walked: its clock, and the segment closed at the chunk's last block.
static void timelineAfter(CheckPart &part, CheckChunk &chunk, std::int64_t number, const BlockCheck &check) {
  ChunkTimeline &t = chunk.timeline;
  if (check.syncSeen) {
    TimelineSegment &s = t.current;
    const std::uint64_t clock = check.clock;
    if (!t.clocked) {
      t.firstClock = clock;
      t.firstClockBlock = number;
    } else if (clock > t.lastClock && clock - t.lastClock > s.step) {
      s.step = clock - t.lastClock;
      s.stepBlock = number;
      s.stepClock = clock;
    }
    if (!s.timed) s.firstClock = clock;
    s.timed = true;
    s.lastClock = clock;
    t.clocked = true;
    t.lastClock = clock;
  }
  t.openItems += check.adcItems;
  if (number == chunk.first + chunk.blocks - 1) closeTimelineSegment(part, chunk, part.timelineMark, part.timelineValueMark);
}

/// Walks block `number` into the part and chunk; its ADC items.
static std::uint64_t walkBlock(CheckPart &part, CheckChunk &chunk, CheckFacts &facts, const std::uint32_t *block,
                               std::int64_t number) {
  BlockCheck check{part, chunk, facts, number};
  timelineBefore(part, chunk, facts, number);
  walkItems(payload(block), dataLength(block), check);
  if (!check.syncSeen) part.totals.beforeFirstSync += check.adcItems + check.discItems;
  if (facts.windowed) windowBlock(part, chunk, facts, block, number, check);
  timelineAfter(part, chunk, number, check);
  return check.adcItems;
}

void checkBlockInto(CheckPart &part, CheckChunk &chunk, CheckFacts &facts, const std::uint32_t *block,
                    std::int64_t number) {
  if (!facts.noChecksums) addChecksums(chunk.sums, block, BlockSize);
  if (part.blocks < ExactModuleBlocks)
    noteAdcModules(part, payload(block), dataLength(block));
  else if (part.blocks == ExactModuleBlocks)
    part.adcModules = AllModules;
  ++part.blocks;
  const std::int64_t sliceBlock = number - facts.firstBlock;
  CheckPart::Totals &t = part.totals;
  widenRateSlices(t.sliceAdc, t.sliceWidth, sliceBlock);
  const std::uint64_t adcItems = walkBlock(part, chunk, facts, block, number);
  t.sliceAdc[static_cast<std::size_t>(sliceBlock / t.sliceWidth)] += adcItems;
}

// A short run's check spent more on faulting in its tables page by page than
// on walking its blocks; one call maps them all. Where the kernel cannot
// (before Linux 5.14), they fault in as they are touched.
void prefault(void *at, std::size_t bytes) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(at) + page - 1) / page * page;
  const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(at) + bytes) / page * page;
  if (to > from) (void)madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE);
}

void startPart(CheckPart &part, std::int64_t sliceWidth) {
  if (!part.mapped) prefault(&part, sizeof part);
  part.mapped = true;
  // Only the tables the part's last use may have counted into are cleared:
  // the others are zero still. A short run's check cleared more than it walked.
  constexpr std::size_t PerModule = AsicCount * ChannelCount;
  for (std::uint64_t modules = part.adcModules; modules != 0; modules &= modules - 1) {
    const auto m = static_cast<std::size_t>(__builtin_ctzll(modules));
    std::memset(part.channelItems + m * PerModule, 0, PerModule);
    std::memset(part.channelItems + (ModuleCount + m) * PerModule, 0, PerModule);
    std::memset(part.values + m * AdcValueCount, 0, AdcValueCount);
    std::memset(part.wrapped + m * AdcValueCount / 64, 0, AdcValueCount / 8);
  }
  part.adcModules = 0;
  std::fill(std::begin(part.valueWraps), std::end(part.valueWraps), 0);
  std::fill(std::begin(part.windowMark), std::end(part.windowMark), 0);
  std::fill(std::begin(part.valueWrapSums), std::end(part.valueWrapSums), 0);
  std::fill(std::begin(part.timelineMark), std::end(part.timelineMark), 0);
  std::fill(std::begin(part.timelineValueMark), std::end(part.timelineValueMark), 0);
  part.blocks = 0;
  part.totals = {};
  part.totals.sliceWidth = sliceWidth;
}

void startChunk(CheckChunk &chunk, std::int64_t first, std::int64_t blocks, const std::atomic<bool> *placesFull) {
  chunk.placesFull = placesFull;
  chunk.first = first;
  chunk.blocks = blocks;
  chunk.sums = Checksums{};
  for (std::uint64_t modules = chunk.orderedModules; modules != 0; modules &= modules - 1)
    chunk.modules[__builtin_ctzll(modules)] = ModuleOrder{};
  chunk.orderedModules = 0;
  chunk.lastSyncBack = Place{};
  if (chunk.window.touched) clearChunkWindow(chunk.window);
  ChunkTimeline &t = chunk.timeline;
  t.width = 0;
  t.open = t.clocked = t.syncSeen = false;
  t.openItems = 0;
  t.segments.clear();
  t.entries.clear();
  t.pauses.clear();
  t.pauseCount = 0;
  for (std::uint64_t rest = t.pausedModules; rest != 0; rest &= rest - 1) t.segmentPaused[__builtin_ctzll(rest)] = 0;
  t.pausedModules = 0;
  for (ChunkFinding &f : chunk.findings) {
    f.count = 0;
    f.places.clear();
  }
}
