// What the check learns about a run: one structure that the collector fills
// in a single pass and that every report writer only reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "check/reference_flags.h"
#include "check/run_window.h"
#include "format/block_format.h"
#include "io/checksums.h"
#include "io/remote_run.h"

// The numbers of the item fields, from their widths.
inline constexpr std::size_t ModuleCount = valuesOf(AdcModuleBits);
inline constexpr std::size_t AsicCount = valuesOf(AdcAsicBits);
inline constexpr std::size_t ChannelCount = valuesOf(AdcChannelBits);
inline constexpr std::size_t AdcValueCount = valuesOf(AdcValueBits);
inline constexpr std::uint32_t AdcSaturated = AdcValueCount - 1;
// The spectrum is kept in bins of this many ADC values; the smallest and
// largest value, and the items at 0 and at AdcSaturated, are kept exactly.
inline constexpr std::size_t SpectrumBins = 256;
inline constexpr std::size_t ValuesPerBin = AdcValueCount / SpectrumBins;
inline constexpr std::size_t InfoCodeCount = valuesOf(InfoCodeBits);
inline constexpr std::size_t ItemKindCount = valuesOf(KindBits);
// An information item's module is as wide as an ADC item's.
static_assert(InfoModuleBits == AdcModuleBits);

// The kinds of finding, in the order the reports show them: problems first.
enum class FindingKind : unsigned {
  NegativeLength,
  LengthPastBlock,
  LengthNotWholeItems,
  BadItem,
  PartialBlock,
  NoBlockChecked,
  ModuleStopped,
  WaveForm,
  UndefinedCode,
  Sync100WentBack,
  PauseWithoutResume,
  RateChanged,
  GainChanged,
  ClockGap,
  Count
};
inline constexpr std::size_t FindingKindCount = static_cast<std::size_t>(FindingKind::Count);

// What each kind is called and whether it makes a run unsound (exit status
// 2); the others are notes.
struct FindingKindInfo {
  FindingKind kind;
  const char *key;   // a stable identifier for scripts, such as "bad_item"
  const char *name;  // a short name for the reports, such as "bad item"
  bool problem;
};

inline constexpr FindingKindInfo FindingKinds[FindingKindCount] = {
    {FindingKind::NegativeLength, "negative_length", "negative length word", true},
    {FindingKind::LengthPastBlock, "length_past_block", "length word past the block", true},
    {FindingKind::LengthNotWholeItems, "length_not_whole_items", "length not whole items", true},
    {FindingKind::BadItem, "bad_item", "bad item", true},
    {FindingKind::PartialBlock, "partial_block", "partial final block", true},
    {FindingKind::NoBlockChecked, "no_block_checked", "no block checked", true},
    {FindingKind::ModuleStopped, "module_stopped", "module stopped", true},
    {FindingKind::WaveForm, "wave_form_item", "wave-form item", false},
    {FindingKind::UndefinedCode, "undefined_code", "undefined information code", false},
    {FindingKind::Sync100WentBack, "sync100_went_back", "SYNC100 time went back", false},
    {FindingKind::PauseWithoutResume, "pause_without_resume", "PAUSE without RESUME", false},
    {FindingKind::RateChanged, "rate_changed", "rate changed", false},
    {FindingKind::GainChanged, "gain_changed", "gain changed", false},
    {FindingKind::ClockGap, "clock_gap", "clock gap", false},
};

constexpr const FindingKindInfo &kindInfo(FindingKind kind) { return FindingKinds[static_cast<std::size_t>(kind)]; }
constexpr bool isProblem(FindingKind kind) { return kindInfo(kind).problem; }
constexpr const char *findingName(FindingKind kind) { return kindInfo(kind).name; }
constexpr const char *findingKey(FindingKind kind) { return kindInfo(kind).key; }

// The table is in the enum's order, and problems come first.
constexpr bool kindsInOrder() {
  for (std::size_t k = 0; k < FindingKindCount; ++k) {
    if (static_cast<std::size_t>(FindingKinds[k].kind) != k) return false;
    if (k > 0 && FindingKinds[k].problem && !FindingKinds[k - 1].problem) return false;
  }
  return true;
}
static_assert(kindsInOrder());

