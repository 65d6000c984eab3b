// The check's working state, in two kinds. A part is one thread's: what adds
// up whatever order the blocks come in (counts, tables, rate slices). A chunk
// is a short run of consecutive blocks, handed to whichever thread is free:
// what depends on the order of the blocks (the places of findings, SYNC100
// time and PAUSE state at its ends, the SYNC100 spans) is kept by chunk, and
// check_collect.cpp merges the chunks in block order. So the facts are the same
// however many threads ran and whichever chunks each took.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "check/check_facts.h"

// The bits of word H that index a part's two ADC tables, straight from the
// item: no field is taken out on its own.
// Hit, module, ASIC and channel: bits 29-12, one counter each.
inline constexpr unsigned ChannelIndexShift = AdcChannelShift;
inline constexpr std::size_t ChannelIndexCount =
    valuesOf(AdcHitBits + AdcModuleBits + AdcAsicBits + AdcChannelBits);
static_assert(AdcChannelShift + AdcChannelBits == AdcAsicShift && AdcAsicShift + AdcAsicBits == AdcModuleShift &&
              AdcModuleShift + AdcModuleBits == AdcHitShift && AdcHitShift + AdcHitBits == KindShift);
// Module and value: bits 28-23 and 11-0, one counter for each value of each module.
inline constexpr std::size_t ValueIndexCount = ModuleCount * AdcValueCount;
static_assert(AdcValueShift == 0);

/// The counters of an ADC item, whose kind's two bits, both set, are taken
/// away rather than masked off: one instruction fewer.
constexpr std::size_t channelIndex(std::uint32_t H) {
  return (H >> ChannelIndexShift) - (static_cast<std::uint32_t>(ItemKind::Adc) << (KindShift - ChannelIndexShift));
}
constexpr std::size_t valueIndex(std::uint32_t H) {
  return ((H >> (AdcModuleShift - AdcValueBits)) & ((ModuleCount - 1) << AdcValueBits)) | (H & (AdcValueCount - 1));
}

struct CheckPart {
  // One byte a counter, so that both tables stay in a core's cache however
  // the items spread. When a counter wraps, its 256 go into the facts
  // (atomically: parts run side by side).
  std::uint8_t channelItems[ChannelIndexCount] = {};  // by channelIndex
  std::uint8_t values[ValueIndexCount] = {};          // by valueIndex
  // The values whose counter has wrapped, so that one back at 0 still counts as seen.
  std::uint64_t wrapped[ValueIndexCount / 64] = {};
  // Each module's value counters that have wrapped, and its ADC items
  // counted when the part's latest open blocks of a run window were closed
  // (or at its start): the window's modules are counted from these.
  std::uint64_t valueWraps[ModuleCount] = {};
  std::uint64_t windowMark[ModuleCount] = {};
  // The same for the timeline: the sum of the values of each module's
  // wrapped counters, 256 each, and each module's ADC items and the sum of
  // their values when the part's latest timeline segment was closed.
  std::uint64_t valueWrapSums[ModuleCount] = {};
  std::uint64_t timelineMark[ModuleCount] = {};
  std::uint64_t timelineValueMark[ModuleCount] = {};

  // The modules, bit m for module m, whose tables may have counted an ADC
  // item since the part was cleared: the tables of every other module are
  // all zero, so that a short run clears and adds up a few of them, not
  // all. The part's first ExactModuleBlocks blocks are looked over for their
  // modules, until every module is seen; from then on every module counts
  // as seen, and the walk of a long run does no more.
  std::uint64_t adcModules = 0;
  std::int64_t blocks = 0;  // blocks counted since the part was cleared
  bool mapped = false;      // its pages were mapped in at once, as its first use does

  struct Totals : ItemCounts {
    ModuleCounts modules[ModuleCount] = {};
    std::uint64_t sliceAdc[RateSlices] = {};
    std::int64_t sliceWidth = 0;  // set by startPart
    int readError = 0;
  } totals;
};

// A part's blocks whose ADC items' modules are noted, one by one.
inline constexpr std::int64_t ExactModuleBlocks = 8;

// What one chunk learns of one module that the merge needs in block order.
struct ModuleOrder {
  bool syncSeen = false, pauseSeen = false, pauseOpen = false;
  // A RESUME came before any PAUSE of the chunk: it ends a pause the chunks
  // before left open, if they did.
  bool resumeFirst = false, resumed = false;
  std::uint64_t firstResume = 0;
  std::int64_t firstResumeBlock = 0;
  std::uint64_t pauseTime = 0;  // where pauseOpen: the time of the PAUSE that opened it
  // Where the chunk's first item of the pair was a PAUSE and a RESUME ended
  // it in the chunk (leadingEnded): its time, its RESUME's block, and its
  // place in the chunk's kept pauses (pauses[leadingSpan - 1], 0 if not
  // kept). A pause the chunks before left open began it earlier.
  bool leadingPause = false, leadingEnded = false;
  std::uint64_t leadingFrom = 0, leadingTo = 0;
  std::int64_t leadingBlock = 0;
  std::size_t leadingSpan = 0;
  std::uint64_t firstSync = 0, lastSync = 0;
  Place firstSyncPlace, lastPause;
  SyncSpan sync;  // the chunk's SYNC100 times; a chunk lies in one sync slice
};

