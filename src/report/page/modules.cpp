#include <algorithm>
#include <cstdio>

#include "report/page/sections.h"
#include "report/page/svg.h"
#include "report/page/toolkit.h"

namespace html {

static void spectrum(ReportSink &out, const ModuleFacts &mod, std::size_t m) {
  constexpr int w = SpectrumBins * 2, h = 150;
  std::uint64_t counts[SpectrumBins];
  for (std::size_t b = 0; b < SpectrumBins; ++b) counts[b] = spectrumBin(mod, b);
  const bool log = wantsLog(counts, SpectrumBins);
  svgStart(out, "spectrum", m, w, h, "ADC spectrum");
  const CountAxis axis =
      yAxis(out, w, h, static_cast<double>(*std::max_element(counts, counts + SpectrumBins)), log, "items");
  bars(out, counts, SpectrumBins, w, h, axis, "#365c8d");
  xAxis(out, w, h, 0, AdcValueCount, "ADC value (bins of 16)");
  raw(out, "</svg>\n");
}

static void occupancy(ReportSink &out, const ModuleFacts &mod, std::size_t m) {
  constexpr int cellW = 4, cellH = 8, w = ChannelCount * cellW, h = AsicCount * cellH;
  std::uint64_t busiest = 0;
  for (const auto &asic : mod.channelItems) busiest = std::max(busiest, *std::max_element(asic, asic + ChannelCount));
  svgStart(out, "occupancy", m, w + 150, h, "ADC items by ASIC and channel");
  // The hatching of a silent channel: for the key, and for the cells, which
  // are drawn a cell a unit.
  raw(out, "<defs><pattern id=\"silent\" width=\"4\" height=\"4\" patternUnits=\"userSpaceOnUse\">"
      "<rect width=\"4\" height=\"4\" fill=\"#f7eeee\"/><path d=\"M0 4L4 0\" stroke=\"#c0392b\" stroke-width=\"0.7\"/>"
      "</pattern>");
  put(out, "<pattern id=\"silent-cells\" href=\"#silent\" patternTransform=\"scale(%g %g)\"/></defs>\n", 1.0 / cellW,
      1.0 / cellH);
  // One path for each colour, and one for the silent channels, made in one
  // pass over the cells: with every module present this is most of the
  // page. The cells are drawn in units of a cell, a row's middle at its
  // ASIC's number; a run of neighbours of one shade is one line across, a
  // row high. Each after the first of its row in its path is moved to from
  // the end of the one before, which takes the fewest characters.
  SvgPath cells[ColourCount + 1];
  long rowOf[ColourCount + 1], endOf[ColourCount + 1];
  std::fill(rowOf, rowOf + ColourCount + 1, -1L);
  auto shadeOf = [&](std::uint64_t n) { return n == 0 ? ColourCount : colourStep(n, busiest, ColourCount); };
  for (std::size_t a = 0; a < AsicCount; ++a)
    for (std::size_t c = 0; c < ChannelCount;) {
      const std::size_t shade = shadeOf(mod.channelItems[a][c]);
      std::size_t end = c + 1;
      while (end < ChannelCount && shadeOf(mod.channelItems[a][end]) == shade) ++end;
      if (rowOf[shade] == static_cast<long>(a))
        cells[shade].moveBy(static_cast<long>(c) - endOf[shade], 0);
      else
        cells[shade].moveTo(static_cast<long>(c), static_cast<long>(a));
      cells[shade].horizontalBy(static_cast<long>(end - c));
      rowOf[shade] = static_cast<long>(a);
      endOf[shade] = static_cast<long>(end);
      c = end;
    }
  // The shade of the most markup is the ground, one rectangle under the
  // map: its cells need no path of their own.
  std::size_t ground = 0;
  for (std::size_t shade = 1; shade <= ColourCount; ++shade)
    if (cells[shade].data().size() > cells[ground].data().size()) ground = shade;
  put(out, "<rect class=\"ground\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\"/>\n", Left, Top, w, h,
      ground == ColourCount ? "url(#silent)" : Colours[ground]);
  put(out, "<g transform=\"translate(%d %d) scale(%d %d)\" stroke-width=\"1\">\n", Left, Top + cellH / 2, cellW, cellH);
  for (std::size_t shade = 0; shade <= ColourCount; ++shade) {
    if (cells[shade].empty() || shade == ground) continue;
    const bool silent = shade == ColourCount;
    char attributes[64];
    std::snprintf(attributes, sizeof attributes, "class=\"%s\" stroke=\"%s\"", silent ? "silent" : "cells",
                  silent ? "url(#silent-cells)" : Colours[shade]);
    path(out, attributes, cells[shade]);
    raw(out, "\n");
  }
  raw(out, "</g>\n");
  put(out, "<path class=\"axis\" d=\"M%d %dh%dM%d %dv%d\"/>\n", Left, Top + h, w, Left, Top, h);
  for (std::size_t a = 0; a < AsicCount; a += 3)
    put(out, "<text x=\"%d\" y=\"%zu\" text-anchor=\"end\">%zu</text>\n", Left - 6, Top + a * cellH + cellH - 1, a);
  put(out, "<text transform=\"translate(14 %d) rotate(-90)\" text-anchor=\"middle\">ASIC</text>\n", Top + h / 2);
  for (std::size_t c = 0; c < ChannelCount; c += 32)
    put(out, "<text x=\"%zu\" y=\"%d\" text-anchor=\"middle\">%zu</text>\n", Left + c * cellW + cellW / 2, Top + h + 16,
        c);
  put(out, "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">channel</text>\n", Left + w / 2, Top + h + 32);
  // The colour scale.
  const int lx = Left + w + 24;
  for (std::size_t shade = 0; shade < ColourCount; ++shade)
    put(out, "<rect x=\"%d\" y=\"%zu\" width=\"14\" height=\"%d\" fill=\"%s\"/>\n", lx,
        Top + (ColourCount - 1 - shade) * 12, 12, Colours[shade]);
  put(out, "<text x=\"%d\" y=\"%d\">%s %s</text>\n", lx + 20, Top + 10, Grouped(busiest).p,
      busiest == 1 ? "item" : "items");
  put(out, "<text x=\"%d\" y=\"%zu\">1 item</text>\n", lx + 20, Top + ColourCount * 12 - 2);
  put(out, "<rect x=\"%d\" y=\"%zu\" width=\"14\" height=\"12\" fill=\"url(#silent)\" stroke=\"#c0392b\"/>\n", lx,
      Top + ColourCount * 12 + 8);
  put(out, "<text x=\"%d\" y=\"%zu\">silent</text>\n", lx + 20, Top + ColourCount * 12 + 18);
  raw(out, "</svg>\n");
}

void modules(ReportSink &out, const CheckFacts &f) {
  raw(out, "<h2 id=\"modules\">Modules</h2>\n");
  bool any = false;
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    if (!f.modulePresent[m]) continue;
    any = true;
    const ModuleFacts &mod = f.modules[m];
    // Folded, but for a module flagged against the reference; a link to it opens it.
    const Flag flag = f.reference.modules[m].flag;
    put(out,
        "<details class=\"card module\" id=\"module-%zu\" data-module=\"%zu\"%s>\n<summary><h3>Module %zu</h3> "
        "%s ADC items, %s with the hit bit, %u of %zu channels seen",
        m, m, flag == Flag::Warn || flag == Flag::Bad ? " open" : "", m, Grouped(mod.adc).p, Grouped(mod.hits).p,
        mod.channels, AsicCount * ChannelCount);
    if (mod.adc != 0)
      put(out, "; ADC values %u to %u, %s at 0, %s at 4095", mod.minAdc, mod.maxAdc, Grouped(mod.atZero).p,
          Grouped(mod.saturated).p);
    put(out, "; %s SYNC100 items.</summary>\n<div class=\"charts\">\n", Grouped(mod.sync100).p);
    spectrum(out, mod, m);
    occupancy(out, mod, m);
    raw(out, "</div>\n</details>\n");
  }
  if (!any) raw(out, "<p>No module: the file holds no ADC or information item.</p>\n");
}

}  // namespace html