/// The name of information code `code` as the listing spells it ("PAUSE",
/// "WR High"), or nullptr for an undefined code.
const char *infoCodeName(std::size_t code);

/// A stable identifier of a defined code for scripts ("pause", "wr_high"),
/// or nullptr for an undefined code.
const char *infoCodeKey(std::size_t code);

// Where something was found. Blocks are numbered from 1, as the listing's
// summary counts them; items within their block from 1, 0 where the finding
// is about the block itself.
struct Place {
  std::int64_t block = 0;
  std::int32_t item = 0;
  // The module a finding is about (SYNC100, PAUSE), stored as module + 1 so
  // that a Place is all zero bits by default and the tables of places lie
  // in zero pages: 0 is no module. See hasModule() and moduleOf().
  std::uint32_t moduleCode = 0;
  std::uint64_t offset = 0;  // byte offset in the file
};

/// Whether `p` is about one module, and which.
constexpr bool hasModule(const Place &p) { return p.moduleCode != 0; }
constexpr std::uint32_t moduleOf(const Place &p) { return p.moduleCode - 1; }

// The places kept of each kind of finding; the count goes on past them.
inline constexpr std::size_t KeptPlaces = 1000;

struct Finding {
  std::uint64_t count = 0;
  std::size_t kept = 0;
  Place places[KeptPlaces] = {};  // the first `kept` are set
};

// What adds up block by block, and so part by part: one home, so that a new
// counter is added here and in its add, and nowhere else.
struct ModuleCounts {
  std::uint64_t hits = 0;                  // ADC items with the hit bit
  std::uint64_t info[InfoCodeCount] = {};  // information items by code
  std::uint64_t sync100 = 0;               // SYNC100 items
  std::uint64_t syncBack = 0;              // times a SYNC100 time was below the one before
};

inline void addCounts(ModuleCounts &into, const ModuleCounts &from) {
  into.hits += from.hits;
  for (std::size_t c = 0; c < InfoCodeCount; ++c) into.info[c] += from.info[c];
  into.sync100 += from.sync100;
  into.syncBack += from.syncBack;
}

struct ItemCounts {
  std::uint64_t kinds[ItemKindCount] = {};  // by ItemKind
  std::uint64_t codes[InfoCodeCount] = {};  // information items by code
  std::uint64_t itemsNotWalked = 0;         // after a bad or wave-form item
  std::uint64_t wordsPastBlock = 0;         // past the end of a clamped block
  std::uint64_t beforeFirstSync = 0;        // ADC and Disc items before their block's first SYNC100
};

inline void addCounts(ItemCounts &into, const ItemCounts &from) {
  for (std::size_t k = 0; k < ItemKindCount; ++k) into.kinds[k] += from.kinds[k];
  for (std::size_t c = 0; c < InfoCodeCount; ++c) into.codes[c] += from.codes[c];
  into.itemsNotWalked += from.itemsNotWalked;
  into.wordsPastBlock += from.wordsPastBlock;
  into.beforeFirstSync += from.beforeFirstSync;
}

// The run's timeline is kept in this many windows of blocks at the most,
// each timelineWidth blocks wide (a power of two), merged pairwise as the
// run outgrows them, as the rate slices are; each window is timed by the
// SYNC100 times of its blocks.
inline constexpr std::size_t TimelineWindows = 1024;

// A module over the run's timeline: by window, its ADC items, the sum of
// their ADC values, and the SYNC100 steps it was paused, counted in the
// window of the RESUME that ended the pause.
struct ModuleTimeline {
  std::uint64_t windowAdc[TimelineWindows] = {};
  std::uint64_t windowValues[TimelineWindows] = {};
  std::uint64_t windowPaused[TimelineWindows] = {};
};

