#include "report/report_text.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <string>

#include "format/block_format.h"
#include "io/checksums.h"
#include "io/output_buffer.h"
#include "report/report_format.h"

// Places of each kind of finding that the text shows; the JSON shows more.
static constexpr std::size_t ShownPlaces = 10;
// Width of the rate picture, in characters.
static constexpr std::int64_t RateWidth = 64;
// From silent to the busiest: a space is nothing at all.
static constexpr char Ramp[] = " .:-=+*#%@";
static constexpr std::size_t Shades = sizeof Ramp - 1;

/// The shade of `n` on a scale whose busiest value is `busiest`; only 0 is blank.
static char shade(double n, double busiest) {
  if (n <= 0 || busiest <= 0) return Ramp[0];
  const std::size_t step = 1 + static_cast<std::size_t>((n / busiest) * (Shades - 1) - 1e-9);
  return Ramp[std::min(step, Shades - 1)];
}

static const char *plural(std::uint64_t n, const char *one, const char *many) { return n == 1 ? one : many; }

static void verdict(const CheckFacts &f) {
  const std::uint64_t problems = problemCount(f), notes = noteCount(f);
  char a[GroupedLength], b[GroupedLength];
  reportPath(f.path);
  if (problems != 0)
    reportf(": %s: %s %s", verdictWord(f), grouped(problems, a), plural(problems, "problem", "problems"));
  else
    reportf(": %s: no problems", verdictWord(f));
  if (notes != 0)
    reportf(", %s %s\n", grouped(notes, b), plural(notes, "note", "notes"));
  else
    reportText(", no notes\n");
}

/// "  label" padded to the value column, then the value.
static void row(const char *label, std::uint64_t value, const char *unit = "") {
  char n[GroupedLength];
  reportf("  %-24s%15s%s\n", label, grouped(value, n), unit);
}

static void fileSection(const CheckFacts &f) {
  reportText("\nFile\n  path                    ");
  reportPath(f.path);
  reportText("\n");
  row(f.sizeKnown ? "size" : "bytes read", f.size, " bytes");
  if (f.blocksGiven) {
    char a[GroupedLength], b[GroupedLength];
    if (f.blocks > 0)
      reportf("  %-24s%15s to %s\n", "blocks checked", grouped(static_cast<std::uint64_t>(f.firstBlock), a),
              grouped(static_cast<std::uint64_t>(lastBlock(f)), b));
    else
      reportf("  %-24s%15s\n", "blocks checked", "none");
  }
  row("whole blocks", static_cast<std::uint64_t>(f.blocks));
  row("partial block", f.partialBytes, " bytes");
  if (f.checksumsKnown) {
    char adler[ChecksumDigits + 1], crc[ChecksumDigits + 1];
    reportf("  %-24sadler32 0x%s  crc32c 0x%s\n", "checksums", checksumText(adler, adler32Of(f.checksums)),
            checksumText(crc, f.checksums.crc32c));
  }
}

static void itemSection(const CheckFacts &f) {
  reportText("\nItems\n");
  row("ADC", f.kinds[static_cast<std::size_t>(ItemKind::Adc)]);
  row("information", f.kinds[static_cast<std::size_t>(ItemKind::Info)]);
  for (std::size_t code = 0; code < InfoCodeCount; ++code) {
    if (infoCodeName(code) == nullptr) continue;
    char label[32];
    std::snprintf(label, sizeof label, "  %s", infoCodeName(code));
    row(label, f.codes[code]);
  }
  for (std::size_t code = 0; code < InfoCodeCount; ++code) {
    if (infoCodeName(code) != nullptr || f.codes[code] == 0) continue;
    char label[32];
    std::snprintf(label, sizeof label, "  undefined code %zu", code);
    row(label, f.codes[code]);
  }
  row("wave-form", f.kinds[static_cast<std::size_t>(ItemKind::WaveForm)]);
  row("bad", f.kinds[static_cast<std::size_t>(ItemKind::Bad)]);
  row("items not walked", f.itemsNotWalked, "  after a bad or wave-form item");
  row("words not walked", f.wordsPastBlock, "  past the end of a clamped block");
}

