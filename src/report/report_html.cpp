#include "report/report_html.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <iterator>

#include "format/block_format.h"
#include "io/checksums.h"
#include "oxelcheck_version.h"
#include "report/html_toolkit.h"
#include "report/report_format.h"

namespace {

using namespace html;

constexpr const char Style[] = R"(
body { font: 14px/1.45 system-ui, sans-serif; color: #1d2330; background: #f4f5f7; margin: 0; }
main { max-width: 1120px; margin: 0 auto; padding: 24px; }
h1 { font-size: 20px; margin: 0 0 4px; word-break: break-all; }
h2 { font-size: 16px; margin: 28px 0 10px; border-bottom: 1px solid #d5d8de; padding-bottom: 4px; }
h3 { font-size: 15px; margin: 0 0 6px; }
.verdict { font-size: 18px; font-weight: 600; padding: 8px 14px; border-radius: 6px; display: inline-block; }
.verdict.sound { background: #e3f4e6; color: #17622c; }
.verdict.damaged { background: #fbe4e2; color: #9b1c14; }
.card { background: #fff; border: 1px solid #dde0e5; border-radius: 8px; padding: 14px 16px; margin: 12px 0; }
table { border-collapse: collapse; }
td, th { padding: 3px 10px; text-align: left; vertical-align: top; }
td.n, th.n { text-align: right; font-variant-numeric: tabular-nums; }
table.facts td:first-child { color: #5a6272; }
table.findings { width: 100%; background: #fff; border: 1px solid #dde0e5; }
table.findings th { background: #eceef2; }
table.findings tr + tr td { border-top: 1px solid #eef0f3; }
.problem { color: #9b1c14; font-weight: 600; }
.note { color: #7a5a00; font-weight: 600; }
code { font: 13px ui-monospace, monospace; background: #f1f2f5; padding: 1px 4px; border-radius: 3px; }
.charts { display: flex; flex-wrap: wrap; gap: 18px; align-items: flex-start; }
svg text { font: 11px system-ui, sans-serif; fill: #3a4150; }
svg .axis { stroke: #8a909c; stroke-width: 1; fill: none; }
svg .grid { stroke: #e6e8ec; stroke-width: 1; }
.muted { color: #6a7282; }
svg text.label { paint-order: stroke; stroke: #fff; stroke-width: 3px; }
.summary a { text-decoration: none; }
.overview a:hover rect.frame { stroke: #1d2330; }
)";

void head(const CheckFacts &f) {
  raw("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>oxelcheck: ");
  text(f.path);
  put("</title>\n<style>%s</style>\n</head>\n<body>\n<main>\n", Style);
}

void verdict(const CheckFacts &f) {
  const std::uint64_t problems = problemCount(f), notes = noteCount(f);
  raw("<header>\n<h1>");
  text(f.path);
  put("</h1>\n<p class=\"muted\">checked by oxelcheck %s</p>\n", OxelcheckVersion);
  put("<p class=\"verdict %s\">%s: %s %s, %s %s</p>\n", problems ? "damaged" : "sound", verdictWord(f),
      problems ? Grouped(problems).p : "no", problems == 1 ? "problem" : "problems", notes ? Grouped(notes).p : "no",
      notes == 1 ? "note" : "notes");
  // What was found, at a glance, with the way to the table below.
  bool any = false;
  for (const FindingKindInfo &k : FindingKinds) {
    const Finding &found = f.findings[static_cast<std::size_t>(k.kind)];
    if (found.count == 0) continue;
    raw(any ? ", " : "<p class=\"summary\">");
    any = true;
    put("<a href=\"#finding-%s\" class=\"%s\">%s %s</a>", k.key, k.problem ? "problem" : "note", Grouped(found.count).p,
        k.name);
  }
  if (any) raw("</p>\n");
  raw("</header>\n");
}

void factRow(const char *label, std::uint64_t value, const char *unit = "") {
  put("<tr><td>%s</td><td class=\"n\">%s</td><td>%s</td></tr>\n", label, Grouped(value).p, unit);
}

void fileAndItems(const CheckFacts &f) {
  raw("<h2>File and items</h2>\n<div class=\"charts\">\n<table class=\"facts card\">\n");
  factRow(f.sizeKnown ? "size" : "bytes read", f.size, "bytes");
  if (f.blocksGiven && f.blocks > 0)
    put("<tr><td>blocks checked</td><td class=\"n\">%s to %s</td><td></td></tr>\n",
        Grouped(static_cast<std::uint64_t>(f.firstBlock)).p, Grouped(static_cast<std::uint64_t>(lastBlock(f))).p);
  else if (f.blocksGiven)
    raw("<tr><td>blocks checked</td><td class=\"n\">none</td><td></td></tr>\n");
  factRow("whole blocks", static_cast<std::uint64_t>(f.blocks));
  factRow("partial block", f.partialBytes, "bytes");
  if (f.checksumsKnown) {
    char adler[ChecksumDigits + 1], crc[ChecksumDigits + 1];
    put("<tr><td>adler32</td><td class=\"n\">%s</td><td></td></tr>\n"
        "<tr><td>crc32c</td><td class=\"n\">%s</td><td></td></tr>\n",
        checksumText(adler, adler32Of(f.checksums)), checksumText(crc, f.checksums.crc32c));
  }
  raw("</table>\n<table class=\"facts card\">\n");
  factRow("ADC items", f.kinds[static_cast<std::size_t>(ItemKind::Adc)]);
  factRow("information items", f.kinds[static_cast<std::size_t>(ItemKind::Info)]);
  factRow("wave-form items", f.kinds[static_cast<std::size_t>(ItemKind::WaveForm)]);
  factRow("bad items", f.kinds[static_cast<std::size_t>(ItemKind::Bad)]);
  factRow("items not walked", f.itemsNotWalked, "after a bad or wave-form item");
  factRow("words not walked", f.wordsPastBlock, "past the end of a clamped block");
  factRow("before their block's first SYNC100", f.beforeFirstSync, "ADC and Disc items");
  raw("</table>\n<table class=\"facts card\">\n");
  for (std::size_t code = 0; code < InfoCodeCount; ++code)
    if (infoCodeName(code) != nullptr) factRow(infoCodeName(code), f.codes[code], "information items");
  for (std::size_t code = 0; code < InfoCodeCount; ++code)
    if (infoCodeName(code) == nullptr && f.codes[code] != 0)
      put("<tr><td>undefined code %zu</td><td class=\"n\">%s</td><td>information items</td></tr>\n", code,
          Grouped(f.codes[code]).p);
  raw("</table>\n</div>\n");
}

void spectrum(const ModuleFacts &mod, std::size_t m) {
  constexpr int w = SpectrumBins * 2, h = 150;
  std::uint64_t counts[SpectrumBins];
  for (std::size_t b = 0; b < SpectrumBins; ++b) counts[b] = spectrumBin(mod, b);
  const bool log = wantsLog(counts, SpectrumBins);
  svgStart("spectrum", m, w, h, "ADC spectrum");
  const CountAxis axis = yAxis(w, h, static_cast<double>(*std::max_element(counts, counts + SpectrumBins)), log, "items");
  bars(counts, SpectrumBins, w, h, axis, "#365c8d");
  xAxis(w, h, 0, AdcValueCount, "ADC value (bins of 16)");
  raw("</svg>\n");
}

void occupancy(const ModuleFacts &mod, std::size_t m) {
  constexpr int cellW = 4, cellH = 8, w = ChannelCount * cellW, h = AsicCount * cellH;
  std::uint64_t busiest = 0;
  for (const auto &asic : mod.channelItems) busiest = std::max(busiest, *std::max_element(asic, asic + ChannelCount));
  svgStart("occupancy", m, w + 150, h, "ADC items by ASIC and channel");
  raw("<defs><pattern id=\"silent\" width=\"4\" height=\"4\" patternUnits=\"userSpaceOnUse\">"
      "<rect width=\"4\" height=\"4\" fill=\"#f7eeee\"/><path d=\"M0 4L4 0\" stroke=\"#c0392b\" stroke-width=\"0.7\"/>"
      "</pattern></defs>\n");
  // One path for each colour, and one for the silent channels, made in one
  // pass over the cells: with every module present this is most of the page.
  std::string cells[ColourCount + 1];
  auto shadeOf = [&](std::uint64_t n) {
    return n == 0 ? ColourCount
                  : std::min(ColourCount - 1,
                             static_cast<std::size_t>(static_cast<double>(n) * ColourCount / static_cast<double>(busiest + 1)));
  };
  for (std::size_t a = 0; a < AsicCount; ++a)
    for (std::size_t c = 0; c < ChannelCount;) {
      // A run of neighbours of one shade is one rectangle.
      const std::size_t shade = shadeOf(mod.channelItems[a][c]);
      std::size_t end = c + 1;
      while (end < ChannelCount && shadeOf(mod.channelItems[a][end]) == shade) ++end;
      std::string &d = cells[shade];
      d += 'M';
      appendNumber(d, static_cast<long>(Left + c * cellW));
      d += ' ';
      appendNumber(d, static_cast<long>(Top + a * cellH));
      d += 'h';
      appendNumber(d, static_cast<long>((end - c) * cellW));
      d += "v8h-";
      appendNumber(d, static_cast<long>((end - c) * cellW));
      d += 'z';
      c = end;
    }
  static_assert(cellH == 8, "the cells' path above is 8 high");
  for (std::size_t shade = 0; shade <= ColourCount; ++shade) {
    const bool silent = shade == ColourCount;
    put("<path class=\"%s\" fill=\"%s\" d=\"%s\"/>\n", silent ? "silent" : "cells",
        silent ? "url(#silent)" : Colours[shade], cells[shade].c_str());
  }
  put("<path class=\"axis\" d=\"M%d %dh%dM%d %dv%d\"/>\n", Left, Top + h, w, Left, Top, h);
  for (std::size_t a = 0; a < AsicCount; a += 3)
    put("<text x=\"%d\" y=\"%zu\" text-anchor=\"end\">%zu</text>\n", Left - 6, Top + a * cellH + cellH - 1, a);
  put("<text transform=\"translate(14 %d) rotate(-90)\" text-anchor=\"middle\">ASIC</text>\n", Top + h / 2);
  for (std::size_t c = 0; c < ChannelCount; c += 32)
    put("<text x=\"%zu\" y=\"%d\" text-anchor=\"middle\">%zu</text>\n", Left + c * cellW + cellW / 2, Top + h + 16, c);
  put("<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">channel</text>\n", Left + w / 2, Top + h + 32);
  // The colour scale.
  const int lx = Left + w + 24;
  for (std::size_t shade = 0; shade < ColourCount; ++shade)
    put("<rect x=\"%d\" y=\"%zu\" width=\"14\" height=\"%d\" fill=\"%s\"/>\n", lx,
        Top + (ColourCount - 1 - shade) * 12, 12, Colours[shade]);
  put("<text x=\"%d\" y=\"%d\">%s %s</text>\n", lx + 20, Top + 10, Grouped(busiest).p, busiest == 1 ? "item" : "items");
  put("<text x=\"%d\" y=\"%zu\">1 item</text>\n", lx + 20, Top + ColourCount * 12 - 2);
  put("<rect x=\"%d\" y=\"%zu\" width=\"14\" height=\"12\" fill=\"url(#silent)\" stroke=\"#c0392b\"/>\n", lx,
      Top + ColourCount * 12 + 8);
  put("<text x=\"%d\" y=\"%zu\">silent</text>\n", lx + 20, Top + ColourCount * 12 + 18);
  raw("</svg>\n");
}

/// Every module at a glance, each linked to its section: the ADC items of
/// each ASIC in one grid (a column a module), and each module's spectrum
/// small, on one scale of its own.
void overview(const CheckFacts &f) {
  std::size_t present = 0;
  std::uint64_t busiest = 0;
  std::uint64_t items[ModuleCount][AsicCount] = {};
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    if (!f.modulePresent[m]) continue;
    ++present;
    for (std::size_t a = 0; a < AsicCount; ++a) {
      for (std::uint64_t n : f.modules[m].channelItems[a]) items[m][a] += n;
      busiest = std::max(busiest, items[m][a]);
    }
  }
  if (present == 0) return;
  raw("<h2>Overview</h2>\n<div class=\"card overview\">\n<h3>ADC items by module and ASIC</h3>\n");
  constexpr int cellW = 14, cellH = 9, labelH = 16;
  // Wide enough for the axis title however few modules there are.
  const int w = std::max(static_cast<int>(present) * cellW, 240), h = static_cast<int>(AsicCount) * cellH;
  put("<svg class=\"grid\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" role=\"img\" aria-label=\"ADC items by "
      "module and ASIC\">\n",
      Left + w + 16, Top + h + labelH + 20, Left + w + 16, Top + h + labelH + 20);
  for (std::size_t a = 0; a < AsicCount; a += 5)
    put("<text x=\"%d\" y=\"%zu\" text-anchor=\"end\">%zu</text>\n", Left - 6, Top + a * cellH + cellH - 1, a);
  put("<text transform=\"translate(14 %d) rotate(-90)\" text-anchor=\"middle\">ASIC</text>\n", Top + h / 2);
  int column = 0;
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    if (!f.modulePresent[m]) continue;
    const int x = Left + column++ * cellW;
    put("<a href=\"#module-%zu\"><title>module %zu</title>", m, m);
    for (std::size_t a = 0; a < AsicCount; ++a) {
      const std::uint64_t n = items[m][a];
      const std::size_t shade =
          std::min(ColourCount - 1, static_cast<std::size_t>(static_cast<double>(n) * ColourCount / static_cast<double>(busiest + 1)));
      put("<rect x=\"%d\" y=\"%zu\" width=\"%d\" height=\"%d\" fill=\"%s\"/>", x, Top + a * cellH, cellW - 1, cellH - 1,
          n == 0 ? "#f7eeee" : Colours[shade]);
    }
    // Every module's number where they fit; past 24 modules, every fourth.
    if (present <= 24 || (column - 1) % 4 == 0)
      put("<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">%zu</text>", x + cellW / 2, Top + h + labelH - 4, m);
    raw("</a>\n");
  }
  put("<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">module (each links to its section)</text>\n", Left + w / 2,
      Top + h + labelH + 14);
  raw("</svg>\n<h3>Spectra</h3>\n<div class=\"charts\">\n");
  constexpr std::size_t Points = 64;  // spectrum bins drawn, of SpectrumBins
  constexpr int sw = 128, sh = 36;
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    if (!f.modulePresent[m]) continue;
    std::uint64_t counts[Points] = {};
    for (std::size_t b = 0; b < SpectrumBins; ++b) counts[b * Points / SpectrumBins] += spectrumBin(f.modules[m], b);
    const std::uint64_t most = *std::max_element(counts, counts + Points);
    const CountAxis axis{wantsLog(counts, Points), std::max(1.0, static_cast<double>(most)), sh};
    std::string d;
    for (std::size_t i = 0; i < Points; ++i) {
      if (counts[i] == 0) continue;
      d += 'M';
      appendNumber(d, static_cast<long>(i * sw / Points));
      d += ' ';
      appendNumber(d, sh + 14);
      d += 'h';
      appendNumber(d, static_cast<long>(sw / Points));
      d += 'v';
      appendNumber(d, -std::max(1L, std::lround(axis.height(static_cast<double>(counts[i])))));
      d += 'h';
      appendNumber(d, -static_cast<long>(sw / Points));
      d += 'z';
    }
    put("<a href=\"#module-%zu\"><svg class=\"small-spectrum\" data-module=\"%zu\" width=\"%d\" height=\"%d\" role=\"img\" "
        "aria-label=\"module %zu spectrum\"><text x=\"0\" y=\"10\">module %zu%s</text>"
        "<path fill=\"#365c8d\" d=\"%s\"/><path class=\"axis\" d=\"M0 %dh%d\"/></svg></a>\n",
        m, m, sw, sh + 16, m, m, axis.log ? " (log)" : "", d.c_str(), sh + 14, sw);
  }
  raw("</div>\n</div>\n");
}

void modules(const CheckFacts &f) {
  raw("<h2>Modules</h2>\n");
  bool any = false;
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    if (!f.modulePresent[m]) continue;
    any = true;
    const ModuleFacts &mod = f.modules[m];
    put("<section class=\"card module\" id=\"module-%zu\" data-module=\"%zu\">\n<h3>Module %zu</h3>\n<p>%s ADC items, %s with the hit "
        "bit, %u of %zu channels seen",
        m, m, m, Grouped(mod.adc).p, Grouped(mod.hits).p, mod.channels, AsicCount * ChannelCount);
    if (mod.adc != 0)
      put("; ADC values %u to %u, %s at 0, %s at 4095", mod.minAdc, mod.maxAdc, Grouped(mod.atZero).p, Grouped(mod.saturated).p);
    put("; %s SYNC100 items.</p>\n<div class=\"charts\">\n", Grouped(mod.sync100).p);
    spectrum(mod, m);
    occupancy(mod, m);
    raw("</div>\n</section>\n");
  }
  if (!any) raw("<p>No module: the file holds no ADC or information item.</p>\n");
}


void rateChart(const CheckFacts &f) {
  if (f.blocks == 0) return;
  constexpr int w = 900, h = 160;
  const std::size_t slices = rateSliceCount(f);
  double perBlock[RateSlices];
  std::uint64_t rounded[RateSlices];
  double busiest = 0;
  for (std::size_t s = 0; s < slices; ++s) {
    perBlock[s] = static_cast<double>(f.sliceAdc[s]) / static_cast<double>(blocksInRateSlice(f, s));
    rounded[s] = static_cast<std::uint64_t>(std::llround(perBlock[s]));
    busiest = std::max(busiest, perBlock[s]);
  }
  raw("<h2>Over the run</h2>\n<div class=\"card\">\n<h3>ADC items per block</h3>\n");
  svgStart("rate", 0, w, h, "ADC items per block over the run");
  const CountAxis axis = yAxis(w, h, busiest, false, "ADC items per block");
  // The last slice may be short: the bars span the slices, the axis the blocks.
  bars(rounded, slices, static_cast<int>(w * static_cast<double>(slices * f.sliceWidth) / static_cast<double>(f.blocks)), h,
       axis, "#1fa187");
  blockAxis(w, h, f.firstBlock, f.blocks);
  raw("</svg>\n</div>\n");
}

void syncCharts(const CheckFacts &f) {
  bool any = false;
  const std::size_t slices = syncSliceCount(f);
  const Finding &wentBack = f.findings[static_cast<std::size_t>(FindingKind::Sync100WentBack)];
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    const ModuleFacts &mod = f.modules[m];
    if (mod.sync100 == 0) continue;
    if (!any) raw("<div class=\"card\">\n<h3>SYNC100 time against block number</h3>\n<p class=\"muted\">Each "
                  "block, or each stretch of blocks in a long run, from its lowest SYNC100 time to its highest; a red "
                  "ring on each block where time went back.</p>\n<div class=\"charts\">\n");
    any = true;
    std::uint64_t low = UINT64_MAX, high = 0;
    for (std::size_t s = 0; s < slices; ++s)
      if (f.sliceSync[m][s].seen) {
        low = std::min(low, f.sliceSync[m][s].low);
        high = std::max(high, f.sliceSync[m][s].high);
      }
    constexpr int w = 420, h = 110;
    put("<div><p>Module %zu: time went back %s %s</p>\n", m, Grouped(mod.syncBack).p, mod.syncBack == 1 ? "time" : "times");
    svgStart("sync", m, w, h, "SYNC100 time against block number");
    put("<path class=\"axis\" d=\"M%d %dv%d\"/>\n", Left, Top, h);
    put("<text transform=\"translate(14 %d) rotate(-90)\" text-anchor=\"middle\">SYNC100 time</text>\n", Top + h / 2);
    const double span = high > low ? static_cast<double>(high - low) : 1.0;
    auto yOf = [&](std::uint64_t t) { return Top + h - (h - 16) * static_cast<double>(t - low) / span - 2; };
    // The middle of a stretch of `blocks` blocks from `start` blocks after the first.
    auto xOf = [&](double start, double blocks) {
      return std::lround(Left + w * (start + blocks / 2) / static_cast<double>(f.blocks));
    };
    // Each slice from its lowest to its highest time, a line through the
    // highest, a dot at each, so that one slice alone shows too; whole
    // pixels, since floating-point formatting would be most of the page's cost.
    std::string line, spans, rings;
    for (std::size_t s = 0; s < slices; ++s) {
      const SyncSpan &times = f.sliceSync[m][s];
      if (!times.seen) continue;
      const long px = xOf(static_cast<double>(s) * static_cast<double>(f.syncSliceWidth),
                          static_cast<double>(blocksInSyncSlice(f, s)));
      const long top = std::lround(yOf(times.high)), bottom = std::lround(yOf(times.low));
      line += line.empty() ? 'M' : 'L';
      appendNumber(line, px);
      line += ' ';
      appendNumber(line, top);
      spans += 'M';
      appendNumber(spans, px - 2);
      spans += ' ';
      appendNumber(spans, top);
      spans += "a2 2 0 1 0 4 0a2 2 0 1 0 -4 0m2 0V";
      appendNumber(spans, bottom);
    }
    // A ring on the block of each place where this module's time went back
    // (of the places kept), at the foot of its block's stretch.
    for (std::size_t i = 0; i < wentBack.kept; ++i) {
      const Place &p = wentBack.places[i];
      if (!hasModule(p) || moduleOf(p) != m) continue;
      const std::size_t s = static_cast<std::size_t>((p.block - f.firstBlock) / f.syncSliceWidth);
      rings += 'M';
      appendNumber(rings, xOf(static_cast<double>(p.block - f.firstBlock), 1) - 5);
      rings += ' ';
      appendNumber(rings, std::lround(yOf(f.sliceSync[m][s].low)));
      rings += "a5 5 0 1 0 10 0a5 5 0 1 0 -10 0";
    }
    put("<path fill=\"none\" stroke=\"#46327e\" stroke-width=\"1.5\" d=\"%s\"/>\n", line.c_str());
    put("<path fill=\"#46327e\" stroke=\"#46327e\" stroke-width=\"1.5\" d=\"%s\"/>\n", spans.c_str());
    if (!rings.empty()) put("<path class=\"went-back\" fill=\"none\" stroke=\"#d62728\" stroke-width=\"2\" d=\"%s\"/>\n", rings.c_str());
    // The labels last, on a white halo, so that no ring hides them.
    put("<text class=\"label\" x=\"%d\" y=\"%d\">0x%" PRIx64 "</text>\n", Left + 4, Top + 10, high);
    put("<text class=\"label\" x=\"%d\" y=\"%d\" text-anchor=\"end\">0x%" PRIx64 "</text>\n", Left + w - 2, Top + h - 4, low);
    blockAxis(w, h, f.firstBlock, f.blocks);
    raw("</svg>\n</div>\n");
  }
  if (any) raw("</div>\n</div>\n");
}

// Places of each kind in the table; the JSON report lists up to KeptPlaces.
constexpr std::size_t PagePlaces = 100;

void findings(const CheckFacts &f) {
  raw("<h2 id=\"findings\">Findings</h2>\n");
  if (problemCount(f) + noteCount(f) == 0) {
    raw("<p>None: every block is whole and walked to its end.</p>\n<table class=\"findings\"></table>\n");
    return;
  }
  // The path as a shell word, then escaped for the page as a whole, so that
  // a UTF-8 name stays whole. A pipe is read once: its places are seen in
  // the file that was piped in, RUN.
  std::string word;
  shellWord(f.path, word);
  if (!f.sizeKnown) word = "RUN";
  raw("<table class=\"findings\">\n<tr><th>finding</th><th class=\"n\">count</th><th class=\"n\">block</th>"
      "<th class=\"n\">item</th><th class=\"n\">module</th><th class=\"n\">offset</th><th>to see it</th></tr>\n");
  for (const FindingKindInfo &k : FindingKinds) {
    const Finding &found = f.findings[static_cast<std::size_t>(k.kind)];
    if (found.count == 0) continue;
    const std::size_t shown = std::min(found.kept, PagePlaces);
    for (std::size_t i = 0; i < shown; ++i) {
      const Place &p = found.places[i];
      put("<tr class=\"place\" data-kind=\"%s\"%s%s%s><td class=\"%s\">%s%s</td><td class=\"n\">%s</td><td "
          "class=\"n\">%s</td>",
          k.key, i == 0 ? " id=\"finding-" : "", i == 0 ? k.key : "", i == 0 ? "\"" : "", k.problem ? "problem" : "note",
          k.problem ? "problem: " : "note: ", k.name, i == 0 ? Grouped(found.count).p : "",
          Grouped(static_cast<std::uint64_t>(p.block)).p);
      if (p.item != 0)
        put("<td class=\"n\">%d</td>", p.item);
      else
        raw("<td></td>");
      if (hasModule(p))
        put("<td class=\"n\">%u</td>", moduleOf(p));
      else
        raw("<td></td>");
      put("<td class=\"n\">0x%" PRIx64 "</td><td>", p.offset);
      if (k.kind == FindingKind::NoBlockChecked) {
        raw("no whole block there");
      } else if (k.kind == FindingKind::PartialBlock) {
        // Not a block: its bytes, as they are.
        put("<code>xxd -s 0x%" PRIx64 " ", p.offset);
        textBytes(word.data(), word.size());
        raw("</code>");
      } else {
        put("<code>oxelcheck --blocks %" PRId64 " -f ", p.block);
        textBytes(word.data(), word.size());
        put(" | sed -n %dp</code>", listingLine(f, p));
      }
      raw("</td></tr>\n");
    }
    if (found.count > shown)
      put("<tr><td colspan=\"7\" class=\"muted\">and %s more %s (the JSON report lists up to %s)</td></tr>\n",
          Grouped(found.count - shown).p, k.name, Grouped(KeptPlaces).p);
  }
  raw("</table>\n");
}

}  // namespace

void writeHtmlReport(const CheckFacts &facts, std::FILE *page) {
  Page = page;
  head(facts);
  verdict(facts);
  overview(facts);
  fileAndItems(facts);
  rateChart(facts);
  syncCharts(facts);
  modules(facts);
  findings(facts);
  raw("</main>\n</body>\n</html>\n");
  Page = nullptr;
}