struct ModuleFacts : ModuleCounts {
  std::uint64_t adc = 0;                                 // ADC items
  std::uint32_t minAdc = 0, maxAdc = 0;                  // smallest and largest ADC value, where adc > 0
  std::uint64_t atZero = 0, saturated = 0;               // ADC items at 0 and at AdcSaturated
  std::uint64_t spectrum[SpectrumBins] = {};             // ADC items by bin of ValuesPerBin values
  std::uint64_t channelItems[AsicCount][ChannelCount] = {};  // ADC items by ASIC and channel
  unsigned asics = 0, channels = 0;                      // ASICs, and ASIC and channel pairs, with an ADC item
  std::uint64_t firstSync = 0, lastSync = 0;             // the first and last SYNC100 time
  bool pauseOpen = false;                                // the last PAUSE has had no RESUME since
  Place lastPause{};
  std::uint64_t pausedSteps = 0;  // SYNC100 steps between a PAUSE and its RESUME, all the run
  std::uint64_t pauseTime = 0;    // where pauseOpen: the time of the PAUSE that opened it
  double liveSeconds = 0;         // derived: its run time less its paused time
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
// Each slice covers sliceWidth blocks (a power of two); when the run
// outgrows them, pairs of slices merge and the width doubles, so any length
// of run fits.
inline constexpr std::size_t RateSlices = 1024;
// Each module's SYNC100 times over the run are kept by slices of their own,
// fewer, each syncSliceWidth blocks wide: one block each in a run of up to
// SyncSlices blocks.
inline constexpr std::size_t SyncSlices = 128;

/// The narrowest width of `slices` slices that covers `blocks` blocks.
constexpr std::int64_t sliceWidthFor(std::int64_t blocks, std::size_t slices) {
  std::int64_t width = 1;
  while (width * static_cast<std::int64_t>(slices) < blocks) width *= 2;
  return width;
}

// The run's clock in one timeline window. A block's clock is its highest
// SYNC100 time, where it has one.
struct ClockWindow {
  bool timed = false;                 // a block of the window has a clock
  std::uint64_t first = 0, last = 0;  // the clock of its first and its last such block
  std::uint64_t step = 0;             // the largest forward step of the clock into one of its blocks from the one before
  std::int64_t stepBlock = 0;         // the block after that step
  std::uint64_t stepClock = 0;        // and its clock
};

// A PAUSE of a module and the RESUME that ended it, by SYNC100 time; the
// block is the RESUME's.
struct PauseSpan {
  std::uint64_t from = 0, to = 0;
  std::int64_t block = 0;
  std::uint32_t module = 0;
};
inline constexpr std::size_t KeptPauses = 1024;

// What a finding of the timeline says beside its place: where it starts in
// run time (seconds since the run's first SYNC100), how long it lasts, in
// seconds and in windows, and its size: the rate or mean ADC value over the
// stretch against the module's level before it (rate_changed,
// gain_changed), its level in items a window (module_stopped), or the gap
// against the clock's usual step (clock_gap); whether it holds at the end.
struct TimelineMark {
  double from = 0, seconds = 0, ratio = 0;
  std::uint64_t windows = 0;
  bool atEnd = false;  // it lasts to the latest window: it holds still
};

// A stretch of good time, seconds since the run's first SYNC100.
struct GoodSpan {
  double from = 0, to = 0;
};
inline constexpr std::size_t KeptGoodSpans = 1024;

// What deriveTimeline works out from the timeline once every block is in.
struct TimelineDerived {
  std::size_t windows = 0;           // the windows that hold checked blocks
  bool timed = false;                // the run has a SYNC100: its windows have run time
  double runSeconds = 0;             // the run's first to its last SYNC100
  std::uint64_t goodSpans = 0;       // the stretches of good time (the first KeptGoodSpans kept)
  double goodSeconds = 0;
  GoodSpan good[KeptGoodSpans] = {};
  // Beside the places of the timeline's findings, one to one.
  TimelineMark marks[4][KeptPlaces] = {};
  // A finding of the timeline holds at the latest window: a module stopped,
  // or a stretch beyond its level goes on to the end (the live alarms).
  bool holdsAtEnd = false;
};

struct CheckFacts : ItemCounts {
  // The file.
  const char *path = nullptr;
  bool sizeKnown = false;        // a regular file: its size is known before reading
  std::uint64_t size = 0;        // bytes in the file, or bytes read where the size is not known
  bool blocksGiven = false;       // --blocks: only some of the blocks are checked
  std::int64_t firstBlock = 0;   // the first block checked, from 1 (set by startCheck)
  std::int64_t blocks = 0;       // whole blocks checked
  std::uint64_t partialBytes = 0;
  // The whole file's checksums, where the check read every byte of it:
  // known where they are wanted and no --blocks range left bytes out.
  bool noChecksums = false;  // set by the caller to compute none; a new check keeps it
  bool checksumsKnown = false;
  Checksums checksums;
  // What the storage of a URL keeps of it, asked after a whole-file check.
  StorageChecksums storage;

