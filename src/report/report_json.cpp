/*
 * Writes the facts as one JSON object, front to back through a JsonWriter, so the order of the
 * calls is the order of the members. writeDocument opens the object, and each helper adds to
 * whichever object or array is open when it is called, ending what it began before it returns. An
 * array's elements have no name, so they go in with a null key or none. A beginObject or
 * beginArray without its end would put all that follows one level too deep.
 */
#include "report/report_json.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "check/timeline.h"
#include "format/block_format.h"
#include "io/checksums.h"
#include "report/json_writer.h"
#include "report/report_figures.h"
#include "report/report_live.h"
#include "report/report_reference.h"
#include "oxelcheck_version.h"

// The layout of the document; doc/report-json.md describes it. A change
// that adds members keeps the number; one that renames or removes a member
// would need a new one, and is not made.
static constexpr std::uint64_t JsonFormat = 1;

/// A timestamp both as a number and as the listing's 16 hex digits, since
/// many JSON readers hold numbers as doubles, exact only to 2^53.
static void time(JsonWriter &w, const char *key, const char *hexKey, std::uint64_t value) {
  // The prefix, 16 digits and the terminator take 19 bytes. Zero padding keeps the width fixed:
  // 255 gives 0x00000000000000ff.
  char hex[24];
  std::snprintf(hex, sizeof hex, "0x%016" PRIx64, value);
  w.number(key, value);
  w.string(hexKey, hex);
}

static void file(JsonWriter &w, const CheckFacts &f) {
  w.beginObject("file");
  w.string("path", f.path);
  w.boolean("size_known", f.sizeKnown);
  w.number("size", f.size);
  w.number("first_block", f.firstBlock);
  w.number("blocks", f.blocks);
  w.number("partial_bytes", f.partialBytes);
  w.boolean("range", f.blocksGiven);
  // Without checksums the member stays, as null, while "storage" below is left out altogether.
  if (f.checksumsKnown) {
    // The digits go out without the 0x that the text report puts before them.
    char adler[ChecksumDigits + 1], crc[ChecksumDigits + 1];
    w.beginObject("checksums");
    w.string("adler32", checksumText(adler, adler32Of(f.checksums)));
    w.string("crc32c", checksumText(crc, f.checksums.crc32c));
    w.end();
  } else {
    w.null("checksums");
  }
  // Only for a URL checked whole: a file's document is as it always was.
  if (f.storage.asked && f.checksumsKnown) {
    char adler[ChecksumDigits + 1], crc[ChecksumDigits + 1];
    w.beginObject("storage");
    // Each checksum is asked about on its own: a storage that keeps only one has null for the
    // other.
    if (f.storage.adler32Kept)
      w.string("adler32", checksumText(adler, f.storage.adler32));
    else
      w.null("adler32");
    if (f.storage.crc32cKept)
      w.string("crc32c", checksumText(crc, f.storage.crc32c));
    else
      w.null("crc32c");
    // Three answers: true or false where a kept checksum could be compared, null where there was
    // none to compare.
    if (storageCompared(f))
      w.boolean("agrees", !storageDiffers(f));
    else
      w.null("agrees");
    w.end();
  }
  w.end();
}

