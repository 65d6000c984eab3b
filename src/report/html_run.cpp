#include <algorithm>
#include <cinttypes>
#include <cmath>

#include "report/html_sections.h"
#include "report/html_svg.h"
#include "report/html_toolkit.h"

namespace html {

void rateChart(ReportSink &out, const CheckFacts &f) {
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
  raw(out, "<h2>Over the run</h2>\n<div class=\"card\">\n<h3>ADC items per block</h3>\n");
  svgStart(out, "rate", 0, w, h, "ADC items per block over the run");
  const CountAxis axis = yAxis(out, w, h, busiest, false, "ADC items per block");
  // The last slice may be short: the bars span the slices, the axis the blocks.
  bars(out, rounded, slices,
       static_cast<int>(w * static_cast<double>(slices * f.sliceWidth) / static_cast<double>(f.blocks)), h, axis,
       "#1fa187");
  blockAxis(out, w, h, f.firstBlock, f.blocks);
  raw(out, "</svg>\n</div>\n");
}

void syncCharts(ReportSink &out, const CheckFacts &f) {
  bool any = false;
  const std::size_t slices = syncSliceCount(f);
  const Finding &wentBack = f.findings[static_cast<std::size_t>(FindingKind::Sync100WentBack)];
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    const ModuleFacts &mod = f.modules[m];
    if (mod.sync100 == 0) continue;
    if (!any) raw(out, "<div class=\"card\">\n<h3>SYNC100 time against block number</h3>\n<p class=\"muted\">Each "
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
    put(out, "<div><p>Module %zu: time went back %s %s</p>\n", m, Grouped(mod.syncBack).p,
        mod.syncBack == 1 ? "time" : "times");
    svgStart(out, "sync", m, w, h, "SYNC100 time against block number");
    put(out, "<path class=\"axis\" d=\"M%d %dv%d\"/>\n", Left, Top, h);
    put(out, "<text transform=\"translate(14 %d) rotate(-90)\" text-anchor=\"middle\">SYNC100 time</text>\n",
        Top + h / 2);
    const double span = high > low ? static_cast<double>(high - low) : 1.0;
    auto yOf = [&](std::uint64_t t) { return Top + h - (h - 16) * static_cast<double>(t - low) / span - 2; };
    // The middle of a stretch of `blocks` blocks from `start` blocks after the first.
    auto xOf = [&](double start, double blocks) {
      return std::lround(Left + w * (start + blocks / 2) / static_cast<double>(f.blocks));
    };
    // Each slice from its lowest to its highest time, a line through the
    // highest, a dot at each, so that one slice alone shows too; whole
    // pixels, since floating-point formatting would be most of the page's cost.
    SvgPath line, spans, rings;
    for (std::size_t s = 0; s < slices; ++s) {
      const SyncSpan &times = f.sliceSync[m][s];
      if (!times.seen) continue;
      const long px = xOf(static_cast<double>(s) * static_cast<double>(f.syncSliceWidth),
                          static_cast<double>(blocksInSyncSlice(f, s)));
      const long top = std::lround(yOf(times.high)), bottom = std::lround(yOf(times.low));
      line.lineTo(px, top);
      spans.moveTo(px - 2, top).circle(2).moveBy(2, 0).verticalTo(bottom);
    }
    // A ring on the block of each place where this module's time went back
    // (of the places kept), at the foot of its block's stretch.
    for (std::size_t i = 0; i < wentBack.kept; ++i) {
      const Place &p = wentBack.places[i];
      if (!hasModule(p) || moduleOf(p) != m) continue;
      const std::size_t s = static_cast<std::size_t>((p.block - f.firstBlock) / f.syncSliceWidth);
      rings.moveTo(xOf(static_cast<double>(p.block - f.firstBlock), 1) - 5, std::lround(yOf(f.sliceSync[m][s].low)))
          .circle(5);
    }
    path(out, "fill=\"none\" stroke=\"#46327e\" stroke-width=\"1.5\"", line);
    raw(out, "\n");
    path(out, "fill=\"#46327e\" stroke=\"#46327e\" stroke-width=\"1.5\"", spans);
    raw(out, "\n");
    if (!rings.empty()) {
      path(out, "class=\"went-back\" fill=\"none\" stroke=\"#d62728\" stroke-width=\"2\"", rings);
      raw(out, "\n");
    }
    // The labels last, on a white halo, so that no ring hides them.
    put(out, "<text class=\"label\" x=\"%d\" y=\"%d\">0x%" PRIx64 "</text>\n", Left + 4, Top + 10, high);
    put(out, "<text class=\"label\" x=\"%d\" y=\"%d\" text-anchor=\"end\">0x%" PRIx64 "</text>\n", Left + w - 2,
        Top + h - 4, low);
    blockAxis(out, w, h, f.firstBlock, f.blocks);
    raw(out, "</svg>\n</div>\n");
  }
  if (any) raw(out, "</div>\n</div>\n");
}

}  // namespace html
