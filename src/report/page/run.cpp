#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <string>
#include <vector>

#include "report/page/sections.h"
#include "report/page/svg.h"
#include "report/page/toolkit.h"
#include "report/report_figures.h"
#include "report/report_live.h"

namespace html {

// The marks on the rate charts: a problem's block, an alarm's.
static constexpr const char *ProblemColour = "#d62728";
static constexpr const char *AlarmColour = "#ff7f0e";
// The good-time strip in the margin above the rate chart, in pixels.
static constexpr int GoodStripHeight = 6;

/// Marks, a line across the plot area `h` high, at each block of `blocks`
/// (from the first checked), the checked blocks `w` wide, from left to
/// right; a place past the last block (a partial final block) at the right
/// edge. One mark a pixel.
static void blockMarks(ReportSink &out, const CheckFacts &f, std::vector<std::int64_t> blocks, int w, int h,
                       const char *kind, const char *colour) {
  std::sort(blocks.begin(), blocks.end());
  std::vector<bool> marked(static_cast<std::size_t>(w) + 1);
  SvgPath d;
  for (const std::int64_t block : blocks) {
    const double at = std::clamp(static_cast<double>(block - f.firstBlock) + 0.5, 0.0, static_cast<double>(f.blocks));
    const long x = std::lround(w * at / static_cast<double>(f.blocks));
    if (marked[static_cast<std::size_t>(x)]) continue;
    marked[static_cast<std::size_t>(x)] = true;
    d.moveTo(Left + x, Top).verticalTo(Top + h);
  }
  if (d.empty()) return;
  char attributes[96];
  std::snprintf(attributes, sizeof attributes, "class=\"%s\" stroke=\"%s\" stroke-width=\"2\" stroke-opacity=\"0.8\"",
                kind, colour);
  path(out, attributes, d);
  raw(out, "\n");
}

/// The blocks of the problems' places kept.
static std::vector<std::int64_t> problemBlocks(const CheckFacts &f) {
  std::vector<std::int64_t> blocks;
  for (const FindingKindInfo &k : FindingKinds) {
    if (!k.problem || k.kind == FindingKind::NoBlockChecked) continue;
    const Finding &found = f.findings[static_cast<std::size_t>(k.kind)];
    for (std::size_t i = 0; i < found.kept; ++i) blocks.push_back(found.places[i].block);
  }
  return blocks;
}

/// ADC items per second, all modules together, in each bin of the run-time
/// window: the latest stretch of run time of a live snapshot, the bins that
/// its alarms of a module's rate read (the latest minute's) shaded.
static void timeChart(ReportSink &out, const CheckFacts &f, const LiveStamp &stamp) {
  const RunWindow &window = f.window;
  if (!window.any) return;
  constexpr int w = 900, h = 120;
  const std::uint64_t firstBin = window.latestBin + 1 >= WindowBins ? window.latestBin + 1 - WindowBins : 0;
  const std::size_t bins = static_cast<std::size_t>(window.latestBin - firstBin + 1);
  const double secondsPerStep = static_cast<double>(stamp.tick) * 1e-9;
  // A window's bins are as many steps as make the same run time at its tick.
  const std::uint64_t binSteps = window.binSteps != 0 ? window.binSteps : windowBinSteps(stamp.tick);
  const double start = static_cast<double>(firstBin * binSteps) * secondsPerStep;
  const double end = static_cast<double>(window.latestTime) * secondsPerStep;
  if (end <= start) return;
  double rate[WindowBins] = {};
  double busiest = 0;
  for (std::size_t i = 0; i < bins; ++i) {
    const std::uint64_t bin = firstBin + i;
    std::uint64_t items = 0;
    for (std::size_t m = 0; m < ModuleCount; ++m) items += window.adc[m][bin % WindowBins];
    // The latest bin is not over: its items are of the run time it has had.
    const double binStart = static_cast<double>(bin * binSteps) * secondsPerStep;
    const double binEnd = bin == window.latestBin ? end : binStart + static_cast<double>(binSteps) * secondsPerStep;
    rate[i] = binEnd > binStart ? static_cast<double>(items) / (binEnd - binStart) : 0;
    busiest = std::max(busiest, rate[i]);
  }
  raw(out, "<div class=\"card\">\n<h3>ADC items per second of the latest run time</h3>\n");
  svgStart(out, "time-rate", 0, w, h, "ADC items per second of run time");
  const CountAxis axis = yAxis(out, w, h, busiest, false, "ADC items per second");
  auto xOf = [&](double seconds) { return std::lround(Left + w * (seconds - start) / (end - start)); };
  std::size_t unplaced = 0;
  for (const Alarm &a : stamp.alarms) unplaced += a.kind == AlarmKind::Silent || a.kind == AlarmKind::RateFell;
  if (unplaced != 0) {
    // The alarms of a module's rate read the bins of the latest minute: they are shaded.
    const std::uint64_t read = std::min<std::uint64_t>(windowBinsFor(window, ShortWindowSeconds, stamp.tick), bins);
    const long x0 = xOf(static_cast<double>((window.latestBin + 1 - read) * binSteps) * secondsPerStep);
    put(out, "<rect class=\"alarm-window\" x=\"%ld\" y=\"%d\" width=\"%ld\" height=\"%d\" fill=\"%s\" "
        "fill-opacity=\"0.18\"/>\n<text x=\"%d\" y=\"%d\" text-anchor=\"end\" fill=\"%s\">%zu %s</text>\n",
        x0, Top, std::max(1L, Left + w - x0), h, AlarmColour, Left + w - 2, Top + 10, AlarmColour, unplaced,
        unplaced == 1 ? "alarm" : "alarms");
  }
  SvgPath line;
  for (std::size_t i = 0; i < bins; ++i) {
    const double binStart = static_cast<double>((firstBin + i) * binSteps) * secondsPerStep;
    const double binEnd = std::min(end, binStart + static_cast<double>(binSteps) * secondsPerStep);
    const long y = std::lround(Top + h - axis.height(rate[i]));
    line.lineTo(xOf(std::max(start, binStart)), y).lineTo(xOf(binEnd), y);
  }
  path(out, "fill=\"none\" stroke=\"#1fa187\" stroke-width=\"2\"", line);
  raw(out, "\n");
  xAxis(out, w, h, start, end, "run time (s)");
  raw(out, "</svg>\n</div>\n");
}

/// The run's good time as a green strip along the top of a plot of the
/// blocks `w` wide, in the margin above it.
static void goodTime(ReportSink &out, const CheckFacts &f, int w) {
  if (!f.timeline.timed || f.timeline.windows == 0) return;
  SvgPath d;
  auto xOf = [&](double seconds) {
    const double blocks = windowAt(f, seconds) * static_cast<double>(f.timelineWidth);
    return std::lround(Left + w * std::min(blocks, static_cast<double>(f.blocks)) / static_cast<double>(f.blocks));
  };
  const std::size_t kept = std::min<std::uint64_t>(f.timeline.goodSpans, KeptGoodSpans);
  for (std::size_t i = 0; i < kept; ++i) {
    const long x0 = xOf(f.timeline.good[i].from), x1 = xOf(f.timeline.good[i].to);
    d.rect(x0, Top - GoodStripHeight - 1, std::max(1L, x1 - x0), GoodStripHeight);
  }
  if (d.empty()) return;
  path(out, "class=\"good-time\" fill=\"#2ca02c\"", d);
  raw(out, "\n");
}

void rateChart(ReportSink &out, const CheckFacts &f, const LiveStamp *stamp) {
  if (f.blocks == 0) return;
  raw(out, "<h2 id=\"run\">Over the run</h2>\n");
  if (stamp != nullptr && stamp->live && f.windowed) timeChart(out, f, *stamp);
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
  const std::vector<std::int64_t> problems = problemBlocks(f);
  std::vector<std::int64_t> alarms;
  if (stamp != nullptr)
    for (const Alarm &a : stamp->alarms)
      if (a.hasPlace) alarms.push_back(a.place.block);
  raw(out, "<div class=\"card\">\n<h3>ADC items per block</h3>\n");
  const char *good = f.timeline.timed && f.timeline.goodSpans != 0 ? " Green above: good time." : "";
  if (!problems.empty() || !alarms.empty())
    put(out, "<p class=\"muted\">Marked: %s%s%s.%s</p>\n",
        problems.empty() ? "" : "<span class=\"problem\">red</span>, a block with a problem",
        problems.empty() || alarms.empty() ? "" : "; ",
        alarms.empty() ? "" : "<span class=\"alarm\">orange</span>, the block of an alarm", good);
  else if (good[0] != '\0')
    put(out, "<p class=\"muted\">%s</p>\n", good + 1);
  svgStart(out, "rate", 0, w, h, "ADC items per block over the run");
  goodTime(out, f, w);
  const CountAxis axis = yAxis(out, w, h, busiest, false, "ADC items per block");
  // The last slice may be short: the bars span the slices, the axis the blocks.
  const int barsWidth = static_cast<int>(w * static_cast<double>(slices * f.sliceWidth) / static_cast<double>(f.blocks));
  bars(out, rounded, slices, barsWidth, h, axis, "#1fa187");
  // A stretch with no ADC item has no bar: a grey line under the axis shows it.
  SvgPath empty;
  for (std::size_t s = 0; s < slices; ++s) {
    if (f.sliceAdc[s] != 0) continue;
    const long x0 = Left + static_cast<long>(barsWidth * static_cast<double>(s) / static_cast<double>(slices));
    const long x1 = Left + static_cast<long>(barsWidth * static_cast<double>(s + 1) / static_cast<double>(slices));
    empty.moveTo(x0, Top + h + 2).lineTo(std::max(x0 + 1, x1), Top + h + 2);
  }
  if (!empty.empty()) {
    path(out, "class=\"no-items\" stroke=\"#8a909c\" stroke-width=\"3\"", empty);
    raw(out, "\n");
  }
  blockMarks(out, f, problems, w, h, "damaged", ProblemColour);
  blockMarks(out, f, alarms, w, h, "alarm", AlarmColour);
  blockAxis(out, w, h, f.firstBlock, f.blocks);
  raw(out, "</svg>\n</div>\n");
}

/// The modules of `which` as ranges: "0-8, 10, 12-63".
static void moduleRanges(ReportSink &out, const bool (&which)[ModuleCount]) {
  bool any = false;
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    if (!which[m]) continue;
    std::size_t end = m;
    while (end + 1 < ModuleCount && which[end + 1]) ++end;
    put(out, end == m ? "%s%zu" : end == m + 1 ? "%s%zu, %zu" : "%s%zu-%zu", any ? ", " : "", m, end);
    any = true;
    m = end;
  }
}

