#include "report/report_text.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "format/block_format.h"
#include "io/checksums.h"
#include "report/report_figures.h"
#include "report/report_format.h"
#include "report/report_reference.h"
#include "check/timeline.h"

// Places of each kind of finding that the text shows; the JSON shows more.
static constexpr std::size_t ShownPlaces = 10;
// Width of the rate picture, in characters.
static constexpr std::int64_t RateWidth = 64;
// From silent to the busiest: a space is nothing at all.
static constexpr char Ramp[] = " .:-=+*#%@";
// The size of the array includes the terminating null, which is not a shade: 10 are left.
static constexpr std::size_t Shades = sizeof Ramp - 1;

/// The shade of `n` on a scale whose busiest value is `busiest`; only 0 is blank.
static char shade(double n, double busiest) { return Ramp[rampStep(n, busiest, Shades)]; }

// Only 1 takes the singular; 0 takes the plural.
static const char *plural(std::uint64_t n, const char *one, const char *many) { return n == 1 ? one : many; }

static void verdict(ReportSink &out, const CheckFacts &f, const ReportFigures &figures) {
  const std::uint64_t problems = figures.problems, notes = figures.notes;
  char a[GroupedLength], b[GroupedLength];
  reportPath(out, f.path);
  if (problems != 0)
    reportf(out, ": %s: %s %s", verdictWord(figures), grouped(problems, a), plural(problems, "problem", "problems"));
  else
    reportf(out, ": %s: no problems", verdictWord(figures));
  if (notes != 0)
    reportf(out, ", %s %s\n", grouped(notes, b), plural(notes, "note", "notes"));
  else
    reportText(out, ", no notes\n");
}

/// "  label" padded to the value column, then the value.
static void row(ReportSink &out, const char *label, std::uint64_t value, const char *unit = "") {
  // The unit comes after the right-aligned number, so the digits line up whatever the unit is. A
  // label longer than 24 characters is not cut but pushes its number to the right.
  char n[GroupedLength];
  reportf(out, "  %-24s%15s%s\n", label, grouped(value, n), unit);
}

/// What the run's storage keeps, beside the checksums: each it keeps, and
/// whether the run's bytes give it.
static void storageLine(ReportSink &out, const CheckFacts &f) {
  reportf(out, "  %-24s", "storage");
  if (!storageCompared(f)) {
    reportText(out, "keeps no checksum\n");
    return;
  }
  char value[ChecksumDigits + 1];
  const char *gap = "";
  if (f.storage.adler32Kept) {
    reportf(out, "adler32 0x%s %s", checksumText(value, f.storage.adler32), storageAdler32Agrees(f) ? "agrees" : "differs");
    gap = "  ";
  }
  if (f.storage.crc32cKept)
    reportf(out, "%scrc32c 0x%s %s", gap, checksumText(value, f.storage.crc32c), storageCrc32cAgrees(f) ? "agrees" : "differs");
  reportText(out, "\n");
}

/// The storage's checksum that the bytes do not give, as a problem, with both values.
static void storageFinding(ReportSink &out, const CheckFacts &f) {
  reportf(out, "  %-8s %-30s%12s\n", "problem", StorageDiffersName, "1");
  char kept[ChecksumDigits + 1], read[ChecksumDigits + 1];
  if (!storageAdler32Agrees(f))
    reportf(out, "           adler32: the storage keeps 0x%s, the bytes read give 0x%s\n",
            checksumText(kept, f.storage.adler32), checksumText(read, adler32Of(f.checksums)));
  if (!storageCrc32cAgrees(f))
    reportf(out, "           crc32c: the storage keeps 0x%s, the bytes read give 0x%s\n",
            checksumText(kept, f.storage.crc32c), checksumText(read, f.checksums.crc32c));
}