static void moduleSection(const CheckFacts &f) {
  if (std::find(f.modulePresent, f.modulePresent + ModuleCount, true) == f.modulePresent + ModuleCount) {
    reportText("\nModules\n  none\n");
    return;
  }
  // Column widths, heads and rows alike; each table fits 80 columns.
  reportText("\nModules: ADC items\n");
  reportf("  %6s %12s %12s %5s %8s %4s %4s %9s %9s\n", "module", "ADC", "hit", "ASICs", "channels", "min", "max", "at 0",
          "at 4095");
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    if (!f.modulePresent[m]) continue;
    const ModuleFacts &mod = f.modules[m];
    char low[8] = "-", high[8] = "-";
    if (mod.adc != 0) {
      std::snprintf(low, sizeof low, "%u", mod.minAdc);
      std::snprintf(high, sizeof high, "%u", mod.maxAdc);
    }
    char adc[GroupedLength], hit[GroupedLength], zero[GroupedLength], top[GroupedLength];
    reportf("  %6zu %12s %12s %5u %8u %4s %4s %9s %9s\n", m, grouped(mod.adc, adc), grouped(mod.hits, hit), mod.asics,
            mod.channels, low, high, grouped(mod.atZero, zero), grouped(mod.saturated, top));
  }

  reportText("\nModules: information items\n");
  reportf("  %6s %11s %11s %11s %11s %11s %11s\n", "module", "PAUSE", "RESUME", "SYNC100", "WR High", "Disc",
          "undefined");
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    if (!f.modulePresent[m]) continue;
    const ModuleFacts &mod = f.modules[m];
    char n[6][GroupedLength];
    reportf("  %6zu %11s %11s %11s %11s %11s %11s\n", m,
            grouped(mod.info[static_cast<std::size_t>(InfoCode::Pause)], n[0]),
            grouped(mod.info[static_cast<std::size_t>(InfoCode::Resume)], n[1]),
            grouped(mod.info[static_cast<std::size_t>(InfoCode::Sync100)], n[2]),
            grouped(mod.info[static_cast<std::size_t>(InfoCode::WrHigh)], n[3]),
            grouped(mod.info[static_cast<std::size_t>(InfoCode::Disc)], n[4]), grouped(undefinedInfo(mod), n[5]));
  }
}

static void timeSection(const CheckFacts &f) {
  reportText("\nTime\n");
  bool any = false;
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    const ModuleFacts &mod = f.modules[m];
    if (mod.sync100 == 0) continue;
    if (!any)
      reportf("  %6s %12s  %-18s  %-18s %12s\n", "module", "SYNC100", "first SYNC100 time", "last SYNC100 time",
              "went back");
    any = true;
    char n[GroupedLength], back[GroupedLength];
    reportf("  %6zu %12s  0x%016" PRIx64 "  0x%016" PRIx64 " %12s\n", m, grouped(mod.sync100, n), mod.firstSync,
            mod.lastSync, grouped(mod.syncBack, back));
  }
  if (!any) reportText("  no SYNC100 item\n");
  char n[GroupedLength];
  reportf("  ADC and Disc items before their block's first SYNC100: %s\n", grouped(f.beforeFirstSync, n));
}

static void ratePicture(const CheckFacts &f) {
  if (f.kinds[static_cast<std::size_t>(ItemKind::Adc)] == 0) return;
  const std::int64_t width = std::min(f.blocks, RateWidth);
  double perBlock[RateWidth] = {};
  double busiest = 0;
  for (std::int64_t c = 0; c < width; ++c) {
    const std::int64_t lo = c * f.blocks / width, hi = (c + 1) * f.blocks / width;
    std::uint64_t items = 0;
    std::int64_t blocks = 0;
    for (std::int64_t s = (lo + f.sliceWidth - 1) / f.sliceWidth; s * f.sliceWidth < hi; ++s) {
      items += f.sliceAdc[s];
      blocks += blocksInRateSlice(f, static_cast<std::size_t>(s));
    }
    perBlock[c] = blocks > 0 ? static_cast<double>(items) / static_cast<double>(blocks) : 0;
    busiest = std::max(busiest, perBlock[c]);
  }
  char n[GroupedLength], b[GroupedLength];
  reportText("\nADC rate: items per block over the run");
  if (width == f.blocks)
    reportText(", 1 character = 1 block");
  else
    reportf(", 1 character = %s blocks", grouped(static_cast<std::uint64_t>(f.blocks / width), b));
  reportf(", @ = %s\n  |", grouped(static_cast<std::uint64_t>(busiest + 0.5), n));
  for (std::int64_t c = 0; c < width; ++c) reportf("%c", shade(perBlock[c], busiest));
  reportText("|\n");
}