static void items(JsonWriter &w, const CheckFacts &f) {
  w.beginObject("items");
  w.number("adc", f.kinds[static_cast<std::size_t>(ItemKind::Adc)]);
  w.number("information", f.kinds[static_cast<std::size_t>(ItemKind::Info)]);
  w.number("wave_form", f.kinds[static_cast<std::size_t>(ItemKind::WaveForm)]);
  w.number("bad", f.kinds[static_cast<std::size_t>(ItemKind::Bad)]);
  w.number("items_not_walked", f.itemsNotWalked);
  w.number("words_past_block", f.wordsPastBlock);
  w.beginObject("codes");
  // Codes with a key are written even at 0, so a script finds the same members in each document.
  for (std::size_t code = 0; code < InfoCodeCount; ++code)
    if (infoCodeKey(code) != nullptr) w.number(infoCodeKey(code), f.codes[code]);
  w.beginArray("undefined");
  for (std::size_t code = 0; code < InfoCodeCount; ++code) {
    // A code without a key has no member of its own, so it is listed by number, and only where it
    // occurred.
    if (infoCodeKey(code) != nullptr || f.codes[code] == 0) continue;
    w.beginObject();
    w.number("code", static_cast<std::uint64_t>(code));
    w.number("count", f.codes[code]);
    w.end();
  }
  // Two ends, for "undefined" and then "codes", so that the next member lands in "items".
  w.end();
  w.end();
  w.number("before_first_sync100", f.beforeFirstSync);
  w.end();
}

/// A module's figures over the run's timeline, by window.
static void module_timeline(JsonWriter &w, const CheckFacts &f, std::size_t m) {
  const ModuleTimeline &mod = f.timelines[m];
  const std::size_t windows = f.timeline.windows;
  // This is the module's total; the array of the same name inside "timeline" splits the time by
  // window.
  w.decimal("live_seconds", f.modules[m].liveSeconds);
  w.beginObject("timeline");
  w.beginArray("adc_items", true);
  for (std::size_t i = 0; i < windows; ++i) w.number(nullptr, mod.windowAdc[i]);
  w.end();
  w.beginArray("mean_adc", true);
  for (std::size_t i = 0; i < windows; ++i) {
    // A window without ADC items has no mean: null avoids dividing by zero and can't be read as a
    // mean of 0. Four items whose values add up to 300 give 75.
    if (mod.windowAdc[i] != 0)
      w.decimal(nullptr, static_cast<double>(mod.windowValues[i]) / static_cast<double>(mod.windowAdc[i]));
    else
      w.null(nullptr);
  }
  w.end();
  w.beginArray("live_seconds", true);
  for (std::size_t i = 0; i < windows; ++i) w.decimal(nullptr, windowLiveSeconds(f, m, i));
  w.end();
  w.end();
}

/// The run's time, good time and the timeline's windows.
static void timeline(JsonWriter &w, const CheckFacts &f) {
  const TimelineDerived &t = f.timeline;
  w.decimal("run_seconds", t.runSeconds);
  w.decimal("good_seconds", t.goodSeconds);
  w.beginArray("good_time");
  // goodSpans counts past KeptGoodSpans, but the list stops there; "good_intervals" below still
  // gives the full count.
  for (std::size_t i = 0; i < std::min<std::uint64_t>(t.goodSpans, KeptGoodSpans); ++i) {
    w.beginArray(nullptr, true);
    w.decimal(nullptr, t.good[i].from);
    w.decimal(nullptr, t.good[i].to);
    w.end();
  }
  w.end();
  w.beginObject("timeline");
  w.number("blocks_per_window", f.timelineWidth);
  w.number("windows", static_cast<std::uint64_t>(t.windows));
  w.boolean("timed", t.timed);
  w.number("tick_ns", f.tick);
  w.number("good_intervals", t.goodSpans);
  w.beginArray("first_block", true);
  for (std::size_t i = 0; i < t.windows; ++i) w.number(nullptr, windowFirstBlock(f, i));
  w.end();
  // windowSeconds gives both ends of a window at once, but they go into two separate arrays, so
  // they are held here first. The number of windows must not exceed TimelineWindows.
  double from[TimelineWindows], to[TimelineWindows];
  for (std::size_t i = 0; i < t.windows; ++i) windowSeconds(f, i, from[i], to[i]);
  w.beginArray("from", true);
  for (std::size_t i = 0; i < t.windows; ++i) w.decimal(nullptr, from[i]);
  w.end();
  w.beginArray("to", true);
  for (std::size_t i = 0; i < t.windows; ++i) w.decimal(nullptr, to[i]);
  w.end();
  w.end();
}