static void fileSection(ReportSink &out, const CheckFacts &f) {
  reportText(out, "\nFile\n  path                    ");
  reportPath(out, f.path);
  reportText(out, "\n");
  row(out, f.sizeKnown ? "size" : "bytes read", f.size, " bytes");
  if (f.blocksGiven) {
    char a[GroupedLength], b[GroupedLength];
    if (f.blocks > 0)
      reportf(out, "  %-24s%15s to %s\n", "blocks checked", grouped(static_cast<std::uint64_t>(f.firstBlock), a),
              grouped(static_cast<std::uint64_t>(lastBlock(f)), b));
    else
      reportf(out, "  %-24s%15s\n", "blocks checked", "none");
  }
  row(out, "whole blocks", static_cast<std::uint64_t>(f.blocks));
  row(out, "partial block", f.partialBytes, " bytes");
  if (f.checksumsKnown) {
    char adler[ChecksumDigits + 1], crc[ChecksumDigits + 1];
    reportf(out, "  %-24sadler32 0x%s  crc32c 0x%s\n", "checksums", checksumText(adler, adler32Of(f.checksums)),
            checksumText(crc, f.checksums.crc32c));
  }
  if (f.storage.asked && f.checksumsKnown) storageLine(out, f);
}

static void itemSection(ReportSink &out, const CheckFacts &f) {
  reportText(out, "\nItems\n");
  row(out, "ADC", f.kinds[static_cast<std::size_t>(ItemKind::Adc)]);
  row(out, "information", f.kinds[static_cast<std::size_t>(ItemKind::Info)]);
  // The named codes come first and are shown even at 0; their two extra spaces set them under
  // "information".
  for (std::size_t code = 0; code < InfoCodeCount; ++code) {
    if (infoCodeName(code) == nullptr) continue;
    char label[32];
    std::snprintf(label, sizeof label, "  %s", infoCodeName(code));
    row(out, label, f.codes[code]);
  }
  // A second pass for codes without a name, shown only where they occurred, so that the usual
  // report is not filled with zeros.
  for (std::size_t code = 0; code < InfoCodeCount; ++code) {
    if (infoCodeName(code) != nullptr || f.codes[code] == 0) continue;
    char label[32];
    std::snprintf(label, sizeof label, "  undefined code %zu", code);
    row(out, label, f.codes[code]);
  }
  row(out, "wave-form", f.kinds[static_cast<std::size_t>(ItemKind::WaveForm)]);
  row(out, "bad", f.kinds[static_cast<std::size_t>(ItemKind::Bad)]);
  row(out, "items not walked", f.itemsNotWalked, "  after a bad or wave-form item");
  row(out, "words not walked", f.wordsPastBlock, "  past the end of a clamped block");
}

static void moduleSection(ReportSink &out, const CheckFacts &f) {
  // The search ends at the array's end when no module is present, and then neither table gets a
  // heading.
  if (std::find(f.modulePresent, f.modulePresent + ModuleCount, true) == f.modulePresent + ModuleCount) {
    reportText(out, "\nModules\n  none\n");
    return;
  }
  // Column widths, heads and rows alike; each table fits 80 columns.
  reportText(out, "\nModules: ADC items\n");
  reportf(out, "  %6s %12s %12s %5s %8s %4s %4s %9s %9s\n", "module", "ADC", "hit", "ASICs", "channels", "min", "max",
          "at 0", "at 4095");
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    if (!f.modulePresent[m]) continue;
    const ModuleFacts &mod = f.modules[m];
    // A module can be present through other items alone; its smallest and largest ADC value then
    // stay dashes.
    char low[8] = "-", high[8] = "-";
    if (mod.adc != 0) {
      std::snprintf(low, sizeof low, "%u", mod.minAdc);
      std::snprintf(high, sizeof high, "%u", mod.maxAdc);
    }
    // All four numbers go into one call, so each needs a buffer of its own.
    char adc[GroupedLength], hit[GroupedLength], zero[GroupedLength], top[GroupedLength];
    reportf(out, "  %6zu %12s %12s %5u %8u %4s %4s %9s %9s\n", m, grouped(mod.adc, adc), grouped(mod.hits, hit),
            mod.asics, mod.channels, low, high, grouped(mod.atZero, zero), grouped(mod.saturated, top));
  }

  reportText(out, "\nModules: information items\n");
  reportf(out, "  %6s %11s %11s %11s %11s %11s %11s\n", "module", "PAUSE", "RESUME", "SYNC100", "WR High", "Disc",
          "undefined");
  // The same modules as in the table above, so the two can be read side by side.
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    if (!f.modulePresent[m]) continue;
    const ModuleFacts &mod = f.modules[m];
    char n[6][GroupedLength];
    reportf(out, "  %6zu %11s %11s %11s %11s %11s %11s\n", m,
            grouped(mod.info[static_cast<std::size_t>(InfoCode::Pause)], n[0]),
            grouped(mod.info[static_cast<std::size_t>(InfoCode::Resume)], n[1]),
            grouped(mod.info[static_cast<std::size_t>(InfoCode::Sync100)], n[2]),
            grouped(mod.info[static_cast<std::size_t>(InfoCode::WrHigh)], n[3]),
            grouped(mod.info[static_cast<std::size_t>(InfoCode::Disc)], n[4]), grouped(undefinedInfo(mod), n[5]));
  }
}

