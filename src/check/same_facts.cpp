/*
 * Tells whether two checks came to the same facts, and names the first field that differs with
 * both its values. compareFacts hands one Comparison down through the helpers; once it has met a
 * difference each later call changes nothing, so the order of the calls decides which field is
 * named. The modules' facts, slices and timelines are picked by masks of what either side wrote,
 * which works only while unwritten ones are all zero; unwrittenModulesZero tests that rule. The
 * size sums at the top tie the list of compared fields to the layout of the facts.
 */
#include "check/same_facts.h"

#include <algorithm>
#include <cstring>
#include <string_view>

// Every field is compared below but modulesTouched and mapped, the check's
// notes about the memory (and timelineModules, which says which modules'
// timelines to compare), and timelineWidthStart, the check's about its
// chunks, which are no facts (modulesTouched says which
// modules to compare). A field added to the facts changes their
// size and stops the build here, until it is compared too and the size put
// right. timelineModules starts a cache line: 8 bytes of padding before it,
// and 56 at the end of the facts, whose size is a whole number of lines.
static_assert(sizeof(Place) == 24 && sizeof(SyncSpan) == 24);
// The 3 are the single counters itemsNotWalked, wordsPastBlock and beforeFirstSync, beside the two
// arrays.
static_assert(sizeof(ItemCounts) == 8 * (ItemKindCount + InfoCodeCount + 3));
static_assert(sizeof(ModuleCounts) == 8 * (InfoCodeCount + 3));
static_assert(sizeof(ModuleFacts) == sizeof(ModuleCounts) + 8 + 8 + 16 + 8 * (SpectrumBins + AsicCount * ChannelCount) +
                                         8 + 16 + 8 + 24 + 8 + 8 + 8);
static_assert(sizeof(ModuleTimeline) == 3 * 8 * TimelineWindows);
static_assert(sizeof(ClockWindow) == 48 && sizeof(PauseSpan) == 32 && sizeof(TimelineMark) == 40 && sizeof(GoodSpan) == 16);
static_assert(sizeof(TimelineDerived) == 8 + 8 + 8 + 8 + 8 + sizeof(GoodSpan) * KeptGoodSpans +
                                             sizeof(TimelineMark) * 4 * KeptPlaces + 8);
static_assert(sizeof(Finding) == 16 + sizeof(Place) * KeptPlaces);
static_assert(sizeof(Checksums) == 16 && sizeof(StorageChecksums) == 12);
static_assert(sizeof(CheckFacts) == sizeof(ItemCounts) + 7 * 8 + 8 + sizeof(Checksums) + 16 + ModuleCount +
                                        sizeof(ModuleFacts) * ModuleCount + 8 * RateSlices + 8 +
                                        sizeof(SyncSpan) * ModuleCount * SyncSlices + 8 +
                                        sizeof(Finding) * FindingKindCount + sizeof(Place) + 8 + 8 +
                                        sizeof(ClockWindow) * TimelineWindows + 8 + 8 + 8 + 8 + 8 + 8 +
                                        sizeof(PauseSpan) * KeptPauses + sizeof(TimelineDerived) + 8 +
                                        sizeof(RunWindow) + 8 + 8 + sizeof(ReferenceFlags) + 8 + 8 + 8 + 8 +
                                        sizeof(ModuleTimeline) * ModuleCount + 56);
// Writes ModuleCount where RunWindow has its own Modules, so the two counts must agree, as the
// loop over window.adc below needs. The four eights are binSteps, any with its padding, latestBin
// and latestTime.
static_assert(sizeof(RunWindow) == 8 + 8 + 8 + 8 + 8 * ModuleCount * WindowBins);
// ModuleFlag's first 8 hold flag, inReference, inRun and rateFlag, one byte each and 4 of padding;
// shapeFlag takes 8 the same way before distance. That makes 40 bytes a module.
static_assert(sizeof(ModuleFlag) == 8 + 8 + 8 + 8 + 8 && sizeof(ReferenceFlags) == 8 + 8 + sizeof(ModuleFlag) * ModuleCount + 16);