static void asicGrid(const CheckFacts &f) {
  std::uint64_t busiest = 0;
  std::uint64_t items[ModuleCount][AsicCount] = {};
  for (std::size_t m = 0; m < ModuleCount; ++m)
    for (std::size_t a = 0; a < AsicCount; ++a) {
      for (std::uint64_t n : f.modules[m].channelItems[a]) items[m][a] += n;
      busiest = std::max(busiest, items[m][a]);
    }
  if (busiest == 0) return;
  char n[GroupedLength];
  reportf("\nADC items by module and ASIC, @ = %s\n  ASIC         0123456789abcdef\n", grouped(busiest, n));
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    if (!f.modulePresent[m]) continue;
    reportf("  module %2zu   |", m);
    for (std::size_t a = 0; a < AsicCount; ++a)
      reportf("%c", shade(static_cast<double>(items[m][a]), static_cast<double>(busiest)));
    reportText("|\n");
  }
}

/// One place of a finding of `kind`, on a line of its own.
static void place(const CheckFacts &f, FindingKind kind, const Place &p) {
  char block[GroupedLength], n[GroupedLength];
  reportf("           block %s", grouped(static_cast<std::uint64_t>(p.block), block));
  if (kind == FindingKind::PartialBlock) reportf(", %s of %s bytes", grouped(f.partialBytes, n), grouped(BlockSize, block));
  if (p.item != 0) reportf(", item %d", p.item);
  if (hasModule(p)) reportf(", module %u", moduleOf(p));
  reportf(", offset 0x%" PRIx64, p.offset);
  if (kind == FindingKind::NoBlockChecked) reportText(": no whole block there");
  reportText("\n");
}

/// How to see the first place the report lists: the one line of the
/// listing that shows it, or the bytes of a partial block.
static void roadToFirstPlace(const CheckFacts &f) {
  const Place *first = nullptr;
  FindingKind kind = FindingKind::Count;
  for (const FindingKindInfo &k : FindingKinds) {
    const Finding &found = f.findings[static_cast<std::size_t>(k.kind)];
    if (found.kept == 0 || k.kind == FindingKind::NoBlockChecked) continue;
    first = &found.places[0];
    kind = k.kind;
    break;
  }
  if (first == nullptr) return;
  // A pipe is read once: the place is seen in the file that was piped in.
  const char *from = f.sizeKnown ? nullptr : "RUN";
  char block[GroupedLength];
  reportText("\nTo see the first place");
  if (kind == FindingKind::PartialBlock)
    reportf(" (the partial block at offset 0x%" PRIx64 ")", first->offset);
  else if (first->item != 0)
    reportf(" (item %d of block %s)", first->item, grouped(static_cast<std::uint64_t>(first->block), block));
  else
    reportf(" (the length word of block %s)", grouped(static_cast<std::uint64_t>(first->block), block));
  reportText(from != nullptr ? " in RUN, the file piped in:\n  " : ":\n  ");
  std::string word;
  shellWord(f.path, word);
  if (from != nullptr) word = from;
  if (kind == FindingKind::PartialBlock) {
    reportf("xxd -s 0x%" PRIx64 " ", first->offset);
    outputBytes(word.data(), word.size());
    reportText("\n");
    return;
  }
  reportf("oxelcheck --blocks %" PRId64 " -f ", first->block);
  outputBytes(word.data(), word.size());
  reportf(" | sed -n %dp\n", listingLine(f, *first));
  reportf("Line %d of a block's listing is its length word; line %d + N, its item N.\n", LengthWordLine,
          FirstItemLine - 1);
}

static void findingsSection(const CheckFacts &f) {
  reportText("\nFindings\n");
  if (problemCount(f) + noteCount(f) == 0) {
    reportText("  none\n");
    return;
  }
  for (const FindingKindInfo &k : FindingKinds) {
    const Finding &found = f.findings[static_cast<std::size_t>(k.kind)];
    if (found.count == 0) continue;
    char n[GroupedLength];
    reportf("  %-8s %-30s%12s\n", k.problem ? "problem" : "note", k.name, grouped(found.count, n));
    const std::size_t shown = std::min(found.kept, ShownPlaces);
    for (std::size_t i = 0; i < shown; ++i) place(f, k.kind, found.places[i]);
    if (found.count > shown) reportf("           and %s more\n", grouped(found.count - shown, n));
  }
  roadToFirstPlace(f);
}

void writeTextReport(const CheckFacts &facts) {
  verdict(facts);
  fileSection(facts);
  itemSection(facts);
  moduleSection(facts);
  timeSection(facts);
  ratePicture(facts);
  asicGrid(facts);
  findingsSection(facts);
  // Again at the end, where a long report leaves the terminal.
  reportText("\n");
  verdict(facts);
}
