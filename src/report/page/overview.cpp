#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "report/page/sections.h"
#include "report/page/svg.h"
#include "report/page/toolkit.h"

namespace html {

// A module's flag against the reference, as the grid shows it.
static const char *flagColour(Flag flag) {
  switch (flag) {
    case Flag::Good: return "#2ca02c";
    case Flag::Warn: return "#e6a817";
    case Flag::Bad: return "#d62728";
    case Flag::None: break;
  }
  return "#c8ccd4";
}

/// The module-by-ASIC grid, each column linked to its module's section;
/// with a reference, each module's flag on a square above its column.
static void grid(ReportSink &out, const CheckFacts &f, const ReportFigures &figures) {
  const bool flagged = f.reference.path != nullptr;
  constexpr int cellW = 14, cellH = 9, labelH = 16, flagH = 14;
  const std::size_t present = figures.presentModules;
  const int top = Top + (flagged ? flagH : 0);
  // Wide enough for the axis title however few modules there are.
  const int w = std::max(static_cast<int>(present) * cellW, 240), h = static_cast<int>(AsicCount) * cellH;
  const int width = Left + w + 16, height = top + h + labelH + 20 + (flagged ? 18 : 0);
  put(out,
      "<svg class=\"grid\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" role=\"img\" aria-label=\"ADC items by "
      "module and ASIC\">\n",
      width, height, width, height);
  for (std::size_t a = 0; a < AsicCount; a += 5)
    put(out, "<text x=\"%d\" y=\"%zu\" text-anchor=\"end\">%zu</text>\n", Left - 6, top + a * cellH + cellH - 1, a);
  put(out, "<text transform=\"translate(14 %d) rotate(-90)\" text-anchor=\"middle\">ASIC</text>\n", top + h / 2);
  if (flagged) put(out, "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">flag</text>\n", Left - 6, Top + flagH - 5);
  int column = 0, labelEnd = 0;
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    if (!f.modulePresent[m]) continue;
    const int x = Left + column++ * cellW;
    const Flag flag = f.reference.modules[m].flag;
    put(out, "<a href=\"#module-%zu\"><title>module %zu%s%s</title>", m, m, flagged ? ": " : "",
        flagged ? (flag == Flag::None ? "no flag" : flagWord(flag)) : "");
    if (flagged)
      put(out, "<rect class=\"flag\" data-module=\"%zu\" data-flag=\"%s\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" "
          "fill=\"%s\"/>", m, flag == Flag::None ? "none" : flagWord(flag), x, Top, cellW - 1, flagH - 4,
          flagColour(flag));
    // The column's cells, a path for each shade in it.
    SvgPath cells[ColourCount + 1];
    for (std::size_t a = 0; a < AsicCount; ++a) {
      const std::uint64_t n = figures.asicItems[m][a];
      cells[n == 0 ? ColourCount : colourStep(n, figures.busiestAsic, ColourCount)].rect(
          x, static_cast<long>(top + a * cellH), cellW - 1, cellH - 1);
    }
    for (std::size_t shade = 0; shade <= ColourCount; ++shade) {
      if (cells[shade].empty()) continue;
      char fill[32];
      std::snprintf(fill, sizeof fill, "fill=\"%s\"", shade == ColourCount ? "#f7eeee" : Colours[shade]);
      path(out, fill, cells[shade]);
    }
    // Every module's number that clears the one before (about 7 pixels a
    // digit); past 24 modules, every fourth.
    const int half = m >= 10 ? 7 : 4;
    const bool clears = x + cellW / 2 - half >= labelEnd + 2;
    if (present > 24 ? (column - 1) % 4 == 0 : clears) {
      labelEnd = x + cellW / 2 + half;
      put(out, "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">%zu</text>", x + cellW / 2, top + h + labelH - 4, m);
    }
    raw(out, "</a>\n");
  }
  put(out, "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">module (each links to its section)</text>\n", Left + w / 2,
      top + h + labelH + 14);
  if (flagged) {
    // The flags' key, under the title.
    int x = Left;
    for (const Flag flag : {Flag::Good, Flag::Warn, Flag::Bad}) {
      put(out, "<rect x=\"%d\" y=\"%d\" width=\"10\" height=\"10\" fill=\"%s\"/><text x=\"%d\" y=\"%d\">%s</text>\n", x,
          top + h + labelH + 24, flagColour(flag), x + 14, top + h + labelH + 33, flagWord(flag));
      x += 60;
    }
  }
  raw(out, "</svg>\n");
}

// The small spectra: Points bins of SpectrumBins, a plot SmallW by SmallH.
static constexpr std::size_t Points = 64;
static constexpr int SmallW = 128, SmallH = 40, SmallLeft = 30, SmallTop = 16, SmallBottom = 14;

/// The bin of `counts` a person calls the peak: the busiest beyond the
/// valley after the busiest bin (the pedestal), else the busiest.
static std::size_t peakBin(const std::uint64_t *counts) {
  const std::size_t busiest = static_cast<std::size_t>(std::max_element(counts, counts + Points) - counts);
  std::size_t valley = busiest;
  while (valley + 1 < Points && counts[valley + 1] <= counts[valley]) ++valley;
  std::size_t peak = busiest;
  for (std::size_t i = valley + 1; i < Points; ++i)
    if (counts[i] > (peak == busiest ? 0 : counts[peak])) peak = i;
  return peak;
}

/// Each module's spectrum small, all on one log scale, with its peak marked.
static void smallSpectra(ReportSink &out, const CheckFacts &f) {
  std::vector<std::array<std::uint64_t, Points>> counts(ModuleCount);
  std::uint64_t most = 1;
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    if (!f.modulePresent[m]) continue;
    for (std::size_t b = 0; b < SpectrumBins; ++b) counts[m][b * Points / SpectrumBins] += spectrumBin(f.modules[m], b);
    most = std::max(most, *std::max_element(counts[m].begin(), counts[m].end()));
  }
  const int decades = static_cast<int>(std::ceil(std::log10(static_cast<double>(most))));
  const CountAxis axis{true, std::pow(10.0, std::max(decades, 1)), SmallH};
  put(out, "<h3>Spectra</h3>\n<p class=\"muted\">ADC items by ADC value (bins of %zu), on one log scale for every "
      "module; the triangle marks the peak.</p>\n<div class=\"charts small\">\n", AdcValueCount / Points);
  const int base = SmallTop + SmallH;
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    if (!f.modulePresent[m]) continue;
    SvgPath d;
    for (std::size_t i = 0; i < Points; ++i)
      if (counts[m][i] != 0)
        d.rect(static_cast<long>(SmallLeft + i * SmallW / Points), base, static_cast<long>(SmallW / Points),
               -std::max(1L, std::lround(axis.height(static_cast<double>(counts[m][i])))));
    put(out,
        "<a href=\"#module-%zu\"><svg class=\"small-spectrum\" data-module=\"%zu\" width=\"%d\" height=\"%d\" "
        "role=\"img\" aria-label=\"module %zu spectrum\"><text x=\"%d\" y=\"10\">module %zu",
        m, m, SmallLeft + SmallW + 4, base + SmallBottom, m, SmallLeft, m);
    const bool any = f.modules[m].adc != 0;
    const std::size_t peak = peakBin(counts[m].data());
    const std::size_t peakValue = peak * AdcValueCount / Points + AdcValueCount / Points / 2;
    if (any) put(out, ", peak %s", Grouped(peakValue).p);
    raw(out, "</text>");
    path(out, "fill=\"#365c8d\"", d);
    // The axes: powers of ten up the side, the ADC values' ends along the foot.
    put(out, "<path class=\"axis\" d=\"M%d %dh%dM%d %dv%d\"/>", SmallLeft, base, SmallW, SmallLeft, SmallTop, SmallH);
    put(out, "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">10<tspan dy=\"-4\" font-size=\"8\">%d</tspan></text>"
        "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">1</text>",
        SmallLeft - 8, SmallTop + 8, std::max(decades, 1), SmallLeft - 3, base);
    put(out, "<text x=\"%d\" y=\"%d\">0</text><text x=\"%d\" y=\"%d\" text-anchor=\"end\">%zu</text>", SmallLeft,
        base + 11, SmallLeft + SmallW, base + 11, AdcValueCount - 1);
    if (any) {
      const long x = static_cast<long>(SmallLeft + peak * SmallW / Points + SmallW / Points / 2);
      const long y = std::lround(base - axis.height(static_cast<double>(counts[m][peak]))) - 1;
      put(out, "<path class=\"peak\" fill=\"#d62728\" d=\"M%ld %ldl-4 -6h8z\"/>", x, y);
    }
    raw(out, "</svg></a>\n");
  }
  raw(out, "</div>\n");
}

