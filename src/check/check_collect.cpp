// The facts of a check as they are collected, chunk by chunk in block order
// and part by part in any order.
#include "check/check_collect.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory_resource>
#include <new>
#include <utility>
#include <vector>

#include "check/timeline.h"
#include "format/block_format.h"

namespace {

/// Appends the places of `from`, which follow those of `into` in the file, up to KeptPlaces.
void appendPlaces(Finding &into, std::uint64_t count, const Place *places, std::size_t kept) {
  into.count += count;
  const std::size_t taken = std::min(KeptPlaces - into.kept, kept);
  std::copy(places, places + taken, into.places + into.kept);
  into.kept += taken;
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

/// Zeroes the bytes from `from` up to `to`.
void zeroBetween(void *from, const void *to) {
  std::memset(from, 0, static_cast<std::size_t>(static_cast<const char *>(to) - static_cast<char *>(from)));
}

/// Makes `facts`, as a check left them (or made by default), as made by
/// default, which is all zero bytes: the modules and sync slices that check
/// wrote, and the places it kept, are cleared, and everything around them,
/// but not the megabytes that are zero still.
void clearFacts(CheckFacts &facts) {
  const std::uint64_t touched = facts.modulesTouched;
  zeroBetween(&facts, facts.modules);
  for (std::uint64_t modules = touched; modules != 0; modules &= modules - 1) {
    const auto m = static_cast<std::size_t>(__builtin_ctzll(modules));
    zeroBetween(&facts.modules[m], &facts.modules[m] + 1);
    zeroBetween(facts.sliceSync[m], facts.sliceSync[m] + SyncSlices);
  }
  zeroBetween(facts.modules + ModuleCount, facts.sliceSync);
  zeroBetween(facts.sliceSync + ModuleCount, facts.findings);
  for (Finding &f : facts.findings) {
    const std::size_t kept = std::min(f.kept, KeptPlaces);
    zeroBetween(&f, f.places);
    zeroBetween(f.places, f.places + kept);
  }
  const std::uint64_t timelines = facts.timelineModules;
  zeroBetween(facts.findings + FindingKindCount, facts.timelines);
  for (std::uint64_t modules = timelines; modules != 0; modules &= modules - 1) {
    ModuleTimeline &t = facts.timelines[__builtin_ctzll(modules)];
    zeroBetween(&t, &t + 1);
  }
}

/// Doubles the width of the timeline (pairs of windows merged) until the
/// window of the block `sliceBlock` blocks after the first fits.
void widenTimeline(CheckFacts &f, std::int64_t sliceBlock) {
  constexpr std::size_t Half = TimelineWindows / 2;
  while (sliceBlock / f.timelineWidth >= static_cast<std::int64_t>(TimelineWindows)) {
    for (std::uint64_t modules = f.timelineModules; modules != 0; modules &= modules - 1) {
      ModuleTimeline &m = f.timelines[__builtin_ctzll(modules)];
      for (std::uint64_t *w : {m.windowAdc, m.windowValues, m.windowPaused}) {
        for (std::size_t i = 0; i < Half; ++i) w[i] = w[2 * i] + w[2 * i + 1];
        std::fill(w + Half, w + TimelineWindows, 0);
      }
    }
    for (std::size_t i = 0; i < Half; ++i) {
      const ClockWindow a = f.clock[2 * i], b = f.clock[2 * i + 1];
      ClockWindow &both = f.clock[i];
      both.timed = a.timed || b.timed;
      both.first = a.timed ? a.first : b.first;
      both.last = b.timed ? b.last : a.last;
      const bool later = b.step > a.step;
      both.step = later ? b.step : a.step;
      both.stepBlock = later ? b.stepBlock : a.stepBlock;
      both.stepClock = later ? b.stepClock : a.stepClock;
    }
    std::fill(f.clock + Half, f.clock + TimelineWindows, ClockWindow{});
    f.timelineWidth *= 2;
  }
}

std::size_t timelineWindowOf(const CheckFacts &f, std::int64_t block) {
  return static_cast<std::size_t>((block - f.firstBlock) / f.timelineWidth);
}

/// A larger step of the clock into `block` than the window's largest so far.
void noteStep(CheckFacts &f, std::uint64_t step, std::int64_t block, std::uint64_t clock) {
  ClockWindow &c = f.clock[timelineWindowOf(f, block)];
  if (step > c.step) {
    c.step = step;
    c.stepBlock = block;
    c.stepClock = clock;
  }
}

/// Adds `steps` paused steps of module `m` in the window of `block`.
void addPaused(CheckFacts &facts, std::uint32_t m, std::uint64_t steps, std::int64_t block) {
  if (steps == 0) return;
  facts.modules[m].pausedSteps += steps;
  facts.timelines[m].windowPaused[timelineWindowOf(facts, block)] += steps;
  touchModules(facts, moduleBit(m));
  facts.timelineModules |= moduleBit(m);
}

/// The chunk's timeline, after those of the chunks before it. `pauses` are
/// the pauses that ended at the seam (begun before the chunk), `begun` the
/// chunk's own pauses that a pause before it began: the chunk's span, its
/// true start, and the steps the chunk did not count.
struct Begun {
  std::size_t span;  // in the chunk's kept pauses, plus one; 0 if not kept
  std::uint64_t from;
  std::uint32_t module;
  std::uint64_t steps;
  std::int64_t block;
};

void mergeTimeline(CheckFacts &facts, const CheckChunk &chunk, std::pmr::vector<PauseSpan> &pauses,
                   const std::pmr::vector<Begun> &begun) {
  const ChunkTimeline &t = chunk.timeline;
  widenTimeline(facts, chunk.first + chunk.blocks - 1 - facts.firstBlock);
  if (t.syncSeen && !facts.syncSeen) {
    facts.syncSeen = true;
    facts.firstSyncTime = t.firstSync;
  }
  // The step at the seam comes before the chunk's own, in block order.
  if (t.clocked && facts.clockSeen && t.firstClock > facts.clockLast)
    noteStep(facts, t.firstClock - facts.clockLast, t.firstClockBlock, t.firstClock);
  std::size_t e = 0;
  std::uint64_t modules = 0;
  for (const TimelineSegment &s : t.segments) {
    const std::size_t w = timelineWindowOf(facts, s.first);
    for (std::size_t k = 0; k < s.entries; ++k, ++e) {
      const ModuleEntry &entry = t.entries[e];
      ModuleTimeline &m = facts.timelines[entry.module];
      m.windowAdc[w] += entry.items;
      m.windowValues[w] += entry.values;
      modules |= moduleBit(entry.module);
      // The module's facts, beside the counts the parts carry into them as
      // they walk, are written only where there is something to add.
      if (entry.paused == 0) continue;
      m.windowPaused[w] += entry.paused;
      facts.modules[entry.module].pausedSteps += entry.paused;
    }
    ClockWindow &c = facts.clock[w];
    if (s.timed) {
      if (!c.timed) c.first = s.firstClock;
      c.timed = true;
      c.last = s.lastClock;
    }
    if (s.step != 0) noteStep(facts, s.step, s.stepBlock, s.stepClock);
  }
  touchModules(facts, modules);
  facts.timelineModules |= modules;
  if (t.clocked) {
    facts.clockSeen = true;
    facts.clockLast = t.lastClock;
  }
  // The pauses that ended at the seam and those the chunk did not count whole.
  for (const PauseSpan &p : pauses) addPaused(facts, p.module, p.to > p.from ? p.to - p.from : 0, p.block);
  for (const Begun &g : begun) addPaused(facts, g.module, g.steps, g.block);
  // The pauses kept: those of the seam and the chunk's, in block order.
  const std::uint64_t ended = pauses.size() + t.pauseCount;
  const std::size_t seam = pauses.size();
  pauses.insert(pauses.end(), t.pauses.begin(), t.pauses.end());
  for (const Begun &g : begun)
    if (g.span != 0) pauses[seam + g.span - 1].from = g.from;
  std::sort(pauses.begin(), pauses.end(), [](const PauseSpan &a, const PauseSpan &b) {
    return a.block != b.block ? a.block < b.block : a.module != b.module ? a.module < b.module : a.from < b.from;
  });
  for (std::size_t i = 0; i < pauses.size() && facts.pauseSpans + i < KeptPauses; ++i)
    facts.pauses[facts.pauseSpans + i] = pauses[i];
  facts.pauseSpans += ended;
}

}  // namespace

CheckState::~CheckState() {
  delete[] streamBlocks;
  for (std::size_t slot = 0; slot < ChunkSlots; ++slot)
    if (chunkMade[slot]) chunk(slot).~CheckChunk();
}

CheckChunk &CheckState::chunk(std::size_t slot) {
  // A slot is used by one thread at a time, and passed on through the
  // merge. Made in place, not taken from the heap: a thread that asks the
  // heap for memory gets an arena of its own.
  if (!chunkMade[slot]) {
    new (chunkBytes[slot]) CheckChunk;
    chunkMade[slot] = true;
  }
  return *std::launder(reinterpret_cast<CheckChunk *>(chunkBytes[slot]));
}

void CheckState::makeChunks(std::int64_t chunks) {
  for (std::size_t slot = 0; slot < ChunkSlots && static_cast<std::int64_t>(slot) < chunks; ++slot) {
    ChunkTimeline &t = chunk(slot).timeline;
    t.segments.reserve(ChunkTimeline::RoomForSegments);
    t.entries.reserve(ChunkTimeline::RoomForEntries);
    t.pauses.reserve(ChunkTimeline::RoomForPauses);
  }
}

void startCheck(CheckState &state, const char *path, std::int64_t firstBlock, std::int64_t expectedBlocks,
                bool blocksGiven, bool sizeKnown) {
  CheckFacts *facts = reinterpret_cast<CheckFacts *>(state.factsBytes);
  // Fresh pages are facts made by default, all zero: a first check maps
  // them at once, a later one clears what the one before it wrote.
  // All but the modules' timelines, which are mapped as the modules that a run has write them.
  if (!facts->mapped)
    prefault(facts, static_cast<std::size_t>(reinterpret_cast<unsigned char *>(facts->timelines) -
                                             reinterpret_cast<unsigned char *>(facts)));
  clearFacts(*facts);
  facts->mapped = true;
  facts->noChecksums = state.noChecksums;
  facts->path = path;
  facts->firstBlock = firstBlock;
  facts->blocksGiven = blocksGiven;
  facts->windowed = state.windowed;
  facts->window.binSteps = state.windowBinSteps;
  facts->tick = state.tick;
  state.sizeKnown = sizeKnown;
  // Slices wide enough for the blocks expected, so that parallel parts
  // share one width; a run that grows past them merges slices as it goes.
  facts->sliceWidth = sliceWidthFor(expectedBlocks, RateSlices);
  facts->syncSliceWidth = sliceWidthFor(expectedBlocks, SyncSlices);
  facts->timelineWidth = facts->timelineWidthStart = facts->sliceWidth;
  state.merge = {};
  state.merge.mergedTo = firstBlock;
  for (std::atomic<bool> &full : state.placesFull) full.store(false);
  state.inOrder = false;
  state.inOrderBlocks = 0;
  std::lock_guard<std::mutex> hold(state.gate.lock);
  state.gate.paused = false;
  state.gate.limit = state.gate.startedEnd = state.gate.left = state.gate.ahead = 0;
  state.gate.chunks = INT64_MAX;
  state.gate.busy = state.gate.partsStarted = 0;
  state.started = true;
  state.finished = state.ending = false;
}

void mergeChunk(CheckFacts &facts, MergeState &merge, const CheckChunk &chunk, std::atomic<bool> *placesFull) {
  appendChecksums(facts.checksums, chunk.sums);
  merge.mergedTo = chunk.first + chunk.blocks;
  widenSyncSlices(facts.sliceSync, facts.syncSliceWidth, chunk.first + chunk.blocks - 1 - facts.firstBlock);
  const auto slice = static_cast<std::size_t>((chunk.first - facts.firstBlock) / facts.syncSliceWidth);

  // A SYNC100 time that went back across the seam with the chunks before is
  // found only here: at most one a module, each the first SYNC100 of its
  // module in this chunk.
  Place seam[ModuleCount];
  std::size_t seams = 0;
  // On the stack, not the heap, for all but a chunk of many pauses: the
  // merge runs on the walkers' threads, and a thread that asks the heap for
  // memory gets an arena of its own.
  alignas(std::max_align_t) std::byte room[16384];
  std::pmr::monotonic_buffer_resource scratch(room, sizeof room);
  std::pmr::vector<PauseSpan> pauses(&scratch);  // ended at the seam, then the chunk's kept
  std::pmr::vector<Begun> begun(&scratch);       // the chunk's pauses begun before it
  if (chunk.orderedModules != 0) {
    pauses.reserve(static_cast<std::size_t>(__builtin_popcountll(chunk.orderedModules)) + chunk.timeline.pauses.size());
    begun.reserve(static_cast<std::size_t>(__builtin_popcountll(chunk.orderedModules)));
  }
  for (std::uint64_t modules = chunk.orderedModules; modules != 0; modules &= modules - 1) {
    const auto m = static_cast<std::size_t>(__builtin_ctzll(modules));
    const ModuleOrder &from = chunk.modules[m];
    ModuleFacts &into = facts.modules[m];
    if (from.syncSeen || from.pauseSeen) touchModules(facts, moduleBit(m));
    if (from.syncSeen) {
      if (!merge.syncMerged[m]) {
        merge.syncMerged[m] = true;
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
      const bool wasOpen = into.pauseOpen;
      if (from.resumeFirst && wasOpen) pauses.push_back({into.pauseTime, from.firstResume, from.firstResumeBlock, static_cast<std::uint32_t>(m)});
      if (from.leadingEnded && wasOpen) {
        // The chunk counted its pause from its own PAUSE: the steps from the
        // one before instead, which may be fewer (by the wrap of unsigned
        // sums, the total comes right).
        const auto steps = [&](std::uint64_t a, std::uint64_t b) { return b > a ? b - a : 0; };
        begun.push_back({from.leadingSpan, into.pauseTime, static_cast<std::uint32_t>(m),
                         steps(into.pauseTime, from.leadingTo) - steps(from.leadingFrom, from.leadingTo),
                         from.leadingBlock});
      }
      // A PAUSE while paused leaves the pause begun at the first.
      if (from.pauseOpen && (from.resumed || !wasOpen)) into.pauseTime = from.pauseTime;
      into.pauseOpen = from.pauseOpen;
      into.lastPause = from.lastPause;
    }
  }

  if (facts.windowed) mergeChunkWindow(facts.window, facts.windowTimed, facts.windowLastTime, chunk.window);
  mergeTimeline(facts, chunk, pauses, begun);
  // The latest time that went back: the chunk's own, or a seam's after it.
  if (chunk.findings[static_cast<std::size_t>(FindingKind::Sync100WentBack)].count != 0)
    facts.lastSyncBack = chunk.lastSyncBack;
  for (std::size_t i = 0; i < seams; ++i)
    if (seam[i].offset > facts.lastSyncBack.offset) facts.lastSyncBack = seam[i];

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
    if (into.kept == KeptPlaces && placesFull != nullptr) placesFull[k].store(true, std::memory_order_relaxed);
  }
}

void addPart(CheckFacts &facts, MergeState &merge, const CheckPart &part) {
  const CheckPart::Totals &t = part.totals;
  addCounts(facts, t);
  // The modules whose counts are not all zero, and those whose tables may not be.
  const std::uint64_t withAdc = part.adcModules;
  std::uint64_t touched = withAdc;
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    static constexpr ModuleCounts None{};
    if (std::memcmp(&t.modules[m], &None, sizeof None) == 0) continue;
    addCounts(facts.modules[m], t.modules[m]);
    touched |= moduleBit(m);
  }
  facts.modulesTouched |= touched;
  // A part that followed a growing run may be narrower than the facts'
  // slices: widened in a copy, so that it counts on at its own width.
  if (t.sliceWidth == facts.sliceWidth) {
    for (std::size_t s = 0; s < RateSlices; ++s) facts.sliceAdc[s] += t.sliceAdc[s];
  } else {
    std::uint64_t slices[RateSlices];
    std::copy(t.sliceAdc, t.sliceAdc + RateSlices, slices);
    std::int64_t width = t.sliceWidth;
    widenRateSlices(slices, width, facts.sliceWidth * static_cast<std::int64_t>(RateSlices) - 1);
    for (std::size_t s = 0; s < RateSlices; ++s) facts.sliceAdc[s] += slices[s];
  }