// Adds one element to the open "modules" array; writeDocument calls it only for modules that are
// present.
static void module(JsonWriter &w, const CheckFacts &f, std::size_t m) {
  const ModuleFacts &mod = f.modules[m];
  w.beginObject();
  w.number("module", static_cast<std::uint64_t>(m));
  w.number("adc", mod.adc);
  w.number("hits", mod.hits);
  w.number("asics", static_cast<std::uint64_t>(mod.asics));
  w.number("channels", static_cast<std::uint64_t>(mod.channels));
  // Without an ADC item there is no smallest or largest value, and a 0 would look like a measured
  // one.
  if (mod.adc != 0) {
    w.number("min_adc", static_cast<std::uint64_t>(mod.minAdc));
    w.number("max_adc", static_cast<std::uint64_t>(mod.maxAdc));
  } else {
    w.null("min_adc");
    w.null("max_adc");
  }
  w.number("at_zero", mod.atZero);
  w.number("saturated", mod.saturated);
  w.beginObject("information");
  for (std::size_t code = 0; code < InfoCodeCount; ++code)
    if (infoCodeKey(code) != nullptr) w.number(infoCodeKey(code), mod.info[code]);
  // One sum over the undefined codes, where "items" lists them code by code.
  w.number("undefined", undefinedInfo(mod));
  w.end();
  w.beginObject("sync100");
  w.number("count", mod.sync100);
  // Without a SYNC100 item "first" and "last" are null, and their hex companions are left out.
  if (mod.sync100 != 0) {
    time(w, "first", "first_hex", mod.firstSync);
    time(w, "last", "last_hex", mod.lastSync);
  } else {
    w.null("first");
    w.null("last");
  }
  w.number("went_back", mod.syncBack);
  w.end();
  w.beginObject("spectrum");
  w.number("values_per_bin", static_cast<std::uint64_t>(ValuesPerBin));
  w.beginArray("bins", true);
  for (std::size_t b = 0; b < SpectrumBins; ++b) w.number(nullptr, spectrumBin(mod, b));
  w.end();
  w.end();
  w.beginArray("channel_items");
  // The position gives the ASIC in the outer array and the channel in the inner one, so zeros have
  // to be written too.
  for (std::size_t a = 0; a < AsicCount; ++a) {
    w.beginArray(nullptr, true);
    for (std::uint64_t n : mod.channelItems[a]) w.number(nullptr, n);
    w.end();
  }
  w.end();
  // Adds its members to the module's object, so it has to run before the end below.
  module_timeline(w, f, m);
  w.end();
}

static void rate(JsonWriter &w, const CheckFacts &f) {
  w.beginObject("rate");
  w.number("blocks_per_slice", f.sliceWidth);
  w.beginArray("adc_items", true);
  // These are counts of items, not rates. Slice s begins s * blocks_per_slice blocks into the run:
  // with 4 blocks a slice, the third entry begins 8 blocks in.
  for (std::size_t s = 0; s < rateSliceCount(f); ++s) w.number(nullptr, f.sliceAdc[s]);
  w.end();
  w.end();
}

