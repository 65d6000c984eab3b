/*
 * Writes the facts of a check as one HTML page, with its style sheet inline and its charts as SVG.
 * writeHtmlReport points the shared `Page` stream at the caller's file, runs the section writers
 * in page order and clears it again; put and raw write there, so the helpers work only during that
 * call. The checked file's path goes through html or htmlBytes, while put and raw write their text
 * as markup. In the bar charts yAxis returns the scale that bars then draws with, and whoever
 * calls svgStart closes the element.
 */
#include "report_html.h"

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

#include "block_format.h"
#include "oxelcheck_version.h"
#include "report_format.h"

namespace {

// Set by writeHtmlReport for the length of one report and null otherwise. Being a single variable,
// it allows one report at a time.
std::FILE *Page = nullptr;

// The arguments land in the page as they are, so text that could hold &, < or a quote must go
// through html instead.
__attribute__((format(printf, 1, 2))) void put(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(Page, format, args);
  va_end(args);
}

// fputs takes no format, so a percent sign in `text` is a plain character here.
void raw(const char *text) { std::fputs(text, Page); }

/// Text with &, <, >, " and ' escaped, and bytes that are not UTF-8 as U+FFFD.
void htmlBytes(const char *text, std::size_t length) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  const unsigned char *end = p + length;
  while (p < end) {
    switch (*p) {
      case '&': raw("&amp;"); ++p; continue;
      case '<': raw("&lt;"); ++p; continue;
      case '>': raw("&gt;"); ++p; continue;
      case '"': raw("&quot;"); ++p; continue;
      case '\'': raw("&#39;"); ++p; continue;
      default: break;
    }
    // A sequence cut by `length` is not valid here either.
    std::size_t n = utf8SequenceLength(p);
    if (n > static_cast<std::size_t>(end - p)) n = 0;
    // One bad byte costs one replacement character and the scan resumes at the next byte: a, 0xFF,
    // b gives a, U+FFFD, b. Tabs and newlines are below 0x20 and are replaced too.
    if (n == 0 || *p < 0x20) {
      raw("\xEF\xBF\xBD");  // U+FFFD: control characters have no place in a page either
      ++p;
    } else {
      std::fwrite(p, 1, n, Page);
      p += n;
    }
  }
}

void html(const char *text) { htmlBytes(text, std::strlen(text)); }

/// Appends the decimal digits of `value`.
void appendNumber(std::string &to, long value) {
  // 24 characters hold any 64-bit value, at most 19 digits and a sign, so to_chars cannot run out
  // of room. It writes no terminator, hence the append by range.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  to.append(digits, end);
}

const char *grouped(std::uint64_t value) {
  // Four buffers used in turn let one put take several grouped numbers. A result lasts until the
  // fourth call after it, so a put with five of them would lose one.
  static char text[4][GroupedLength];
  static int next = 0;
  next = (next + 1) % 4;
  return ::grouped(value, text[next]);
}

// A sequential scale, dark for few items and light for many (viridis).
constexpr const char *Colours[] = {"#440154", "#46327e", "#365c8d", "#277f8e",
                                   "#1fa187", "#4ac16d", "#a0da39", "#fde725"};
// Also the index just past the last colour, which occupancy uses for silent channels.
constexpr std::size_t ColourCount = std::size(Colours);

// The class names are those that the section writers put on their elements, so a rename has to be
// made in both places.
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
)";

// Leaves the body and main elements open for the sections; writeHtmlReport closes them at the end.
void head(const CheckFacts &f) {
  raw("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>oxelcheck: ");
  html(f.path);
  // The style sheet goes in as an argument, not as part of the format, where its "width: 100%"
  // would be read as the start of a conversion.
  put("</title>\n<style>%s</style>\n</head>\n<body>\n<main>\n", Style);
}