  // The items, counted as ItemCounts.
  bool modulePresent[ModuleCount] = {};
  ModuleFacts modules[ModuleCount];

  // ADC items by slice of blocks: slice i covers blocks firstBlock + i * sliceWidth on.
  std::uint64_t sliceAdc[RateSlices] = {};
  std::int64_t sliceWidth = 0;
  // The lowest and highest SYNC100 time of each module in each sync slice,
  // where one came: a time that went back stretches its slice downwards.
  // Sync slice i covers blocks firstBlock + i * syncSliceWidth on.
  SyncSpan sliceSync[ModuleCount][SyncSlices] = {};
  std::int64_t syncSliceWidth = 0;

  Finding findings[FindingKindCount];
  Place lastSyncBack{};  // the latest SYNC100 time that went back, where one did

  // The run's timeline: each module's windows are in its ModuleFacts, the
  // clock's here. Window i holds blocks firstBlock + i * timelineWidth on.
  std::int64_t timelineWidth = 0;
  std::int64_t timelineWidthStart = 0;  // the width the check started at, which chunks read as they run
  ClockWindow clock[TimelineWindows] = {};
  bool clockSeen = false;         // a block with a SYNC100 has been merged
  std::uint64_t clockLast = 0;    // the clock of the latest such block
  bool syncSeen = false;
  std::uint64_t firstSyncTime = 0;  // the run's first SYNC100 time, in block order
  std::uint64_t tick = 0;  // nanoseconds a SYNC100 step lasts (--tick), set by startCheck
  std::uint64_t pauseSpans = 0;      // pauses ended, of every module (the first KeptPauses kept)
  PauseSpan pauses[KeptPauses] = {};
  TimelineDerived timeline;         // derived when the check finishes

  // Each module's ADC items over the latest stretch of run time; a block's
  // items are binned at its last SYNC100 time, or the one before it.
  // Kept only where asked (a live view): the count costs a fifth of the walk.
  bool windowed = false;
  RunWindow window;
  bool windowTimed = false;        // a SYNC100 has been seen
  std::uint64_t windowLastTime = 0;  // the last block's SYNC100 time

  // Against --reference, filled after the check: its bad modules are
  // problems, its warnings notes.
  ReferenceFlags reference;

  // Not facts: the check's notes about this memory. The modules whose facts
  // (and sync slices) it has written, bit m for module m, so that the next
  // check into the same facts clears those alone: every other module is all
  // zero. And whether its pages were mapped in at once, which a first check
  // does.
  std::uint64_t modulesTouched = 0;
  bool mapped = false;