namespace {

std::string text(std::uint64_t n) { return std::to_string(n); }
std::string text(std::int64_t n) { return std::to_string(n); }
std::string text(std::uint32_t n) { return std::to_string(n); }
std::string text(std::int32_t n) { return std::to_string(n); }
std::string text(bool b) { return b ? "true" : "false"; }
std::string text(double x) { return std::to_string(x); }
// The enum is scoped and turns into no integer by itself, so it is cast; a flag shows as its
// number, 2 for Warn.
std::string text(Flag f) { return std::to_string(static_cast<int>(f)); }
std::string text(std::string_view s) { return '"' + std::string(s) + '"'; }

// Calls nest for more dimensions: indexed(indexed("sliceSync", 3), 5) gives sliceSync[3][5].
std::string indexed(std::string name, std::size_t i) { return name + '[' + std::to_string(i) + ']'; }

// Goes through two facts side by side and keeps only the first difference;
// each name is made only once a field differs.
class Comparison {
 public:
  explicit Comparison(std::string *difference) : difference_(difference) {}
  bool same() const { return same_; }

  template <typename T, typename Name>
  void value(const T &a, const T &b, const Name &name) {
    // `name` is a callable and runs only past this test, so equal fields build no strings. With
    // adc 10 and 12 in module 3 the text is modules[3].adc: 10 against 12.
    if (!same_ || a == b) return;
    same_ = false;
    if (difference_ != nullptr) *difference_ = name() + ": " + text(a) + " against " + text(b);
  }

  template <typename T, std::size_t N, typename Name>
  void array(const T (&a)[N], const T (&b)[N], const Name &name) {
    if (!same_ || std::equal(a, a + N, b)) return;
    // The arrays differ here, so mismatch stops inside them and i is below N: {1, 2, 3} against
    // {1, 5, 3} gives i = 1, and value reports name[1] with 2 against 5.
    const auto i = static_cast<std::size_t>(std::mismatch(a, a + N, b).first - a);
    value(a[i], b[i], [&] { return indexed(name(), i); });
  }

  /// Whether `a` and `b` are the same bytes, which are then the same
  /// values: the fast way past what is equal, most of the facts.
  template <typename T>
  bool sameBytes(const T &a, const T &b) const {
    // Also true once a difference was found, so that callers return at once. False does not yet
    // mean different: padding may differ, or 0.0 stand against -0.0, so the callers go on to the
    // fields.
    return !same_ || std::memcmp(&a, &b, sizeof a) == 0;
  }