// Problems alone decide the verdict; notes are just counted beside it. No problem and one note
// read "sound: no problems, 1 note".
void verdict(const CheckFacts &f) {
  const std::uint64_t problems = problemCount(f), notes = noteCount(f);
  raw("<header>\n<h1>");
  html(f.path);
  put("</h1>\n<p class=\"muted\">checked by oxelcheck %s</p>\n", OxelcheckVersion);
  put("<p class=\"verdict %s\">%s: %s %s, %s %s</p>\n</header>\n", problems ? "damaged" : "sound",
      problems ? "DAMAGED" : "sound", problems ? grouped(problems) : "no", problems == 1 ? "problem" : "problems",
      notes ? grouped(notes) : "no", notes == 1 ? "note" : "notes");
}

// `label` and `unit` are written unescaped, so they must be fit for the page as they stand.
void factRow(const char *label, std::uint64_t value, const char *unit = "") {
  put("<tr><td>%s</td><td class=\"n\">%s</td><td>%s</td></tr>\n", label, grouped(value), unit);
}

void fileAndItems(const CheckFacts &f) {
  raw("<h2>File and items</h2>\n<div class=\"charts\">\n<table class=\"facts card\">\n");
  factRow(f.sizeKnown ? "size" : "bytes read", f.size, "bytes");
  // The range includes its last block, hence the minus 1: 50 blocks from block 100 are shown as
  // 100 to 149.
  if (f.rangeAsked)
    put("<tr><td>blocks checked</td><td class=\"n\">%s to %s</td><td></td></tr>\n",
        grouped(static_cast<std::uint64_t>(f.firstBlock)), grouped(static_cast<std::uint64_t>(f.firstBlock + f.blocks - 1)));
  factRow("whole blocks", static_cast<std::uint64_t>(f.blocks));
  factRow("partial block", f.partialBytes, "bytes");
  raw("</table>\n<table class=\"facts card\">\n");
  factRow("ADC items", f.kinds[static_cast<std::size_t>(ItemKind::Adc)]);
  factRow("information items", f.kinds[static_cast<std::size_t>(ItemKind::Info)]);
  factRow("wave-form items", f.kinds[static_cast<std::size_t>(ItemKind::WaveForm)]);
  factRow("bad items", f.kinds[static_cast<std::size_t>(ItemKind::Bad)]);
  factRow("items not walked", f.itemsNotWalked, "after a bad or wave-form item");
  factRow("words not walked", f.wordsPastBlock, "past the end of a clamped block");
  factRow("before their block's first SYNC100", f.beforeFirstSync, "ADC and Disc items");
  raw("</table>\n<table class=\"facts card\">\n");
  // Two passes put the named codes first, each with a row even at 0. Undefined codes follow, and
  // get a row only if one was seen.
  for (std::size_t code = 0; code < InfoCodeCount; ++code)
    if (infoCodeName(code) != nullptr) factRow(infoCodeName(code), f.codes[code], "information items");
  for (std::size_t code = 0; code < InfoCodeCount; ++code)
    if (infoCodeName(code) == nullptr && f.codes[code] != 0)
      put("<tr><td>undefined code %zu</td><td class=\"n\">%s</td><td>information items</td></tr>\n", code,
          grouped(f.codes[code]));
  raw("</table>\n</div>\n");
}

// Plot areas: margins for the axes' labels around a width by height area.
constexpr int Left = 64, Top = 12, Bottom = 38;

/// An svg element of class `kind` with a plot area `w` by `h` at (Left, Top).
void svgStart(const char *kind, std::size_t module, int w, int h, const char *label) {
  // The extra 16 on the right leaves room for half of the last tick's label. A plot of 900 by 160
  // makes an element of 980 by 210.
  put("<svg class=\"%s\" data-module=\"%zu\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" role=\"img\" "
      "aria-label=\"%s\">\n",
      kind, module, Left + w + 16, Top + h + Bottom, Left + w + 16, Top + h + Bottom, label);
}