static void findings(JsonWriter &w, const CheckFacts &f, const ReportFigures &figures) {
  w.beginArray("findings");
  // The storage's checksum held against the bytes, where it was: first, as the text has it.
  if (storageCompared(f)) {
    w.beginObject();
    w.string("kind", StorageDiffersKey);
    w.string("name", StorageDiffersName);
    w.boolean("problem", true);
    // The entry stays with a count of 0 when the checksums agree; it is missing only when nothing
    // was compared.
    w.number("count", static_cast<std::uint64_t>(storageDiffers(f) ? 1 : 0));
    w.beginArray("places");
    w.end();
    w.end();
  }
  // Each kind in the table gets an entry, even with a count of 0, unlike the text report, which
  // skips those.
  for (const FindingKindInfo &kind : FindingKinds) {
    const Finding &found = f.findings[static_cast<std::size_t>(kind.kind)];
    w.beginObject();
    w.string("kind", kind.key);
    w.string("name", kind.name);
    w.boolean("problem", kind.problem);
    w.number("count", found.count);
    w.beginArray("places");
    // Only the kept places are listed, so "count" can be larger than the length of "places".
    for (std::size_t i = 0; i < found.kept; ++i) {
      w.beginObject();
      w.number("block", found.places[i].block);
      // Item 0 stands for a place that names no item.
      if (found.places[i].item != 0)
        w.number("item", static_cast<std::int64_t>(found.places[i].item));
      else
        w.null("item");
      w.number("offset", found.places[i].offset);
      // Left out, not null, where the place has no module.
      if (hasModule(found.places[i])) w.number("module", static_cast<std::uint64_t>(moduleOf(found.places[i])));
      if (isTimelineKind(kind.kind)) {
        // The mark is looked up by the same index as the place, so both have to stay in the same
        // order.
        const TimelineMark &mark = timelineMark(f, kind.kind, i);
        w.decimal("run_time", mark.from);
        w.decimal("seconds", mark.seconds);
        w.number("windows", mark.windows);
        w.decimal("ratio", mark.ratio);
        w.boolean("holds_at_end", mark.atEnd);
      }
      w.end();
    }
    w.end();
    w.end();
  }
  // The modules flagged against a reference, after every other kind: a
  // place of theirs is a module, with no block.
  for (const FlagFindingInfo &kind : FlagFindings) {
    // The test doesn't depend on the kind: without a reference the first turn ends the loop, and
    // no flag entry is written.
    if (f.reference.path == nullptr) break;
    w.beginObject();
    w.string("kind", kind.key);
    w.string("name", kind.name);
    w.boolean("problem", kind.problem);
    w.number("count", figures.flaggedCount(kind.flag));
    w.beginArray("places");
    for (std::size_t m = 0; m < ModuleCount; ++m) {
      if (f.reference.modules[m].flag != kind.flag) continue;
      w.beginObject();
      w.null("block");
      w.null("item");
      w.null("offset");
      w.number("module", static_cast<std::uint64_t>(m));
      w.end();
    }
    w.end();
    w.end();
  }
  w.end();
}

/// The document, on one line where `compact`.
static void writeDocument(const CheckFacts &f, ReportSink &out, const LiveStamp *stamp, bool compact) {
  JsonWriter w(out);
  // Has to be set before the first begin, so that it holds for the whole document.
  w.compact = compact;
  w.beginObject();
  w.number("format", JsonFormat);
  w.string("program", "oxelcheck");
  w.string("version", OxelcheckVersion);
  if (stamp != nullptr) writeLiveJson(w, f, *stamp);
  const ReportFigures figures(f);
  w.boolean("sound", figures.sound());
  w.number("problems", figures.problems);
  w.number("notes", figures.notes);
  // The temporary string lives until this statement ends, so the writer must be done with the
  // pointer by then.
  w.string("verdict_line", verdictLine(f, figures).c_str());
  file(w, f);
  items(w, f);
  w.beginArray("modules");
  for (std::size_t m = 0; m < ModuleCount; ++m)
    if (f.modulePresent[m]) module(w, f, m);
  w.end();
  rate(w, f);
  timeline(w, f);
  findings(w, f, figures);
  // Adds nothing when there is no reference.
  writeReferenceJson(w, f);
  w.end();
}

void writeJsonReport(const CheckFacts &f, ReportSink &out, const LiveStamp *stamp) {
  // A stamp alone selects the single line, so the final report of a watched run is on one line
  // too.
  writeDocument(f, out, stamp, stamp != nullptr);
}

// Without a stamp the live members are left out, though the document is compact.
void writeJsonReportLine(const CheckFacts &f, ReportSink &out) { writeDocument(f, out, nullptr, true); }