/// Seconds as the reports write them: whole and grouped from 100 on, else
/// to two decimals.
static const char *secondsText(double s, char (&text)[GroupedLength]) {
  if (s >= 100) return grouped(static_cast<std::uint64_t>(s + 0.5), text);
  std::snprintf(text, sizeof text, "%.2f", s);
  return text;
}

static void timeSection(ReportSink &out, const CheckFacts &f) {
  reportText(out, "\nTime\n");
  bool any = false;
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    const ModuleFacts &mod = f.modules[m];
    // The SYNC100 count alone decides whether a module has a row; its first and last time mean
    // something only then.
    if (mod.sync100 == 0) continue;
    // The heading waits for the first row, which is why the flag is tested before it is set. If no
    // row comes, the line after the loop takes the table's place.
    if (!any)
      reportf(out, "  %6s %12s  %-18s  %-18s %12s\n", "module", "SYNC100", "first SYNC100 time", "last SYNC100 time",
              "went back");
    any = true;
    char n[GroupedLength], back[GroupedLength];
    reportf(out, "  %6zu %12s  0x%016" PRIx64 "  0x%016" PRIx64 " %12s\n", m, grouped(mod.sync100, n), mod.firstSync,
            mod.lastSync, grouped(mod.syncBack, back));
  }
  if (!any) reportText(out, "  no SYNC100 item\n");
  char n[GroupedLength];
  reportf(out, "  ADC and Disc items before their block's first SYNC100: %s\n", grouped(f.beforeFirstSync, n));
}

/// The run's good time, where it has run time: one line.
static void goodTimeLine(ReportSink &out, const CheckFacts &f) {
  const TimelineDerived &t = f.timeline;
  if (!t.timed || t.runSeconds <= 0) return;
  char good[GroupedLength], run[GroupedLength], spans[GroupedLength];
  reportf(out, "\nGood time %s s of %s s in %s interval%s\n", secondsText(t.goodSeconds, good),
          secondsText(t.runSeconds, run), grouped(t.goodSpans, spans), t.goodSpans == 1 ? "" : "s");
}