/// The x axis from 0 to `max` (the labels `first` to `max`), titled `title`.
void xAxis(int w, int h, double first, double max, const char *title) {
  put("<path class=\"axis\" d=\"M%d %dh%d\"/>\n", Left, Top + h, w);
  // Five ticks at the quarters: from 0 to 4096 they read 0, 1,024, 2,048, 3,072 and 4,096. Labels
  // sit 16 and the title 32 below the axis, inside the bottom margin of 38.
  for (int i = 0; i <= 4; ++i) {
    const double value = first + (max - first) * i / 4;
    const int x = Left + w * i / 4;
    put("<path class=\"axis\" d=\"M%d %dv4\"/><text x=\"%d\" y=\"%d\" text-anchor=\"middle\">%s</text>\n", x, Top + h, x,
        Top + h + 16, grouped(static_cast<std::uint64_t>(std::llround(value))));
  }
  put("<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">%s</text>\n", Left + w / 2, Top + h + 32, title);
}

/// An x axis of `count` blocks from block `first`, each 1/count of the width,
/// with a tick at the start of at most five of them.
void blockAxis(int w, int h, std::int64_t first, std::int64_t count) {
  put("<path class=\"axis\" d=\"M%d %dh%d\"/>\n", Left, Top + h, w);
  std::int64_t last = -1;
  for (int i = 0; i <= 4; ++i) {
    // With few blocks several quarters fall on one block, and the repeats are skipped: three
    // blocks from 0 give 0, 0, 1, 1, 2 and so three ticks. Using count - 1 makes the last tick the
    // last block, not the one after it.
    const std::int64_t block = first + (count - 1) * i / 4;
    if (block == last) continue;
    last = block;
    // A tick marks its block's left edge, so the last of three blocks stands at two thirds of the
    // width. `count` must not be 0.
    const double x = Left + w * static_cast<double>(block - first) / static_cast<double>(count);
    // The first label runs rightwards from its tick and the last one leftwards, which keeps long
    // block numbers inside the plot's width.
    put("<path class=\"axis\" d=\"M%.1f %dv4\"/><text x=\"%.1f\" y=\"%d\" text-anchor=\"%s\">%s</text>\n", x,
        Top + h, x, Top + h + 16, i == 0 ? "start" : i == 4 ? "end" : "middle", grouped(static_cast<std::uint64_t>(block)));
  }
  put("<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">block</text>\n", Left + w / 2, Top + h + 32);
}

/// A count axis up to `max`, log or linear, titled `title`; returns the
/// height of `n` on it.
struct CountAxis {
  bool log;
  double max;
  int h;
  double height(double n) const {
    // Also keeps 0 away from log10, which would give minus infinity.
    if (n <= 0) return 0;
    // The 0.3 lifts the scale, since log10(1) is 0 and a count of 1 would have no height: with
    // `max` 1000 and `h` 150 it gets 150 * 0.3 / 3.3, about 14 pixels. `max` itself fills `h`.
    if (log) return max <= 1 ? h : h * (std::log10(n) + 0.3) / (std::log10(max) + 0.3);
    return h * n / max;
  }
};

CountAxis yAxis(int w, int h, double max, bool log, const char *title) {
  // At least 1, so that a chart with no counts still has a scale and height does not divide by 0.
  const CountAxis axis{log, std::max(max, 1.0), h};
  put("<path class=\"axis\" d=\"M%d %dv%d\"/>\n", Left, Top, h);
  auto tick = [&](double value) {
    // In SVG y grows downwards, so a height is taken off the base line at Top + h.
    const int y = Top + h - static_cast<int>(axis.height(value));
    put("<path class=\"grid\" d=\"M%d %dh%d\"/><text x=\"%d\" y=\"%d\" text-anchor=\"end\">%s</text>\n", Left + 1, y, w,
        Left - 6, y + 4, grouped(static_cast<std::uint64_t>(value)));
  };
  if (log) {
    // Ticks at the powers of ten: a `max` of 2500 gets 1, 10, 100 and 1,000.
    for (double v = 1; v <= axis.max; v *= 10) tick(v);
  } else {
    double last = 0;
    for (int i = 1; i <= 4; ++i) {
      // Ticks are whole numbers, rounded down, and a 0 or a repeat is dropped: a `max` of 3 gives
      // 0, 1, 2 and 3, of which the last three are drawn.
      const double value = std::floor(axis.max * i / 4);
      if (value > last) tick(value);
      last = std::max(last, value);
    }
  }
  put("<text transform=\"translate(14 %d) rotate(-90)\" text-anchor=\"middle\">%s%s</text>\n", Top + h / 2, title,
      log ? " (log)" : "");
  return axis;
}

/// A log scale where a linear one would flatten either the peak or the tail.
bool wantsLog(const std::uint64_t *counts, std::size_t n) {
  std::uint64_t most = 0, least = UINT64_MAX;
  for (std::size_t i = 0; i < n; ++i) {
    // Empty bins are left out; otherwise `least` would be 0 and the ratio below would divide by
    // it.
    if (counts[i] == 0) continue;
    most = std::max(most, counts[i]);
    least = std::min(least, counts[i]);
  }
  // A whole-number division: 99 against 2 gives 49 and stays linear, 100 against 2 turns
  // logarithmic. If all counts are 0, the first test stops before the division.
  return most != 0 && most / least >= 50;
}

/// Bars of `counts`, `n` of them across a plot area `w` wide, in whole pixels.
void bars(const std::uint64_t *counts, std::size_t n, int w, int h, const CountAxis &axis, const char *colour) {
  std::string d;
  for (std::size_t i = 0; i < n; ++i) {
    if (counts[i] == 0) continue;
    // Both edges come from the same expression, so a bar ends where the next begins and rounding
    // leaves no gaps: three bars over 10 pixels are 3, 3 and 4 wide.
    const long x0 = Left + static_cast<long>(static_cast<double>(w) * static_cast<double>(i) / static_cast<double>(n));
    const long x1 = Left + static_cast<long>(static_cast<double>(w) * static_cast<double>(i + 1) / static_cast<double>(n));
    // A count above 0 gets at least one pixel, so a rare value does not vanish beside a high peak.
    const long bar = std::max(1L, std::lround(axis.height(static_cast<double>(counts[i]))));
    // Each bar is a closed rectangle drawn from its bottom left corner: right, up, left, close.
    // They all share one path element.
    d += 'M';
    appendNumber(d, x0);
    d += ' ';
    appendNumber(d, Top + h);
    d += 'h';
    appendNumber(d, std::max(1L, x1 - x0));
    d += 'v';
    appendNumber(d, -bar);
    d += 'h';
    appendNumber(d, -std::max(1L, x1 - x0));
    d += 'z';
  }
  put("<path fill=\"%s\" d=\"%s\"/>\n", colour, d.c_str());
}

void spectrum(const ModuleFacts &mod, std::size_t m) {
  constexpr int w = SpectrumBins * 2, h = 150;
  std::uint64_t counts[SpectrumBins];
  for (std::size_t b = 0; b < SpectrumBins; ++b) counts[b] = spectrumBin(mod, b);
  // The counts are gathered before anything is drawn, because the choice of scale and the axis
  // both depend on all of them.
  const bool log = wantsLog(counts, SpectrumBins);
  svgStart("spectrum", m, w, h, "ADC spectrum");
  // bars gets the same axis that drew the grid lines, so the two agree. With no ADC items the
  // maximum is 0, yAxis takes 1 instead and no bar is drawn.
  const CountAxis axis = yAxis(w, h, static_cast<double>(*std::max_element(counts, counts + SpectrumBins)), log, "items");
  bars(counts, SpectrumBins, w, h, axis, "#365c8d");
  xAxis(w, h, 0, AdcValueCount, "ADC value (bins of 16)");
  raw("</svg>\n");
}

void occupancy(const ModuleFacts &mod, std::size_t m) {
  constexpr int cellW = 4, cellH = 8, w = ChannelCount * cellW, h = AsicCount * cellH;
  std::uint64_t busiest = 0;
  for (const auto &asic : mod.channelItems) busiest = std::max(busiest, *std::max_element(asic, asic + ChannelCount));
  // The extra 150 pixels of width hold the colour scale to the right of the plot; cells and axes
  // still use `w`.
  svgStart("occupancy", m, w + 150, h, "ADC items by ASIC and channel");
  raw("<defs><pattern id=\"silent\" width=\"4\" height=\"4\" patternUnits=\"userSpaceOnUse\">"
      "<rect width=\"4\" height=\"4\" fill=\"#f7eeee\"/><path d=\"M0 4L4 0\" stroke=\"#c0392b\" stroke-width=\"0.7\"/>"
      "</pattern></defs>\n");
  // One path for each colour, and one for the silent channels, made in one
  // pass over the cells: with every module present this is most of the page.
  std::string cells[ColourCount + 1];
  // The index into `cells`: 0 to 7 for the colours, ColourCount for a silent channel. Dividing by
  // busiest + 1 keeps the busiest channel inside the last colour: with a busiest of 79, 1 item
  // gives 0, 10 give 1 and 79 give 7. The min covers rounding of very large counts.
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
      // A run of three cells from channel 10 of ASIC 2 becomes M104 28h12v8h-12z.
      d += 'M';
      appendNumber(d, static_cast<long>(Left + c * cellW));
      d += ' ';
      appendNumber(d, static_cast<long>(Top + a * cellH));
      d += 'h';
      appendNumber(d, static_cast<long>((end - c) * cellW));
      d += "v8h-";
      appendNumber(d, static_cast<long>((end - c) * cellW));
      d += 'z';
      // The loop has no step of its own; `end` is at least c + 1, so this moves it on.
      c = end;
    }
  static_assert(cellH == 8, "the cells' path above is 8 high");
  // One element for each shade, used or not: an empty `d` draws nothing. The index past the
  // colours takes the hatched pattern.
  for (std::size_t shade = 0; shade <= ColourCount; ++shade) {
    const bool silent = shade == ColourCount;
    put("<path class=\"%s\" fill=\"%s\" d=\"%s\"/>\n", silent ? "silent" : "cells",
        silent ? "url(#silent)" : Colours[shade], cells[shade].c_str());
  }
  put("<path class=\"axis\" d=\"M%d %dh%dM%d %dv%d\"/>\n", Left, Top + h, w, Left, Top, h);
  // Rows are 8 pixels high and the labels' font is 11, so a label on each row would overlap its
  // neighbours.
  for (std::size_t a = 0; a < AsicCount; a += 3)
    put("<text x=\"%d\" y=\"%zu\" text-anchor=\"end\">%zu</text>\n", Left - 6, Top + a * cellH + cellH - 1, a);
  put("<text transform=\"translate(14 %d) rotate(-90)\" text-anchor=\"middle\">ASIC</text>\n", Top + h / 2);
  for (std::size_t c = 0; c < ChannelCount; c += 32)
    put("<text x=\"%zu\" y=\"%d\" text-anchor=\"middle\">%zu</text>\n", Left + c * cellW + cellW / 2, Top + h + 16, c);
  put("<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">channel</text>\n", Left + w / 2, Top + h + 32);
  // The colour scale.
  const int lx = Left + w + 24;
  // The order is turned round so that the colour for many items is at the top, beside the busiest
  // channel's count, and the one for few at the bottom, beside "1 item".
  for (std::size_t shade = 0; shade < ColourCount; ++shade)
    put("<rect x=\"%d\" y=\"%zu\" width=\"14\" height=\"%d\" fill=\"%s\"/>\n", lx,
        Top + (ColourCount - 1 - shade) * 12, 12, Colours[shade]);
  put("<text x=\"%d\" y=\"%d\">%s %s</text>\n", lx + 20, Top + 10, grouped(busiest), busiest == 1 ? "item" : "items");
  put("<text x=\"%d\" y=\"%zu\">1 item</text>\n", lx + 20, Top + ColourCount * 12 - 2);
  // Set 8 pixels below the scale, since silence is not a step on it but a case of its own.
  put("<rect x=\"%d\" y=\"%zu\" width=\"14\" height=\"12\" fill=\"url(#silent)\" stroke=\"#c0392b\"/>\n", lx,
      Top + ColourCount * 12 + 8);
  put("<text x=\"%d\" y=\"%zu\">silent</text>\n", lx + 20, Top + ColourCount * 12 + 18);
  raw("</svg>\n");
}

void modules(const CheckFacts &f) {
  raw("<h2>Modules</h2>\n");
  bool any = false;
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    if (!f.modulePresent[m]) continue;
    any = true;
    const ModuleFacts &mod = f.modules[m];
    put("<section class=\"card module\" data-module=\"%zu\">\n<h3>Module %zu</h3>\n<p>%s ADC items, %s with the hit "
        "bit, %u of %zu channels seen",
        m, m, grouped(mod.adc), grouped(mod.hits), mod.channels, AsicCount * ChannelCount);
    // A module can be present through its information items alone, and without an ADC item there
    // is no lowest or highest value to show.
    if (mod.adc != 0)
      put("; ADC values %u to %u, %s at 0, %s at 4095", mod.minAdc, mod.maxAdc, grouped(mod.atZero), grouped(mod.saturated));
    put("; %s SYNC100 items.</p>\n<div class=\"charts\">\n", grouped(mod.sync100));
    spectrum(mod, m);
    occupancy(mod, m);
    raw("</div>\n</section>\n");
  }
  if (!any) raw("<p>No module: the file holds no ADC or information item.</p>\n");
}


void rateChart(const CheckFacts &f) {
  // Without blocks there is nothing to draw, and the widths below divide by f.blocks.
  if (f.blocks == 0) return;
  constexpr int w = 900, h = 160;
  // Rounded up, so that a short last slice counts: 10 blocks in slices of 4 make 3. The result
  // must not exceed RateSlices, the size of the arrays below.
  const std::size_t slices = static_cast<std::size_t>((f.blocks + f.sliceWidth - 1) / f.sliceWidth);
  double perBlock[RateSlices];
  std::uint64_t rounded[RateSlices];
  double busiest = 0;
  for (std::size_t s = 0; s < slices; ++s) {
    // The last slice may hold fewer blocks, 2 in that example. Its items are divided by those
    // alone, so its rate compares with the others.
    const std::int64_t blocks = std::min<std::int64_t>(f.sliceWidth, f.blocks - static_cast<std::int64_t>(s) * f.sliceWidth);
    perBlock[s] = static_cast<double>(f.sliceAdc[s]) / static_cast<double>(blocks);
    // bars takes whole counts, while the axis gets the unrounded maximum.
    rounded[s] = static_cast<std::uint64_t>(std::llround(perBlock[s]));
    busiest = std::max(busiest, perBlock[s]);
  }
  raw("<h2>Over the run</h2>\n<div class=\"card\">\n<h3>ADC items per block</h3>\n");
  // The chart is of the whole run, so the module number 0 just fills the data-module attribute.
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
  const double width = static_cast<double>(f.sliceWidth * SyncSliceRatio);
  // One slice here spans SyncSliceRatio of the slices in rateChart, and their number is rounded up
  // in the same way.
  const std::size_t slices = static_cast<std::size_t>((f.blocks + f.sliceWidth * SyncSliceRatio - 1) / (f.sliceWidth * SyncSliceRatio));
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    const ModuleFacts &mod = f.modules[m];
    if (mod.sync100 == 0) continue;
    // The first module with SYNC100 items opens the card, and the end of the function closes it
    // under the same flag, so a file without them gets no empty card.
    if (!any) raw("<div class=\"card\">\n<h3>SYNC100 time against block number</h3>\n<p class=\"muted\">Each "
                  "stretch of blocks from its lowest SYNC100 time to its highest; a red ring where time went back.</p>\n"
                  "<div class=\"charts\">\n");
    any = true;
    // The range over all of the module's slices sets the scale. `low` starts at the largest value
    // so that the first slice seen replaces it.
    std::uint64_t low = UINT64_MAX, high = 0;
    for (std::size_t s = 0; s < slices; ++s)
      if (f.sliceSync[m][s].seen) {
        low = std::min(low, f.sliceSync[m][s].low);
        high = std::max(high, f.sliceSync[m][s].high);
      }
    constexpr int w = 420, h = 110;
    put("<div><p>Module %zu: time went back %s %s</p>\n", m, grouped(mod.syncBack), mod.syncBack == 1 ? "time" : "times");
    svgStart("sync", m, w, h, "SYNC100 time against block number");
    put("<path class=\"axis\" d=\"M%d %dv%d\"/>\n", Left, Top, h);
    put("<text transform=\"translate(14 %d) rotate(-90)\" text-anchor=\"middle\">SYNC100 time</text>\n", Top + h / 2);
    put("<text x=\"%d\" y=\"%d\">0x%" PRIx64 "</text>\n", Left + 4, Top + 10, high);
    put("<text x=\"%d\" y=\"%d\" text-anchor=\"end\">0x%" PRIx64 "</text>\n", Left + w - 2, Top + h - 4, low);
    // If all times are the same the range is 0; 1.0 avoids dividing by it and puts the points at
    // the bottom.
    const double span = high > low ? static_cast<double>(high - low) : 1.0;
    // The highest time lands at y 26 and the lowest at 120, in a plot from 12 to 122, which leaves
    // the top free for the label of `high`. `t` must not be below `low`, as the subtraction is
    // unsigned.
    auto yOf = [&](std::uint64_t t) { return Top + h - (h - 16) * static_cast<double>(t - low) / span - 2; };
    // Each slice from its lowest to its highest time, a line through the
    // highest, a dot at each, so that one slice alone shows too, and a ring
    // where time went back.
    std::string line, spans, rings;
    for (std::size_t s = 0; s < slices; ++s) {
      const SyncSpan &times = f.sliceSync[m][s];
      if (!times.seen) continue;
      // Fewer than `width` for a short last slice, so that its point stands in the middle of the
      // blocks it has: with 10 blocks in slices of 4, the third covers 8 to 10 and stands at 9
      // tenths of the width.
      const double blocksIn = std::min(width, static_cast<double>(f.blocks) - static_cast<double>(s) * width);
      const double x = Left + w * (static_cast<double>(s) * width + blocksIn / 2) / static_cast<double>(f.blocks);
      // Whole pixels: floating-point formatting would be most of the page's cost.
      const long px = std::lround(x), top = std::lround(yOf(times.high)), bottom = std::lround(yOf(times.low));
      // The first point starts the path and the later ones extend it, so the line also runs
      // straight across slices without a SYNC100.
      line += line.empty() ? 'M' : 'L';
      appendNumber(line, px);
      line += ' ';
      appendNumber(line, top);
      spans += 'M';
      appendNumber(spans, px - 2);
      spans += ' ';
      appendNumber(spans, top);
      // Two half circles of radius 2 make the dot, from its left edge and back; the pen then moves
      // to its centre and draws down to the lowest time.
      spans += "a2 2 0 1 0 4 0a2 2 0 1 0 -4 0m2 0V";
      appendNumber(spans, bottom);
      // The ring has radius 5 and is centred on the slice's lowest time, at the foot of its line.
      if (times.wentBack != 0) {
        rings += 'M';
        appendNumber(rings, px - 5);
        rings += ' ';
        appendNumber(rings, bottom);
        rings += "a5 5 0 1 0 10 0a5 5 0 1 0 -10 0";
      }
    }
    put("<path fill=\"none\" stroke=\"#46327e\" stroke-width=\"1.5\" d=\"%s\"/>\n", line.c_str());
    put("<path fill=\"#46327e\" stroke=\"#46327e\" stroke-width=\"1.5\" d=\"%s\"/>\n", spans.c_str());
    if (!rings.empty()) put("<path class=\"went-back\" fill=\"none\" stroke=\"#d62728\" stroke-width=\"2\" d=\"%s\"/>\n", rings.c_str());
    blockAxis(w, h, f.firstBlock, f.blocks);
    raw("</svg>\n</div>\n");
  }
  if (any) raw("</div>\n</div>\n");
}