void syncCharts(ReportSink &out, const CheckFacts &f, const ReportFigures &figures) {
  const std::size_t slices = syncSliceCount(f);
  const Finding &wentBack = f.findings[static_cast<std::size_t>(FindingKind::Sync100WentBack)];
  const bool(&deviates)[ModuleCount] = figures.syncDeviates;
  bool straight[ModuleCount] = {};
  std::size_t timed = 0, drawn = 0;
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    timed += f.modules[m].sync100 != 0;
    drawn += deviates[m];
    straight[m] = f.modules[m].sync100 != 0 && !deviates[m];
  }
  if (timed == 0) return;
  raw(out, "<div class=\"card\" id=\"sync\">\n<h3>SYNC100 time against block number</h3>\n");
  if (drawn != timed) {
    raw(out, "<p class=\"straight\">");
    put(out, timed - drawn == 1 ? "Module " : "Modules ");
    moduleRanges(out, straight);
    put(out, " (%zu of %zu): SYNC100 time in step with the others, never back, no gap.</p>\n", timed - drawn, timed);
  }
  if (drawn == 0) {
    raw(out, "</div>\n");
    return;
  }
  raw(out, "<p class=\"muted\">The modules whose time went back, has a gap, or strays from the others'. Each block, "
      "or each stretch of blocks in a long run, from its lowest SYNC100 time to its highest; a red ring on each "
      "block where time went back.</p>\n<div class=\"charts\">\n");
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    if (!deviates[m]) continue;
    const ModuleFacts &mod = f.modules[m];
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
  raw(out, "</div>\n</div>\n");
}

}  // namespace html