static void ratePicture(ReportSink &out, const CheckFacts &f) {
  // Without an ADC item the picture would be blank, so it is left out.
  if (f.kinds[static_cast<std::size_t>(ItemKind::Adc)] == 0) return;
  // A run of fewer than 64 blocks gets one character for each block and is not stretched.
  const std::int64_t width = std::min(f.blocks, RateWidth);
  double perBlock[RateWidth] = {};
  double busiest = 0;
  for (std::int64_t c = 0; c < width; ++c) {
    // The end of one character's blocks is the start of the next one's, so there is neither gap
    // nor overlap. With 100 blocks on 64 characters, character 0 covers block 0, character 1
    // blocks 1 and 2, and character 2 block 3.
    const std::int64_t lo = c * f.blocks / width, hi = (c + 1) * f.blocks / width;
    std::uint64_t items = 0;
    std::int64_t blocks = 0;
    // A slice counts for the character in which it begins, hence the rounding up, and so for one
    // character only. With slices of 4 blocks and a character from 10 up to 20, s starts at 13 / 4
    // = 3 and takes slices 3 and 4, which begin at blocks 12 and 16; slice 5 begins at 20 and goes
    // to the next character.
    for (std::int64_t s = (lo + f.sliceWidth - 1) / f.sliceWidth; s * f.sliceWidth < hi; ++s) {
      items += f.sliceAdc[s];
      blocks += blocksInRateSlice(f, static_cast<std::size_t>(s));
    }
    // Dividing by the blocks that the slices hold keeps a shorter slice comparable with the
    // others. A character in which no slice begins has no blocks and gets 0.
    perBlock[c] = blocks > 0 ? static_cast<double>(items) / static_cast<double>(blocks) : 0;
    busiest = std::max(busiest, perBlock[c]);
  }
  char n[GroupedLength], b[GroupedLength];
  reportText(out, "\nADC rate: items per block over the run");
  if (width == f.blocks)
    reportText(out, ", 1 character = 1 block");
  else
    reportf(out, ", 1 character = %s blocks", grouped(static_cast<std::uint64_t>(f.blocks / width), b));
  // Adding a half before the cast rounds to the nearest whole number: 12.6 is shown as 13.
  reportf(out, ", @ = %s\n  |", grouped(static_cast<std::uint64_t>(busiest + 0.5), n));
  // Room for the closing bar and the line feed. The line has no terminating null, so it must be
  // written with its length.
  char line[RateWidth + 2];
  // The shades can only be set in a second loop, once the busiest character is known.
  for (std::int64_t c = 0; c < width; ++c) line[c] = shade(perBlock[c], busiest);
  std::memcpy(line + width, "|\n", 2);
  out.writeBytes(line, static_cast<std::size_t>(width) + 2);
}

static void asicGrid(ReportSink &out, const CheckFacts &f, const ReportFigures &figures) {
  // With no ADC item at any ASIC there is nothing to draw and no scale to draw it on.
  if (figures.busiestAsic == 0) return;
  char n[GroupedLength];
  // The digits start after 15 characters, just as the rows do after "  module 12   |"; a change to
  // one needs the other.
  reportf(out, "\nADC items by module and ASIC, @ = %s\n  ASIC         0123456789abcdef\n",
          grouped(figures.busiestAsic, n));
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    if (!f.modulePresent[m]) continue;
    reportf(out, "  module %2zu   |", m);
    // Filled exactly by the cells, the bar and the line feed, with no terminating null, so the
    // size of the array is the length to write.
    char line[AsicCount + 2];
    // One scale for all the modules, so that rows can be compared with each other and not only
    // within themselves.
    for (std::size_t a = 0; a < AsicCount; ++a)
      line[a] = shade(static_cast<double>(figures.asicItems[m][a]), static_cast<double>(figures.busiestAsic));
    std::memcpy(line + AsicCount, "|\n", 2);
    out.writeBytes(line, sizeof line);
  }
}

/// What a timeline finding's place says beside it, on a line of its own.
static void timelineDetail(ReportSink &out, const CheckFacts &f, FindingKind kind, const TimelineMark &mark) {
  char from[GroupedLength], length[GroupedLength], windows[GroupedLength];
  reportText(out, "             ");
  if (f.timeline.timed)
    reportf(out, "from %s s for %s s, ", secondsText(mark.from, from), secondsText(mark.seconds, length));
  if (kind == FindingKind::ClockGap) {
    reportf(out, "%.0f times the usual step: nothing taken\n", mark.ratio);
    return;
  }
  reportf(out, "%s window%s", grouped(mark.windows, windows), mark.windows == 1 ? "" : "s");
  if (kind == FindingKind::ModuleStopped)
    reportText(out, " to the end with no ADC item\n");
  else
    reportf(out, ": %s %.2f of its level before\n", kind == FindingKind::RateChanged ? "rate" : "mean ADC value", mark.ratio);
}

