// The check's working part: what it learns from one run of consecutive
// blocks, counted block by block. A single pass fills one part; a check in
// parallel fills one part per thread over neighbouring ranges, and check.cpp
// merges them into the facts in block order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "check_facts.h"

// What a part learns of one module, beside the tables: the counts, and what
// the merge needs to carry SYNC100 time and PAUSE state across a seam.
struct ModulePart : ModuleCounts {
  std::uint64_t firstSync = 0, lastSync = 0;
  Place firstSyncPlace;
  bool pauseSeen = false, pauseOpen = false;
  Place lastPause;
};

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

  struct Totals : ItemCounts {
    ModulePart modules[ModuleCount] = {};
    std::uint64_t sliceAdc[RateSlices] = {};
    SyncSpan sliceSync[ModuleCount][SyncSlices] = {};
    std::int64_t sliceWidth = 0, syncSliceWidth = 0;  // set by startPart; all zero, the parts lie in .bss
    int readError = 0;
  } totals;
  Finding findings[FindingKindCount] = {};
};

inline constexpr std::size_t ZeroBin = SpectrumBins, SaturatedBin = SpectrumBins + 1;


/// Clears `part` for a run of blocks whose slices are as wide as the facts' are.
void startPart(CheckPart &part, const CheckFacts &facts);

/// Counts whole block `number` into `part`; the counters that wrap carry
/// into `facts`, which may be shared with other parts.
void checkBlockInto(CheckPart &part, CheckFacts &facts, const std::uint32_t *block, std::int64_t number);

/// Counts one more of a finding at `place`, keeping the place while there is room.
void addFinding(Finding &finding, const Place &place);