// Places of each kind in the table; the JSON report lists up to KeptPlaces.
constexpr std::size_t PagePlaces = 100;

// Passed to reportShellWord so that a path quoted for the shell is escaped for the page as well.
// Each call needs whole UTF-8 sequences, since htmlBytes replaces the bytes of one that is cut
// between two calls.
void shellToPage(const char *text, std::size_t length) { htmlBytes(text, length); }

void findings(const CheckFacts &f) {
  raw("<h2>Findings</h2>\n");
  // The empty table is written so that the page has an element of class findings in this case too.
  if (problemCount(f) + noteCount(f) == 0) {
    raw("<p>None: every block is whole and walked to its end.</p>\n<table class=\"findings\"></table>\n");
    return;
  }
  raw("<table class=\"findings\">\n<tr><th>finding</th><th class=\"n\">count</th><th class=\"n\">block</th>"
      "<th class=\"n\">item</th><th class=\"n\">offset</th><th>to see it</th></tr>\n");
  for (std::size_t k = 0; k < FindingKindCount; ++k) {
    const FindingKind kind = static_cast<FindingKind>(k);
    const Finding &found = f.findings[k];
    if (found.count == 0) continue;
    // Rows come from the places kept, which may be fewer than the count. With a count of 250 and
    // 100 rows shown, the closing row says "and 150 more".
    const std::size_t shown = std::min(found.kept, PagePlaces);
    for (std::size_t i = 0; i < shown; ++i) {
      const Place &p = found.places[i];
      // The count belongs to the kind, not to the place, so it stands in the kind's first row and
      // the others leave it blank.
      put("<tr class=\"place\" data-kind=\"%s\"><td class=\"%s\">%s%s</td><td class=\"n\">%s</td><td class=\"n\">%s</td>",
          findingKey(kind), isProblem(kind) ? "problem" : "note", isProblem(kind) ? "problem: " : "note: ",
          findingName(kind), i == 0 ? grouped(found.count) : "", grouped(static_cast<std::uint64_t>(p.block)));
      // Item 0 means that the place names no item; its empty cell keeps the later columns in line.
      if (p.item != 0)
        put("<td class=\"n\">%d</td>", p.item);
      else
        raw("<td></td>");
      put("<td class=\"n\">0x%" PRIx64 "</td><td>", p.offset);
      // Each row ends in a command that shows the place again. It takes the block's number, except
      // for a partial block, which is found by its byte offset.
      if (kind != FindingKind::PartialBlock) {
        put("<code>oxelcheck --blocks %" PRId64 " -f ", p.block);
        reportShellWord(f.path, shellToPage);
        raw("</code>");
      } else {
        // Not a block: its bytes, as they are.
        put("<code>xxd -s 0x%" PRIx64 " ", p.offset);
        reportShellWord(f.path, shellToPage);
        raw("</code>");
      }
      raw("</td></tr>\n");
    }
    if (found.count > shown)
      put("<tr><td colspan=\"6\" class=\"muted\">and %s more %s (the JSON report lists up to %s)</td></tr>\n",
          grouped(found.count - shown), findingName(kind), grouped(KeptPlaces));
  }
  raw("</table>\n");
}

}  // namespace

// The caller owns `page`, which must be open for writing; it is neither flushed nor closed here.
void writeHtmlReport(const CheckFacts &facts, std::FILE *page) {
  Page = page;
  // head must come first, as it opens the elements that the last line closes. The sections between
  // close what they open, so they can change places.
  head(facts);
  verdict(facts);
  fileAndItems(facts);
  rateChart(facts);
  syncCharts(facts);
  modules(facts);
  findings(facts);
  raw("</main>\n</body>\n</html>\n");
  // The caller may close the file once this returns, so its pointer is not kept.
  Page = nullptr;
}