/// One place of a finding of `kind`, on a line of its own.
static void place(ReportSink &out, const CheckFacts &f, FindingKind kind, const Place &p) {
  // The first call is done with its buffer when it returns, so the block size of a partial block
  // can reuse it.
  char block[GroupedLength], n[GroupedLength];
  reportf(out, "           block %s", grouped(static_cast<std::uint64_t>(p.block), block));
  if (kind == FindingKind::PartialBlock)
    reportf(out, ", %s of %s bytes", grouped(f.partialBytes, n), grouped(BlockSize, block));
  // Item 0 stands for no item, and the place is then given by its block and offset alone.
  if (p.item != 0) reportf(out, ", item %d", p.item);
  if (hasModule(p)) reportf(out, ", module %u", moduleOf(p));
  reportf(out, ", offset 0x%" PRIx64, p.offset);
  if (kind == FindingKind::NoBlockChecked) reportText(out, ": no whole block there");
  reportText(out, "\n");
}

/// How to see the earliest place of all the findings: the one line of the
/// listing that shows it, or the bytes of a partial block.
static void roadToFirstPlace(ReportSink &out, const CheckFacts &f, const ReportFigures &figures) {
  // Null when no finding has a place; the kind is read only after that test.
  const Place *first = figures.firstPlace;
  if (first == nullptr) return;
  const FindingKind kind = figures.firstKind;
  reportf(out, "\nTo see the first place (%s)", firstPlaceName(figures).c_str());
  reportText(out, f.sizeKnown ? ":\n  " : " in RUN, the file piped in:\n  ");
  const std::string command = seeItCommand(f, figures, kind, *first);
  out.writeBytes(command.data(), command.size());
  reportText(out, "\n");
  // The hint that follows counts lines of a block's listing, which does not apply to the bytes of
  // a partial block.
  if (kind == FindingKind::PartialBlock) return;
  // Item 1 stands on FirstItemLine, so item N is on line FirstItemLine - 1 + N, and the number
  // printed is the one to add N to.
  reportf(out, "Line %d of a block's listing is its length word; line %d + N, its item N.\n", LengthWordLine,
          FirstItemLine - 1);
}

static void findingsSection(ReportSink &out, const CheckFacts &f, const ReportFigures &figures, bool eachModule) {
  reportText(out, "\nFindings\n");
  if (figures.problems + figures.notes == 0) {
    reportText(out, "  none\n");
    return;
  }
  if (storageDiffers(f)) storageFinding(out, f);
  for (const FindingKindInfo &k : FindingKinds) {
    // A module bad against the reference is the last of the problems.
    if (!k.problem && (&k == FindingKinds || (&k)[-1].problem)) writeReferenceFindings(out, f, Flag::Bad, eachModule);
    const Finding &found = f.findings[static_cast<std::size_t>(k.kind)];
    if (found.count == 0) continue;
    char n[GroupedLength];
    reportf(out, "  %-8s %-30s%12s\n", k.problem ? "problem" : "note", k.name, grouped(found.count, n));
    const std::size_t shown = std::min(found.kept, ShownPlaces);
    for (std::size_t i = 0; i < shown; ++i) {
      place(out, f, k.kind, found.places[i]);
      if (isTimelineKind(k.kind)) timelineDetail(out, f, k.kind, timelineMark(f, k.kind, i));
    }
    if (found.count > shown) reportf(out, "           and %s more\n", grouped(found.count - shown, n));
  }
  writeReferenceFindings(out, f, Flag::Warn, eachModule);
  roadToFirstPlace(out, f, figures);
}