struct ChunkFinding {
  std::uint64_t count = 0;
  std::vector<Place> places;  // the first KeptPlaces, fewer once the facts have all they keep
};

// A stretch of a chunk's consecutive blocks that lie in one timeline window:
// its modules' ADC items and the sum of their values, and its clock.
struct TimelineSegment {
  std::int64_t first = 0;   // its first block
  std::size_t entries = 0;  // its modules' ModuleEntry, the next ones in the chunk's
  bool timed = false;
  std::uint64_t firstClock = 0, lastClock = 0, step = 0, stepClock = 0;
  std::int64_t stepBlock = 0;
};

struct ModuleEntry {
  std::uint32_t module = 0;
  std::uint64_t items = 0, values = 0;
  std::uint64_t paused = 0;  // SYNC100 steps of its pauses begun in the chunk and ended in the segment
};

// What a chunk learns of the timeline, in block order. Its segments are cut
// at the windows of `width` blocks: no wider than the run's windows will be
// when the chunk is merged, so that a segment lies in one of them.
struct ChunkTimeline {
  std::int64_t width = 0;
  bool open = false;          // `current` holds blocks not yet closed into a segment
  std::uint64_t openItems = 0;  // their ADC items, all modules
  std::int64_t window = 0;    // where open: the window of `current`, by `width`
  TimelineSegment current;
  bool clocked = false;       // a block of the chunk has had a clock
  std::uint64_t lastClock = 0;
  std::uint64_t firstClock = 0;  // the clock of its first such block, for the step at the seam
  std::int64_t firstClockBlock = 0;
  bool syncSeen = false;
  std::uint64_t firstSync = 0;  // its first SYNC100 time
  // Room for the segments and entries of most chunks, made before the
  // walkers start (CheckState::makeChunks): a chunk with more takes more.
  static constexpr std::size_t RoomForSegments = 16, RoomForEntries = RoomForSegments * ModuleCount, RoomForPauses = 64;
  std::vector<TimelineSegment> segments;
  std::vector<ModuleEntry> entries;
  // The pauses begun and ended in the chunk: their steps by module for the
  // open segment, how many there were, and the first KeptPauses of them.
  std::uint64_t segmentPaused[ModuleCount] = {};
  std::uint64_t pausedModules = 0;  // bit m: segmentPaused[m] may not be 0
  std::uint64_t pauseCount = 0;
  std::vector<PauseSpan> pauses;
};

struct CheckChunk {
  std::int64_t first = 0, blocks = 0;  // its blocks, from first
  // The check's kinds whose places the facts keep all of: this chunk keeps none of them.
  const std::atomic<bool> *placesFull = nullptr;
  ModuleOrder modules[ModuleCount];
  // The modules whose ModuleOrder is not as made (bit m for module m): a
  // SYNC100, PAUSE or RESUME came. The rest are left alone by the merge and
  // by the chunk's next start.
  std::uint64_t orderedModules = 0;
  ChunkFinding findings[FindingKindCount];
  Place lastSyncBack{};  // its latest SYNC100 time that went back, within it
  ChunkWindow window;
  ChunkTimeline timeline;
  Checksums sums;  // of its blocks' bytes, where the check wants them
};

/// Maps the pages of `bytes` bytes at `at` at once where the kernel can:
/// faster than faulting them in one by one as a first check writes them.
void prefault(void *at, std::size_t bytes);

/// Makes a cleared part in the storage of `part` for a run of blocks whose
/// rate slices are `sliceWidth` wide.
void startPart(CheckPart &part, std::int64_t sliceWidth);

/// Clears `chunk` for `blocks` blocks from `first`, of a check whose kinds
/// with all their places kept are `placesFull`.
void startChunk(CheckChunk &chunk, std::int64_t first, std::int64_t blocks, const std::atomic<bool> *placesFull);

/// Counts whole block `number` into `part` and `chunk`; the counters that
/// wrap carry into `facts`, which may be shared with other parts.
void checkBlockInto(CheckPart &part, CheckChunk &chunk, CheckFacts &facts, const std::uint32_t *block,
                    std::int64_t number);

/// Closes the open blocks of the run window of `chunk`, walked into `part`
/// from `mark` on, as its last block does: for a chunk cut short (a stream's
/// last, or a copy that a snapshot merges, with a copy of the part's mark).
void closeChunkWindow(const CheckPart &part, CheckChunk &chunk, std::uint64_t (&mark)[ModuleCount]);

/// Closes the open timeline segment of `chunk`, walked into `part` with
/// the part's marks `items` and `values` (the part's own, or copies).
void closeTimelineSegment(const CheckPart &part, CheckChunk &chunk, std::uint64_t (&items)[ModuleCount],
                          std::uint64_t (&values)[ModuleCount]);

/// Doubles the width of `slices` (pairs merged) until slice `index` fits.
void widenRateSlices(std::uint64_t (&slices)[RateSlices], std::int64_t &width, std::int64_t sliceBlock);
void widenSyncSlices(SyncSpan (&slices)[ModuleCount][SyncSlices], std::int64_t &width, std::int64_t sliceBlock);

/// Counts one more of a finding at `place`, keeping the place while there is room.
void addFinding(Finding &finding, const Place &place);