/// Every module at a glance, each linked to its section: the ADC items of
/// each ASIC in one grid (a column a module), and each module's spectrum
/// small.
/// The modules that stand out, each way on a line, as the text report's
/// short form names them; nothing when none does.
static void standOut(ReportSink &out, const ReportFigures &figures) {
  bool any = false;
  for (const StandOut &way : figures.standOut) {
    if (!way.any()) continue;
    if (!any) raw(out, "<ul class=\"stand-out\">\n");
    any = true;
    raw(out, "<li>");
    text(out, way.name.c_str());
    raw(out, ": ");
    bool first = true;
    for (std::size_t m = 0; m < ModuleCount; ++m) {
      if (!way.modules[m]) continue;
      std::size_t end = m;
      while (end + 1 < ModuleCount && way.modules[end + 1]) ++end;
      put(out, end == m ? "%s%zu" : end == m + 1 ? "%s%zu, %zu" : "%s%zu-%zu", first ? "" : ", ", m, end);
      first = false;
      m = end;
    }
    raw(out, "</li>\n");
  }
  if (any) raw(out, "</ul>\n");
}

void overview(ReportSink &out, const CheckFacts &f, const ReportFigures &figures) {
  if (figures.presentModules == 0) return;
  raw(out, "<h2 id=\"overview\">Overview</h2>\n");
  standOut(out, figures);
  raw(out, "<div class=\"card overview\">\n<h3>ADC items by module and ASIC</h3>\n");
  grid(out, f, figures);
  smallSpectra(out, f);
  raw(out, "</div>\n");
}

}  // namespace html