 private:
  // May be null where only the yes or no is wanted. Written at most once, and left as it was when
  // the facts are the same.
  std::string *difference_;
  bool same_ = true;
};

// Here `name` takes nothing and gives the path of the place itself, such as modules[3].lastPause,
// to which the field is added; in compareItemCounts it takes the field instead.
template <typename Name>
void comparePlace(Comparison &c, const Place &a, const Place &b, const Name &name) {
  c.value(a.block, b.block, [&] { return name() + ".block"; });
  c.value(a.item, b.item, [&] { return name() + ".item"; });
  c.value(a.moduleCode, b.moduleCode, [&] { return name() + ".moduleCode"; });
  c.value(a.offset, b.offset, [&] { return name() + ".offset"; });
}

template <typename Name>
void compareItemCounts(Comparison &c, const ItemCounts &a, const ItemCounts &b, const Name &name) {
  c.array(a.kinds, b.kinds, [&] { return name("kinds"); });
  c.array(a.codes, b.codes, [&] { return name("codes"); });
  c.value(a.itemsNotWalked, b.itemsNotWalked, [&] { return name("itemsNotWalked"); });
  c.value(a.wordsPastBlock, b.wordsPastBlock, [&] { return name("wordsPastBlock"); });
  c.value(a.beforeFirstSync, b.beforeFirstSync, [&] { return name("beforeFirstSync"); });
}

void compareModule(Comparison &c, const ModuleFacts &a, const ModuleFacts &b, std::size_t m) {
  if (c.sameBytes(a, b)) return;
  const auto name = [m](const char *field) { return indexed("modules", m) + '.' + field; };
  c.value(a.hits, b.hits, [&] { return name("hits"); });
  c.array(a.info, b.info, [&] { return name("info"); });
  c.value(a.sync100, b.sync100, [&] { return name("sync100"); });
  c.value(a.syncBack, b.syncBack, [&] { return name("syncBack"); });
  c.value(a.adc, b.adc, [&] { return name("adc"); });
  c.value(a.minAdc, b.minAdc, [&] { return name("minAdc"); });
  c.value(a.maxAdc, b.maxAdc, [&] { return name("maxAdc"); });
  c.value(a.atZero, b.atZero, [&] { return name("atZero"); });
  c.value(a.saturated, b.saturated, [&] { return name("saturated"); });
  c.array(a.spectrum, b.spectrum, [&] { return name("spectrum"); });
  // Comparison::array takes one dimension of values, so the table goes row by row; a difference
  // reads modules[3].channelItems[1][7].
  for (std::size_t asic = 0; asic < AsicCount; ++asic)
    c.array(a.channelItems[asic], b.channelItems[asic], [&] { return indexed(name("channelItems"), asic); });
  c.value(a.asics, b.asics, [&] { return name("asics"); });
  c.value(a.channels, b.channels, [&] { return name("channels"); });
  c.value(a.firstSync, b.firstSync, [&] { return name("firstSync"); });
  c.value(a.lastSync, b.lastSync, [&] { return name("lastSync"); });
  c.value(a.pauseOpen, b.pauseOpen, [&] { return name("pauseOpen"); });
  // Compared whatever pauseOpen says, so a place left from a closed pause must match too.
  comparePlace(c, a.lastPause, b.lastPause, [&] { return name("lastPause"); });
  c.value(a.pausedSteps, b.pausedSteps, [&] { return name("pausedSteps"); });
  c.value(a.pauseTime, b.pauseTime, [&] { return name("pauseTime"); });
  c.value(a.liveSeconds, b.liveSeconds, [&] { return name("liveSeconds"); });
}

/// The timeline's windows, clock, pauses and what was derived from them.
void compareTimeline(Comparison &c, const CheckFacts &a, const CheckFacts &b) {
  const auto top = [](const char *field) { return std::string(field); };
  // A module in either mask is compared, so a timeline only one side wrote is held against the
  // other's zeros. The last step clears the lowest set bit: 0b1010 visits 1, then 3. The test for
  // 0 comes before __builtin_ctzll, whose result for 0 is undefined.
  for (std::uint64_t modules = a.timelineModules | b.timelineModules; modules != 0; modules &= modules - 1) {
    const auto m = static_cast<std::size_t>(__builtin_ctzll(modules));
    const ModuleTimeline &x = a.timelines[m], &y = b.timelines[m];
    const auto name = [m](const char *field) { return indexed("timelines", m) + '.' + field; };
    c.array(x.windowAdc, y.windowAdc, [&] { return name("windowAdc"); });
    c.array(x.windowValues, y.windowValues, [&] { return name("windowValues"); });
    c.array(x.windowPaused, y.windowPaused, [&] { return name("windowPaused"); });
  }
  c.value(a.timelineWidth, b.timelineWidth, [&] { return top("timelineWidth"); });
  for (std::size_t w = 0; w < TimelineWindows && c.same(); ++w) {
    const ClockWindow &x = a.clock[w], &y = b.clock[w];
    const auto name = [w](const char *field) { return indexed("clock", w) + '.' + field; };
    c.value(x.timed, y.timed, [&] { return name("timed"); });
    c.value(x.first, y.first, [&] { return name("first"); });
    c.value(x.last, y.last, [&] { return name("last"); });
    c.value(x.step, y.step, [&] { return name("step"); });
    c.value(x.stepBlock, y.stepBlock, [&] { return name("stepBlock"); });
    c.value(x.stepClock, y.stepClock, [&] { return name("stepClock"); });
  }
  c.value(a.clockSeen, b.clockSeen, [&] { return top("clockSeen"); });
  c.value(a.clockLast, b.clockLast, [&] { return top("clockLast"); });
  c.value(a.syncSeen, b.syncSeen, [&] { return top("syncSeen"); });
  c.value(a.firstSyncTime, b.firstSyncTime, [&] { return top("firstSyncTime"); });
  c.value(a.tick, b.tick, [&] { return top("tick"); });
  c.value(a.pauseSpans, b.pauseSpans, [&] { return top("pauseSpans"); });
  // The cap keeps i inside pauses where pauseSpans is above KeptPauses. If the two counts differ,
  // the line above has noted it and the loop does not start; where it runs, max is just their
  // common count.
  for (std::size_t i = 0; i < std::min<std::uint64_t>(KeptPauses, std::max(a.pauseSpans, b.pauseSpans)) && c.same(); ++i) {
    const PauseSpan &x = a.pauses[i], &y = b.pauses[i];
    const auto name = [i](const char *field) { return indexed("pauses", i) + '.' + field; };
    c.value(x.from, y.from, [&] { return name("from"); });
    c.value(x.to, y.to, [&] { return name("to"); });
    c.value(x.block, y.block, [&] { return name("block"); });
    c.value(x.module, y.module, [&] { return name("module"); });
  }
  const TimelineDerived &x = a.timeline, &y = b.timeline;
  c.value(static_cast<std::uint64_t>(x.windows), static_cast<std::uint64_t>(y.windows), [&] { return top("timeline.windows"); });
  c.value(x.timed, y.timed, [&] { return top("timeline.timed"); });
  c.value(x.runSeconds, y.runSeconds, [&] { return top("timeline.runSeconds"); });
  c.value(x.goodSpans, y.goodSpans, [&] { return top("timeline.goodSpans"); });
  c.value(x.goodSeconds, y.goodSeconds, [&] { return top("timeline.goodSeconds"); });
  // Goes over every slot, not just the first goodSpans of them as with the pauses, so unused slots
  // must be alike as well.
  for (std::size_t i = 0; i < KeptGoodSpans && c.same(); ++i) {
    c.value(x.good[i].from, y.good[i].from, [&] { return indexed("timeline.good", i) + ".from"; });
    c.value(x.good[i].to, y.good[i].to, [&] { return indexed("timeline.good", i) + ".to"; });
  }
  // The 4 rows are those in the size sum of TimelineDerived above: both change together.
  for (std::size_t k = 0; k < 4 && c.same(); ++k)
    for (std::size_t i = 0; i < KeptPlaces && c.same(); ++i) {
      const TimelineMark &p = x.marks[k][i], &q = y.marks[k][i];
      const auto name = [k, i](const char *field) { return indexed(indexed("timeline.marks", k), i) + '.' + field; };
      c.value(p.from, q.from, [&] { return name("from"); });
      c.value(p.seconds, q.seconds, [&] { return name("seconds"); });
      c.value(p.ratio, q.ratio, [&] { return name("ratio"); });
      c.value(p.windows, q.windows, [&] { return name("windows"); });
      c.value(p.atEnd, q.atEnd, [&] { return name("atEnd"); });
    }
  c.value(x.holdsAtEnd, y.holdsAtEnd, [&] { return top("timeline.holdsAtEnd"); });
}

void compareSyncSlices(Comparison &c, const SyncSpan (&a)[SyncSlices], const SyncSpan (&b)[SyncSlices], std::size_t m) {
  // The parameters are references to arrays, so sizeof in sameBytes covers all SyncSlices spans;
  // with plain pointers the addresses would be compared instead.
  if (c.sameBytes(a, b)) return;
  for (std::size_t s = 0; s < SyncSlices; ++s) {
    const SyncSpan &x = a[s], &y = b[s];
    const auto name = [m, s](const char *field) { return indexed(indexed("sliceSync", m), s) + '.' + field; };
    c.value(x.low, y.low, [&] { return name("low"); });
    c.value(x.high, y.high, [&] { return name("high"); });
    c.value(x.wentBack, y.wentBack, [&] { return name("wentBack"); });
    c.value(x.seen, y.seen, [&] { return name("seen"); });
  }
}

/// A finding's places as far as each keeps them: past that they are zero.
void compareFinding(Comparison &c, const Finding &a, const Finding &b, std::size_t k) {
  const auto name = [k](const char *field) { return indexed("findings", k) + '.' + field; };
  c.value(a.count, b.count, [&] { return name("count"); });
  c.value(a.kept, b.kept, [&] { return name("kept"); });
  // Past this point a.kept serves for both, since a difference in kept has already been noted and
  // ends the function below. The min keeps the loop inside places.
  const std::size_t kept = std::min(a.kept, KeptPlaces);
  if (!c.same() || std::memcmp(a.places, b.places, kept * sizeof(Place)) == 0) return;
  for (std::size_t i = 0; i < kept && c.same(); ++i)
    comparePlace(c, a.places[i], b.places[i], [&] { return indexed(name("places"), i); });
}

/// Calls `visit(m)` for each module of `modules`, bit m for module m, in order.
template <typename Visit>
void eachModule(std::uint64_t modules, const Visit &visit) {
  // 0b100101 gives the visits 0, 2 and 5; an empty mask gives none.
  for (; modules != 0; modules &= modules - 1) visit(static_cast<std::size_t>(__builtin_ctzll(modules)));
}

/// Compares every field of `a` and `b`, their sizes too if `sizes`. The
/// modules neither check wrote are all zero in both and are not read: a
/// run of a few modules is compared in proportion to them.
bool compareFacts(const CheckFacts &a, const CheckFacts &b, bool sizes, std::string *firstDifference) {
  Comparison c(firstDifference);
  // The union, not the intersection: a module that one side alone wrote must be compared with the
  // other's zeros to show up.
  const std::uint64_t written = a.modulesTouched | b.modulesTouched;
  const auto top = [](const char *field) { return std::string(field); };
  // Paths are compared by their characters, since two checks may hold equal paths at different
  // addresses. A string_view must not be made from a null pointer, so null is replaced first, and
  // the next comparison tells whether just one was null.
  c.value(std::string_view(a.path != nullptr ? a.path : ""), std::string_view(b.path != nullptr ? b.path : ""),
          [] { return std::string("path"); });
  c.value(a.path == nullptr, b.path == nullptr, [] { return std::string("path is null"); });
  if (sizes) {
    c.value(a.sizeKnown, b.sizeKnown, [&] { return top("sizeKnown"); });
    c.value(a.size, b.size, [&] { return top("size"); });
  }
  c.value(a.blocksGiven, b.blocksGiven, [&] { return top("blocksGiven"); });
  c.value(a.firstBlock, b.firstBlock, [&] { return top("firstBlock"); });
  c.value(a.blocks, b.blocks, [&] { return top("blocks"); });
  c.value(a.partialBytes, b.partialBytes, [&] { return top("partialBytes"); });
  c.value(a.noChecksums, b.noChecksums, [&] { return top("noChecksums"); });
  c.value(a.checksumsKnown, b.checksumsKnown, [&] { return top("checksumsKnown"); });
  c.value(a.checksums.adler32, b.checksums.adler32, [&] { return top("checksums.adler32"); });
  c.value(a.checksums.crc32c, b.checksums.crc32c, [&] { return top("checksums.crc32c"); });
  c.value(a.checksums.bytes, b.checksums.bytes, [&] { return top("checksums.bytes"); });
  c.value(a.storage.asked, b.storage.asked, [&] { return top("storage.asked"); });
  c.value(a.storage.adler32Kept, b.storage.adler32Kept, [&] { return top("storage.adler32Kept"); });
  c.value(a.storage.crc32cKept, b.storage.crc32cKept, [&] { return top("storage.crc32cKept"); });
  c.value(a.storage.adler32, b.storage.adler32, [&] { return top("storage.adler32"); });
  c.value(a.storage.crc32c, b.storage.crc32c, [&] { return top("storage.crc32c"); });
  // The facts pass as their own ItemCounts, and `top` adds no prefix, so a difference reads
  // kinds[2] rather than a path with a dot.
  compareItemCounts(c, a, b, top);
  c.array(a.modulePresent, b.modulePresent, [&] { return top("modulePresent"); });
  eachModule(written, [&](std::size_t m) { compareModule(c, a.modules[m], b.modules[m], m); });
  c.array(a.sliceAdc, b.sliceAdc, [&] { return top("sliceAdc"); });
  c.value(a.sliceWidth, b.sliceWidth, [&] { return top("sliceWidth"); });
  eachModule(written, [&](std::size_t m) { compareSyncSlices(c, a.sliceSync[m], b.sliceSync[m], m); });
  c.value(a.syncSliceWidth, b.syncSliceWidth, [&] { return top("syncSliceWidth"); });
  for (std::size_t k = 0; k < FindingKindCount; ++k) compareFinding(c, a.findings[k], b.findings[k], k);
  comparePlace(c, a.lastSyncBack, b.lastSyncBack, [&] { return top("lastSyncBack"); });
  compareTimeline(c, a, b);
  c.value(a.windowed, b.windowed, [&] { return top("windowed"); });
  c.value(a.window.binSteps, b.window.binSteps, [&] { return top("window.binSteps"); });
  c.value(a.window.any, b.window.any, [&] { return top("window.any"); });
  c.value(a.window.latestBin, b.window.latestBin, [&] { return top("window.latestBin"); });
  c.value(a.window.latestTime, b.window.latestTime, [&] { return top("window.latestTime"); });
  // The window's rows are compared in full for all modules, without a mask: a slot that one side
  // left uncleared counts as a difference.
  for (std::size_t m = 0; m < ModuleCount; ++m)
    c.array(a.window.adc[m], b.window.adc[m], [&] { return indexed("window.adc", m); });
  c.value(a.windowTimed, b.windowTimed, [&] { return top("windowTimed"); });
  c.value(a.windowLastTime, b.windowLastTime, [&] { return top("windowLastTime"); });
  c.value(std::string_view(a.reference.path != nullptr ? a.reference.path : ""),
          std::string_view(b.reference.path != nullptr ? b.reference.path : ""), [&] { return top("reference.path"); });
  c.value(a.reference.tick, b.reference.tick, [&] { return top("reference.tick"); });
  c.value(a.reference.bad, b.reference.bad, [&] { return top("reference.bad"); });
  c.value(a.reference.warn, b.reference.warn, [&] { return top("reference.warn"); });
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    const ModuleFlag &x = a.reference.modules[m], &y = b.reference.modules[m];
    const auto name = [m](const char *field) { return indexed("reference.modules", m) + '.' + field; };
    c.value(x.flag, y.flag, [&] { return name("flag"); });
    c.value(x.inReference, y.inReference, [&] { return name("inReference"); });
    c.value(x.inRun, y.inRun, [&] { return name("inRun"); });
    c.value(x.rateFlag, y.rateFlag, [&] { return name("rateFlag"); });
    // The rates and the distance are compared exactly, with no tolerance, so both sides must come
    // to the same double, not just a close one.
    c.value(x.rate, y.rate, [&] { return name("rate"); });
    c.value(x.referenceRate, y.referenceRate, [&] { return name("referenceRate"); });
    c.value(x.shapeFlag, y.shapeFlag, [&] { return name("shapeFlag"); });
    c.value(x.distance, y.distance, [&] { return name("distance"); });
  }
  return c.same();
}