  // The channel counters, by hit bit, then module, ASIC and channel.
  constexpr std::size_t PerModule = AsicCount * ChannelCount;
  for (std::size_t hit = 0; hit < 2; ++hit) {
    for (std::uint64_t modules = withAdc; modules != 0; modules &= modules - 1) {
      const auto m = static_cast<std::size_t>(__builtin_ctzll(modules));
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
  for (std::uint64_t modules = withAdc; modules != 0; modules &= modules - 1) {
    const auto m = static_cast<std::size_t>(__builtin_ctzll(modules));
    const std::uint8_t *from = part.values + m * AdcValueCount;
    ModuleFacts &into = facts.modules[m];
    for (std::size_t v = 0; v < AdcValueCount; v += 64) {
      std::uint64_t seen = part.wrapped[(m * AdcValueCount + v) / 64];
      for (std::size_t k = 0; k < 64; k += 8) {
        const std::uint64_t w = wordAt(from + v + k);
        seen |= nonZeroBytes(w) << k;
        into.spectrum[(v + k) / ValuesPerBin] += byteSum(w);
      }
      merge.valueSeen[(m * AdcValueCount + v) / 64] |= seen;
    }
    // 0 and AdcSaturated are kept apart from their bins.
    into.spectrum[0] -= from[0];
    into.atZero += from[0];
    into.spectrum[SpectrumBins - 1] -= from[AdcSaturated];
    into.saturated += from[AdcSaturated];
  }
}

void finishCheck(CheckFacts &facts, const MergeState &merge, std::int64_t blocks, std::uint64_t partialBytes,
                 const void *partial, std::uint64_t size, bool sizeKnown) {
  const std::int64_t lastBlock = facts.firstBlock + blocks - 1;
  // Every byte was read where the blocks began at the first and went on to the end.
  if (!facts.noChecksums && facts.firstBlock == 1 && partial != nullptr) {
    addChecksums(facts.checksums, partial, partialBytes);
    facts.checksumsKnown = true;
  }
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
  // A module not touched is all zero, and so are its facts to come.
  for (std::uint64_t modules = facts.modulesTouched; modules != 0; modules &= modules - 1) {
    const auto m = static_cast<std::size_t>(__builtin_ctzll(modules));
    ModuleFacts &module = facts.modules[m];
    // The values seen: the first and the last bit set.
    const std::uint64_t *seen = merge.valueSeen + m * AdcValueCount / 64;
    std::size_t low = 0, high = AdcValueCount / 64;
    while (low < high && seen[low] == 0) ++low;
    while (high > low && seen[high - 1] == 0) --high;
    if (low < high) {
      module.minAdc = static_cast<std::uint32_t>(low * 64 + static_cast<std::size_t>(__builtin_ctzll(seen[low])));
      module.maxAdc = static_cast<std::uint32_t>((high - 1) * 64 + 63 - static_cast<std::size_t>(__builtin_clzll(seen[high - 1])));
    }
    std::uint64_t adc = module.atZero + module.saturated;
    for (std::uint64_t n : module.spectrum) adc += n;
    module.adc = adc;
    // Every ADC item is counted by its channel too: a module without one
    // has no channel to look for, and most modules of a run have none.
    if (adc != 0) {
      for (const auto &asic : module.channelItems) {
        const auto used = static_cast<unsigned>(std::count_if(asic, asic + ChannelCount, [](std::uint64_t n) { return n != 0; }));
        module.channels += used;
        module.asics += used != 0;
      }
    }
    facts.kinds[static_cast<std::size_t>(ItemKind::Adc)] += adc;

    bool anyInfo = false;
    for (std::uint64_t n : module.info) anyInfo = anyInfo || n != 0;
    facts.modulePresent[m] = adc != 0 || anyInfo;
    if (module.pauseOpen) addFinding(open, module.lastPause);
  }
  for (std::size_t c = 0; c < InfoCodeCount; ++c) facts.kinds[static_cast<std::size_t>(ItemKind::Info)] += facts.codes[c];
  // Modules were visited in their order; the places read best in the file's.
  std::sort(open.places, open.places + open.kept, [](const Place &a, const Place &b) { return a.offset < b.offset; });
  deriveTimeline(facts);
}

std::int64_t streamChunkBlocks(std::int64_t sliceBlock) {
  return std::min(StreamChunkBlocks, sliceWidthFor(sliceBlock + 1, SyncSlices));
}


void enterChunk(SnapshotGate &gate, std::int64_t c) {
  std::unique_lock<std::mutex> hold(gate.lock);
  while (gate.paused && c >= gate.limit) gate.changed.wait(hold);
  ++gate.busy;
  gate.startedEnd = std::max(gate.startedEnd, c + 1);
}

bool tryEnterChunk(SnapshotGate &gate, std::int64_t c) {
  std::lock_guard<std::mutex> hold(gate.lock);
  if (gate.paused && c >= gate.limit) return false;
  ++gate.busy;
  gate.startedEnd = std::max(gate.startedEnd, c + 1);
  return true;
}

void leaveChunk(SnapshotGate &gate) {
  std::lock_guard<std::mutex> hold(gate.lock);
  --gate.busy;
  ++gate.left;
  if (gate.paused) gate.changed.notify_all();
}

void partStarted(SnapshotGate &gate, unsigned t) {
  std::lock_guard<std::mutex> hold(gate.lock);
  gate.partsStarted |= 1u << t;
}
