// What the check learns about a run: one structure that the collector fills
// in a single pass and that every report writer only reads.
#pragma once

#include <cstddef>
#include <cstdint>

// The numbers of the item fields, from their widths.
inline constexpr std::size_t ModuleCount = 64;    // 6 bits
inline constexpr std::size_t AsicCount = 16;      // 4 bits
inline constexpr std::size_t ChannelCount = 128;  // 7 bits
inline constexpr std::size_t AdcValueCount = 4096;  // 12 bits
inline constexpr std::uint32_t AdcSaturated = AdcValueCount - 1;
// The spectrum is kept in bins of this many ADC values; the smallest and
// largest value, and the items at 0 and at AdcSaturated, are kept exactly.
inline constexpr std::size_t SpectrumBins = 256;
inline constexpr std::size_t ValuesPerBin = AdcValueCount / SpectrumBins;
inline constexpr std::size_t InfoCodeCount = 16;  // 4 bits
inline constexpr std::size_t ItemKindCount = 4;   // 2 bits

// The kinds of finding, in the order the reports show them: problems first.
enum class FindingKind : unsigned {
  NegativeLength,
  LengthPastCapacity,
  LengthNotWholeItems,
  BadItem,
  PartialBlock,
  WaveForm,
  UndefinedCode,
  SyncBack,
  PauseWithoutResume,
};
inline constexpr std::size_t FindingKindCount = 9;

/// True for the kinds that make a run unsound (exit status 2); the others are notes.
constexpr bool isProblem(FindingKind kind) { return kind <= FindingKind::PartialBlock; }

/// The name of information code `code` as the listing spells it ("PAUSE",
/// "WR High"), or nullptr for an undefined code.
const char *infoCodeName(std::size_t code);

/// A stable identifier of a defined code for scripts ("pause", "wr_high"),
/// or nullptr for an undefined code.
const char *infoCodeKey(std::size_t code);

/// A short name for the reports, such as "bad item".
const char *findingName(FindingKind kind);

/// A stable identifier for scripts, such as "bad_item".
const char *findingKey(FindingKind kind);

// Where something was found. Blocks are numbered from 1, as the listing's
// summary counts them; items within their block from 1, 0 where the finding
// is about the block itself.
struct Place {
  std::int64_t block = 0;
  std::int32_t item = 0;
  std::uint64_t offset = 0;  // byte offset in the file
};

// The places kept of each kind of finding; the count goes on past them.
inline constexpr std::size_t KeptPlaces = 1000;

struct Finding {
  std::uint64_t count = 0;
  std::size_t kept = 0;
  Place places[KeptPlaces] = {};  // the first `kept` are set
};

struct ModuleFacts {
  std::uint64_t adc = 0;                                 // ADC items
  std::uint64_t hits = 0;                                // ADC items with the hit bit
  std::uint32_t minAdc = 0, maxAdc = 0;                  // smallest and largest ADC value, where adc > 0
  std::uint64_t atZero = 0, saturated = 0;               // ADC items at 0 and at AdcSaturated
  std::uint64_t spectrum[SpectrumBins] = {};             // ADC items by bin of ValuesPerBin values
  std::uint64_t channelItems[AsicCount][ChannelCount] = {};  // ADC items by ASIC and channel
  unsigned asics = 0, channels = 0;                      // ASICs, and ASIC and channel pairs, with an ADC item
  std::uint64_t info[InfoCodeCount] = {};                // information items by code
  std::uint64_t sync100 = 0;                             // SYNC100 items
  std::uint64_t firstSync = 0, lastSync = 0;             // their first and last time
  std::uint64_t syncBack = 0;                            // times a SYNC100 time was below the one before
  bool pauseOpen = false;                                // the last PAUSE has had no RESUME since
  Place lastPause{};
};

// SYNC100 times seen in a stretch of blocks.
struct SyncSpan {
  std::uint64_t low = 0, high = 0;
  std::uint32_t wentBack = 0;  // times a SYNC100 time was below the one before
  bool seen = false;
};

/// Widens `span` to take in `time`.
inline void addTime(SyncSpan &span, std::uint64_t time) {
  span.low = span.seen && span.low < time ? span.low : time;
  span.high = span.seen && span.high > time ? span.high : time;
  span.seen = true;
}

/// Widens `into` to take in `from`.
inline void addSpan(SyncSpan &into, const SyncSpan &from) {
  if (!from.seen) return;
  addTime(into, from.low);
  addTime(into, from.high);
  into.wentBack += from.wentBack;
}

// Run-wide shapes are drawn from this many slices of the blocks at the most.
// Each slice covers SliceWidth blocks; when the run outgrows them, pairs of
// slices merge and the width doubles, so any length of run fits.
inline constexpr std::size_t RateSlices = 1024;
// Each module's SYNC100 time over the run is kept by coarser slices, each of
// SyncSliceRatio rate slices.
inline constexpr std::size_t SyncSliceRatio = 8;
inline constexpr std::size_t SyncSlices = RateSlices / SyncSliceRatio;

struct CheckFacts {
  // The file.
  const char *path = nullptr;
  bool sizeKnown = false;        // a regular file: its size is known before reading
  std::uint64_t size = 0;        // bytes in the file, or bytes read where the size is not known
  bool rangeAsked = false;       // --blocks: only some of the blocks are checked
  std::int64_t firstBlock = 0;   // the first block checked, from 1 (set by startCheck)
  std::int64_t blocks = 0;       // whole blocks checked
  std::uint64_t partialBytes = 0;

  // Items.
  std::uint64_t kinds[ItemKindCount] = {};  // by ItemKind
  std::uint64_t codes[InfoCodeCount] = {};  // information items by code
  std::uint64_t itemsNotWalked = 0;         // after a bad or wave-form item
  std::uint64_t wordsPastBlock = 0;         // past the end of a clamped block
  std::uint64_t beforeFirstSync = 0;        // ADC and Disc items before their block's first SYNC100

  bool modulePresent[ModuleCount] = {};
  ModuleFacts modules[ModuleCount];

  // ADC items by slice of blocks: slice i covers blocks firstBlock + i * sliceWidth on.
  std::uint64_t sliceAdc[RateSlices] = {};
  std::int64_t sliceWidth = 0;
  // The lowest and highest SYNC100 time of each module in each sync slice,
  // where one came: a time that went back stretches its slice downwards.
  SyncSpan sliceSync[ModuleCount][SyncSlices] = {};

  Finding findings[FindingKindCount];
};

/// Items in spectrum bin `bin` of `m`, the exact values 0 and AdcSaturated
/// put back into the first and the last bin.
inline std::uint64_t spectrumBin(const ModuleFacts &m, std::size_t bin) {
  return m.spectrum[bin] + (bin == 0 ? m.atZero : 0) + (bin == SpectrumBins - 1 ? m.saturated : 0);
}

/// How many findings are problems, and how many notes.
std::uint64_t problemCount(const CheckFacts &facts);
std::uint64_t noteCount(const CheckFacts &facts);