/// Whether `x` is all zero bytes, as made by default.
template <typename T>
bool allZero(const T &x) {
  // One per type, kept between calls, so that a large type is not built again for each module. The
  // test is against T's default, which is zero only while its members' defaults are.
  static const T None{};
  return std::memcmp(&x, &None, sizeof x) == 0;
}

}  // namespace

bool sameFacts(const CheckFacts &a, const CheckFacts &b, std::string *firstDifference) {
  return compareFacts(a, b, true, firstDifference);
}

// Leaves out only sizeKnown and size; blocks, partialBytes and the rest must still agree.
bool sameFactsButSize(const CheckFacts &a, const CheckFacts &b, std::string *firstDifference) {
  return compareFacts(a, b, false, firstDifference);
}

// Tests what compareFacts relies on when it skips modules outside the masks: a write without its
// bit in modulesTouched or timelineModules could be missed there. Ends at the first such module,
// in order, and leaves firstWritten alone if there is none.
bool unwrittenModulesZero(const CheckFacts &facts, std::string *firstWritten) {
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    // The timeline has its own mask, so a module can be touched and still have a timeline not
    // noted. Such a module must not be skipped by the test below.
    const bool timeline = (facts.timelineModules & moduleBit(m)) == 0 && !allZero(facts.timelines[m]);
    if ((facts.modulesTouched & moduleBit(m)) != 0 && !timeline) continue;
    const char *field = timeline                          ? "timelines"
                        : (facts.modulesTouched & moduleBit(m)) != 0 ? nullptr
                        : !allZero(facts.modules[m])      ? "modules"
                        : !allZero(facts.sliceSync[m])    ? "sliceSync"
                                                          : nullptr;
    // Null here means an untouched module whose parts are all zero, as the rule asks. Otherwise
    // the text reads, for one, sliceSync[5], not noted as written.
    if (field == nullptr) continue;
    if (firstWritten != nullptr) *firstWritten = indexed(field, m) + ", not noted as written";
    return false;
  }
  return true;
}