  // Each module's timeline, last: not mapped in at once, so that only the
  // pages of the modules a run has are. The modules whose timeline the
  // merge has written, bit m for module m, are in timelineModules. On cache
  // lines apart from modulesTouched, which the parts read side by side at
  // every counter that wraps while the merge writes these.
  alignas(64) std::uint64_t timelineModules = 0;
  ModuleTimeline timelines[ModuleCount];
};
static_assert(ModuleCount <= 64, "modulesTouched has a bit a module");

/// The bit of module `m` in modulesTouched.
constexpr std::uint64_t moduleBit(std::size_t m) { return std::uint64_t{1} << m; }

/// Sets `bits` in modulesTouched of facts that parts walking side by side
/// set too as the merge does: written only where a bit is new, so that the
/// line stays shared between the cores, not passed from one to another.
inline void touchModules(CheckFacts &facts, std::uint64_t bits) {
  std::atomic_ref<std::uint64_t> touched(facts.modulesTouched);
  if ((touched.load(std::memory_order_relaxed) & bits) != bits) touched.fetch_or(bits, std::memory_order_relaxed);
}

inline constexpr std::uint64_t AllModules = ~std::uint64_t{0} >> (64 - ModuleCount);

/// Items in spectrum bin `bin` of `m`, the exact values 0 and AdcSaturated
/// put back into the first and the last bin.
inline std::uint64_t spectrumBin(const ModuleFacts &m, std::size_t bin) {
  return m.spectrum[bin] + (bin == 0 ? m.atZero : 0) + (bin == SpectrumBins - 1 ? m.saturated : 0);
}

/// How many findings are problems, and how many notes, with the modules
/// flagged bad and warn against a reference.
std::uint64_t problemCount(const CheckFacts &facts);
std::uint64_t noteCount(const CheckFacts &facts);

/// Whether the storage's checksums were held against the run's bytes: it
/// was asked, keeps one, and the check read every byte.
inline bool storageCompared(const CheckFacts &f) {
  return f.storage.asked && f.checksumsKnown && (f.storage.adler32Kept || f.storage.crc32cKept);
}
/// Whether the storage's adler32, and its crc32c, agree with the run's
/// bytes: true where it keeps none.
inline bool storageAdler32Agrees(const CheckFacts &f) {
  return !f.storage.adler32Kept || f.storage.adler32 == adler32Of(f.checksums);
}
inline bool storageCrc32cAgrees(const CheckFacts &f) {
  return !f.storage.crc32cKept || f.storage.crc32c == f.checksums.crc32c;
}
/// A problem: a checksum the storage keeps that the run's bytes do not give.
inline bool storageDiffers(const CheckFacts &f) {
  return storageCompared(f) && !(storageAdler32Agrees(f) && storageCrc32cAgrees(f));
}
// The storage's disagreement as a finding's key and name.
inline constexpr const char *StorageDiffersKey = "storage_checksum_differs";
inline constexpr const char *StorageDiffersName = "storage checksum differs";

/// A module's information items of undefined codes, all codes together.
inline std::uint64_t undefinedInfo(const ModuleFacts &m) {
  std::uint64_t n = 0;
  for (std::size_t code = 0; code < InfoCodeCount; ++code)
    if (infoCodeName(code) == nullptr) n += m.info[code];
  return n;
}

// What the writers show, worked out once here, so that no two of them can
// tell it differently.

/// "sound" or "DAMAGED", the verdict's word.
inline const char *verdictWord(const CheckFacts &f) { return problemCount(f) != 0 ? "DAMAGED" : "sound"; }

/// The last block checked; meaningful only where f.blocks > 0.
inline std::int64_t lastBlock(const CheckFacts &f) { return f.firstBlock + f.blocks - 1; }

/// The rate slices that hold checked blocks, and the blocks in slice `s`
/// (the last may hold fewer than sliceWidth).
inline std::size_t rateSliceCount(const CheckFacts &f) {
  return f.blocks == 0 ? 0 : static_cast<std::size_t>((f.blocks + f.sliceWidth - 1) / f.sliceWidth);
}
inline std::int64_t blocksInRateSlice(const CheckFacts &f, std::size_t s) {
  const std::int64_t start = static_cast<std::int64_t>(s) * f.sliceWidth;
  return f.blocks - start < f.sliceWidth ? f.blocks - start : f.sliceWidth;
}

/// The same for the sync slices.
inline std::size_t syncSliceCount(const CheckFacts &f) {
  return f.blocks == 0 ? 0 : static_cast<std::size_t>((f.blocks + f.syncSliceWidth - 1) / f.syncSliceWidth);
}
inline std::int64_t blocksInSyncSlice(const CheckFacts &f, std::size_t s) {
  const std::int64_t start = static_cast<std::int64_t>(s) * f.syncSliceWidth;
  return f.blocks - start < f.syncSliceWidth ? f.blocks - start : f.syncSliceWidth;
}