// The short form of a run of many modules, in place of the per-module
// tables and the grid: a screen of about 50 lines, each within 80 columns
// as the rest of the report.
static constexpr std::size_t ShortLineWidth = 80;
// A figure's name, and a way of standing out, take this many columns.
static constexpr int FigureNameWidth = 21, WayWidth = 34;
// The figures' three columns: wide enough for a SYNC100 time in hex.
static constexpr int FigureWidth = 19;

/// The numbers `which` as ranges ("0-8, 10, 12-63"), after `lead`, which
/// starts the line: wrapped within ShortLineWidth, each further line
/// indented to where the list began.
static void moduleList(ReportSink &out, const std::string &lead, const bool (&which)[ModuleCount]) {
  // The text is gathered here and written a line at a time, since its length decides where to
  // wrap.
  std::string line = lead;
  bool first = true;
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    if (!which[m]) continue;
    // Finds the last module of an unbroken run. Modules 0 to 3 become "0-3", while a run of just
    // two is written "10, 11".
    std::size_t end = m;
    while (end + 1 < ModuleCount && which[end + 1]) ++end;
    std::string range = std::to_string(m);
    if (end == m + 1)
      range += ", " + std::to_string(end);
    else if (end > m + 1)
      range += "-" + std::to_string(end);
    // Counts the separator before the range and one column for a comma that may have to end the
    // line. At 74 columns "12-63" would need 74 + 2 + 5 + 1 = 82, so it moves to the next line.
    // The first range is never wrapped, or the lead would stand alone.
    if (!first && line.size() + 2 + range.size() + 1 > ShortLineWidth) {
      line += ",\n";
      out.writeBytes(line.data(), line.size());
      line.assign(lead.size(), ' ');
    } else if (!first) {
      line += ", ";
    }
    line += range;
    first = false;
    // The loop's own step then goes on after the run, so its modules are not listed again.
    m = end;
  }
  line += "\n";
  out.writeBytes(line.data(), line.size());
}

/// The lowest, the lower median and the highest of `values`, sorted in place; false if empty.
static bool spread(std::vector<std::uint64_t> &values, std::uint64_t (&low_middle_high)[3]) {
  // When there are no values the output is left untouched, so a caller must either test the result
  // or set the output beforehand.
  if (values.empty()) return false;
  std::sort(values.begin(), values.end());
  low_middle_high[0] = values.front();
  // The lower of the two middle values when their number is even, so the median is a value that
  // some module really has: 10, 20, 30, 40 gives 20.
  low_middle_high[1] = values[(values.size() - 1) / 2];
  low_middle_high[2] = values.back();
  return true;
}

/// One figure of the modules that `of` gives for module m where `has`
/// holds: its lowest, median and highest, grouped or in hex; "-" for none.
template <typename Has, typename Of>
static void figureRow(ReportSink &out, const CheckFacts &f, const char *label, bool hex, Has has, Of of) {
  // Collected afresh for each figure, because spread sorts them and their order no longer tells
  // the module.
  std::vector<std::uint64_t> values;
  for (std::size_t m = 0; m < ModuleCount; ++m)
    if (f.modulePresent[m] && has(f.modules[m])) values.push_back(of(f.modules[m]));
  // Not set here; read only when spread returns true. The dashes are printed otherwise.
  std::uint64_t v[3];
  char text[3][GroupedLength];
  const char *shown[3] = {"-", "-", "-"};
  if (spread(values, v))
    for (std::size_t i = 0; i < 3; ++i) {
      if (hex) {
        // A time takes 18 characters, which leaves one space between columns of 19.
        std::snprintf(text[i], sizeof text[i], "0x%016" PRIx64, v[i]);
        shown[i] = text[i];
      } else {
        shown[i] = grouped(v[i], text[i]);
      }
    }
  // The star in a printf format takes an int, which is why the column widths are declared as int.
  reportf(out, "  %-*s%*s%*s%*s\n", FigureNameWidth, label, FigureWidth, shown[0], FigureWidth, shown[1], FigureWidth, shown[2]);
}

