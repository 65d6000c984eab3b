/*
 * Draws two pieces of SVG: one grid of ADC item counts, then a small spectrum for each present
 * module. The grid shades its nonzero cells against the one busiest ASIC, so modules compare by
 * colour, while each spectrum has its own axis and compares by shape only. Both passes walk the
 * modules in number order, skip absent ones and link to the anchor module-N, which that module's
 * section must carry.
 */
#include <algorithm>
#include <cmath>

#include "report/html_sections.h"
#include "report/html_svg.h"
#include "report/html_toolkit.h"

namespace html {

/// Every module at a glance, each linked to its section: the ADC items of
/// each ASIC in one grid (a column a module), and each module's spectrum
/// small, on one scale of its own.
void overview(ReportSink &out, const CheckFacts &f, const ReportFigures &figures) {
  const std::size_t present = figures.presentModules;
  // With no module present nothing is written, not even the heading.
  if (present == 0) return;
  raw(out, "<h2>Overview</h2>\n<div class=\"card overview\">\n<h3>ADC items by module and ASIC</h3>\n");
  constexpr int cellW = 14, cellH = 9, labelH = 16;
  // Wide enough for the axis title however few modules there are.
  const int w = std::max(static_cast<int>(present) * cellW, 240), h = static_cast<int>(AsicCount) * cellH;
  put(out,
      "<svg class=\"grid\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" role=\"img\" aria-label=\"ADC items by "
      "module and ASIC\">\n",
      Left + w + 16, Top + h + labelH + 20, Left + w + 16, Top + h + labelH + 20);
  for (std::size_t a = 0; a < AsicCount; a += 5)
    put(out, "<text x=\"%d\" y=\"%zu\" text-anchor=\"end\">%zu</text>\n", Left - 6, Top + a * cellH + cellH - 1, a);
  put(out, "<text transform=\"translate(14 %d) rotate(-90)\" text-anchor=\"middle\">ASIC</text>\n", Top + h / 2);
  // Counts present modules only, so absent ones leave no gap: if just modules 3 and 7 are present,
  // they stand at x = Left and Left + 14.
  int column = 0;
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    if (!f.modulePresent[m]) continue;
    const int x = Left + column++ * cellW;
    put(out, "<a href=\"#module-%zu\"><title>module %zu</title>", m, m);
    for (std::size_t a = 0; a < AsicCount; ++a) {
      const std::uint64_t n = figures.asicItems[m][a];
      put(out, "<rect x=\"%d\" y=\"%zu\" width=\"%d\" height=\"%d\" fill=\"%s\"/>", x, Top + a * cellH, cellW - 1,
          cellH - 1, n == 0 ? "#f7eeee" : Colours[colourStep(n, figures.busiestAsic, ColourCount)]);
    }
    // Every module's number where they fit; past 24 modules, every fourth.
    if (present <= 24 || (column - 1) % 4 == 0)
      put(out, "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">%zu</text>", x + cellW / 2, Top + h + labelH - 4, m);
    raw(out, "</a>\n");
  }
  put(out, "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">module (each links to its section)</text>\n", Left + w / 2,
      Top + h + labelH + 14);
  raw(out, "</svg>\n<h3>Spectra</h3>\n<div class=\"charts\">\n");
  constexpr std::size_t Points = 64;  // spectrum bins drawn, of SpectrumBins
  constexpr int sw = 128, sh = 36;
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    if (!f.modulePresent[m]) continue;
    std::uint64_t counts[Points] = {};
    // Multiplying before dividing matters in integers: b / SpectrumBins alone would be 0 for every
    // bin. As b stays below SpectrumBins, the index stays below Points.
    for (std::size_t b = 0; b < SpectrumBins; ++b) counts[b * Points / SpectrumBins] += spectrumBin(f.modules[m], b);
    const std::uint64_t most = *std::max_element(counts, counts + Points);
    const CountAxis axis{wantsLog(counts, Points), std::max(1.0, static_cast<double>(most)), sh};
    SvgPath d;
    // Bars are 128 / 64 = 2 pixels wide, stand on y = 50 and grow upwards through a negative
    // height. The minimum of one pixel keeps a rare count visible beside a tall peak.
    for (std::size_t i = 0; i < Points; ++i)
      if (counts[i] != 0)
        d.rect(static_cast<long>(i * sw / Points), sh + 14, static_cast<long>(sw / Points),
               -std::max(1L, std::lround(axis.height(static_cast<double>(counts[i])))));
    put(out,
        "<a href=\"#module-%zu\"><svg class=\"small-spectrum\" data-module=\"%zu\" width=\"%d\" height=\"%d\" "
        "role=\"img\" aria-label=\"module %zu spectrum\"><text x=\"0\" y=\"10\">module %zu%s</text>",
        m, m, sw, sh + 16, m, m, axis.log ? " (log)" : "");
    path(out, "fill=\"#365c8d\"", d);
    put(out, "<path class=\"axis\" d=\"M0 %dh%d\"/></svg></a>\n", sh + 14, sw);
  }
  raw(out, "</div>\n</div>\n");
}

}  // namespace html