static void moduleSummary(ReportSink &out, const CheckFacts &f, const ReportFigures &figures) {
  char n[GroupedLength];
  reportf(out, "\nModules: %s with items, ", grouped(figures.presentModules, n));
  moduleList(out, "", f.modulePresent);
  reportf(out, "  %-*s%*s%*s%*s\n", FigureNameWidth, "of each module", FigureWidth, "lowest", FigureWidth, "median", FigureWidth,
          "highest");
  const auto all = [](const ModuleFacts &) { return true; };
  const auto withAdc = [](const ModuleFacts &m) { return m.adc != 0; };
  const auto withSync = [](const ModuleFacts &m) { return m.sync100 != 0; };
  figureRow(out, f, "ADC items", false, all, [](const ModuleFacts &m) { return m.adc; });
  figureRow(out, f, "hit ADC items", false, all, [](const ModuleFacts &m) { return m.hits; });
  figureRow(out, f, "ASICs with ADC items", false, all, [](const ModuleFacts &m) { return m.asics; });
  figureRow(out, f, "channels with items", false, all, [](const ModuleFacts &m) { return m.channels; });
  figureRow(out, f, "smallest ADC value", false, withAdc, [](const ModuleFacts &m) { return m.minAdc; });
  figureRow(out, f, "largest ADC value", false, withAdc, [](const ModuleFacts &m) { return m.maxAdc; });
  figureRow(out, f, "SYNC100 items", false, all, [](const ModuleFacts &m) { return m.sync100; });
  figureRow(out, f, "first SYNC100 time", true, withSync, [](const ModuleFacts &m) { return m.firstSync; });
  figureRow(out, f, "last SYNC100 time", true, withSync, [](const ModuleFacts &m) { return m.lastSync; });
  figureRow(out, f, "PAUSE items", false, all,
            [](const ModuleFacts &m) { return m.info[static_cast<std::size_t>(InfoCode::Pause)]; });
  reportf(out, "  ADC and Disc items before their block's first SYNC100: %s\n", grouped(f.beforeFirstSync, n));
  // The command on a line of its own, as the way to the first place has it: a path of any length fits.
  reportf(out, "  every module's tables:\n    oxelcheck --check --modules -f %s\n", figures.runWord.c_str());
}

/// The modules that differ from the others: each way on a line, with the
/// modules it names; "none" when no module does.
static void modulesThatStandOut(ReportSink &out, const ReportFigures &figures) {
  reportText(out, "\nModules that stand out\n");
  bool any = false;
  for (const StandOut &way : figures.standOut) {
    if (!way.any()) continue;
    char lead[64];
    std::snprintf(lead, sizeof lead, "  %-*s", WayWidth, way.name.c_str());
    moduleList(out, lead, way.modules);
    any = true;
  }
  if (!any) reportText(out, "  none\n");
}

/// The report of `f`, its modules in full (their tables and the grid) or summarised.
static void writeReport(const CheckFacts &facts, ReportSink &out, bool everyModule) {
  const ReportFigures figures(facts);
  const bool full = everyModule || figures.presentModules <= FullReportModules;
  verdict(out, facts, figures);
  fileSection(out, facts);
  itemSection(out, facts);
  if (full) {
    moduleSection(out, facts);
    timeSection(out, facts);
  } else {
    moduleSummary(out, facts, figures);
    modulesThatStandOut(out, figures);
  }
  ratePicture(out, facts);
  goodTimeLine(out, facts);
  if (full) asicGrid(out, facts, figures);
  writeReferenceText(out, facts, full);
  findingsSection(out, facts, figures, full);
  // Again at the end, where a long report leaves the terminal.
  reportText(out, "\n");
  verdict(out, facts, figures);
}

// Leaves the choice of form to the number of modules present.
void writeTextReport(const CheckFacts &facts, ReportSink &out) { writeReport(facts, out, false); }

// Asks for the tables and the grid however many modules there are.
void writeFullTextReport(const CheckFacts &facts, ReportSink &out) { writeReport(facts, out, true); }
