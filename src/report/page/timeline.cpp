#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "check/timeline.h"
#include "report/page/sections.h"
#include "report/page/svg.h"
#include "report/page/toolkit.h"

namespace html {

// The heat map: a row a delivering module, a column a timeline window, each
// cell the module's rate in the window against its own median over the run.
// The shades from silent to far above, by the ratio's upper bounds; steady
// (within 0.8 to 1.25 of its median) is the pale middle.
struct RatioShade {
  double below;
  const char *colour;
  const char *name;
};
static constexpr RatioShade RatioShades[] = {
    {1e-9, "#1d2330", "none"},     {0.25, "#b2182b", "under 1/4"}, {0.5, "#ef8a62", "under 1/2"},
    {0.8, "#fddbc7", "under 0.8"}, {1.25, "#f4f5f7", "steady"},    {1.6, "#d1e5f0", "over 1.25"},
    {1e300, "#4393c3", "over 1.6"},
};
static constexpr std::size_t RatioShadeCount = sizeof RatioShades / sizeof RatioShades[0];
static constexpr int MapWidth = 900, GoodStrip = 10;
// A row's height: a module's number beside each row up to RowsLabelled rows.
static constexpr int RowHeight = 12, ManyRowHeight = 8;
static constexpr std::size_t RowsLabelled = 24;
static constexpr const char *GoodColour = "#2ca02c";
static constexpr const char *ProblemMark = "#d62728", *NoteMark = "#e6a817";

/// Module m's share of the run's ADC items in window w, or -1 where the
/// window has none: against its median share in the windows where it has
/// items (a module that stops half-way has a median of nothing else), a
/// module's own change shows,
/// not the run's rise and fall that every module shares (the rate chart
/// above shows that).
static double windowShare(const CheckFacts &f, const std::vector<std::uint64_t> &total, std::size_t m, std::size_t w) {
  return total[w] != 0 ? static_cast<double>(f.timelines[m].windowAdc[w]) / static_cast<double>(total[w]) : -1;
}

/// The x of the start of window w, and of the run time `seconds`.
static long windowX(const CheckFacts &f, double w) {
  return std::lround(Left + MapWidth * w / static_cast<double>(f.timeline.windows));
}
double windowAt(const CheckFacts &f, double seconds) {
  for (std::size_t w = 0; w < f.timeline.windows; ++w) {
    double from, to;
    windowSeconds(f, w, from, to);
    if (seconds <= to || w + 1 == f.timeline.windows)
      return static_cast<double>(w) + (to > from ? std::clamp((seconds - from) / (to - from), 0.0, 1.0) : 0);
  }
  return 0;
}

static long secondsX(const CheckFacts &f, double seconds) { return windowX(f, windowAt(f, seconds)); }

/// The window of a block.
static std::size_t windowOf(const CheckFacts &f, std::int64_t block) {
  const std::int64_t w = (block - f.firstBlock) / std::max<std::int64_t>(f.timelineWidth, 1);
  return static_cast<std::size_t>(std::clamp<std::int64_t>(w, 0, static_cast<std::int64_t>(f.timeline.windows) - 1));
}

/// The x axis under a plot `h` high: run time at five windows' starts, or blocks.
static void runAxis(ReportSink &out, const CheckFacts &f, int h) {
  put(out, "<path class=\"axis\" d=\"M%d %dh%d\"/>\n", Left, Top + h, MapWidth);
  for (int i = 0; i <= 4; ++i) {
    const double w = static_cast<double>(f.timeline.windows) * i / 4;
    const long x = windowX(f, w);
    const std::size_t at = std::min(static_cast<std::size_t>(w), f.timeline.windows - 1);
    double from, to;
    windowSeconds(f, at, from, to);
    const double value = f.timeline.timed ? (i == 4 ? to : from) : static_cast<double>(windowFirstBlock(f, at));
    put(out, "<path class=\"axis\" d=\"M%ld %dv4\"/><text x=\"%ld\" y=\"%d\" text-anchor=\"%s\">%s</text>\n", x, Top + h, x,
        Top + h + 16, i == 0 ? "start" : i == 4 ? "end" : "middle",
        Grouped(static_cast<std::uint64_t>(std::llround(value))).p);
  }
  put(out, "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">%s</text>\n", Left + MapWidth / 2, Top + h + 32,
      f.timeline.timed ? "run time (s)" : "block");
}

/// The good time as a green strip above a plot, at `y`.
static void goodStrip(ReportSink &out, const CheckFacts &f, int y) {
  SvgPath d;
  const std::size_t kept = std::min<std::uint64_t>(f.timeline.goodSpans, KeptGoodSpans);
  for (std::size_t i = 0; i < kept; ++i) {
    const long x0 = secondsX(f, f.timeline.good[i].from), x1 = secondsX(f, f.timeline.good[i].to);
    d.rect(x0, y, std::max(1L, x1 - x0), GoodStrip - 2);
  }
  put(out, "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">good time</text>\n", Left - 6, y + GoodStrip - 2);
  if (d.empty()) return;
  char attributes[64];
  std::snprintf(attributes, sizeof attributes, "class=\"good-time\" fill=\"%s\"", GoodColour);
  path(out, attributes, d);
  raw(out, "\n");
}

/// The modules × run-time map of each module's rate against its median.
static void heatMap(ReportSink &out, const CheckFacts &f) {
  std::vector<std::size_t> rows;
  for (std::size_t m = 0; m < ModuleCount; ++m)
    if (f.modulePresent[m] && f.modules[m].adc != 0) rows.push_back(m);
  if (rows.empty()) return;
  const std::size_t windows = f.timeline.windows;
  std::vector<std::uint64_t> total(windows);
  for (std::size_t w = 0; w < windows; ++w)
    for (const std::size_t m : rows) total[w] += f.timelines[m].windowAdc[w];
  const int rowHeight = rows.size() <= RowsLabelled ? RowHeight : ManyRowHeight;
  const int top = Top + (f.timeline.timed ? GoodStrip + 4 : 0);
  const int h = static_cast<int>(rows.size()) * rowHeight + (top - Top);
  raw(out, "<div class=\"card\" id=\"timeline\">\n<h3>Each module over the run: its share of the ADC items against its usual share</h3>\n");
  put(out, "<p class=\"muted\">A row a module, a column a stretch of %s %s: the module's share of the ADC items "
      "there against its median share, so that the run's own rise and fall, which every module shares, is taken "
      "out.%s Marked where a finding of the run's timeline starts: <span class=\"problem\">red</span> a problem, "
      "<span class=\"note\">amber</span> a note.</p>\n",
      Grouped(static_cast<std::uint64_t>(f.timelineWidth)).p, f.timelineWidth == 1 ? "block" : "blocks",
      f.timeline.timed ? " Good time in green above." : "");
  put(out, "<svg class=\"timeline\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" role=\"img\" aria-label=\"each "
      "module's rate over the run against its median\">\n",
      Left + MapWidth + 110, Top + h + Bottom, Left + MapWidth + 110, Top + h + Bottom);
  if (f.timeline.timed) goodStrip(out, f, Top);
  SvgPath shades[RatioShadeCount];
  std::vector<double> rates;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::size_t m = rows[r];
    rates.clear();
    for (std::size_t w = 0; w < windows; ++w)
      if (const double share = windowShare(f, total, m, w); share > 0) rates.push_back(share);
    double median = 0;
    if (!rates.empty()) {
      const auto at = rates.begin() + static_cast<std::ptrdiff_t>((rates.size() - 1) / 2);
      std::nth_element(rates.begin(), at, rates.end());
      median = *at;
    }
    const long y = top + static_cast<long>(r) * rowHeight;
    // Neighbours of one shade are one rectangle.
    for (std::size_t w = 0; w < windows;) {
      const double rate = windowShare(f, total, m, w);
      auto shadeOf = [&](double value) -> std::size_t {
        if (value < 0) return RatioShadeCount;  // no run time: left blank
        const double ratio = median > 0 ? value / median : 1;
        std::size_t s = 0;
        while (ratio >= RatioShades[s].below && s + 1 < RatioShadeCount) ++s;
        return s;
      };
      const std::size_t shade = shadeOf(rate);
      std::size_t end = w + 1;
      while (end < windows && shadeOf(windowShare(f, total, m, end)) == shade) ++end;
      if (shade < RatioShadeCount)
        shades[shade].rect(windowX(f, static_cast<double>(w)), y,
                           std::max(1L, windowX(f, static_cast<double>(end)) - windowX(f, static_cast<double>(w))),
                           rowHeight - 1);
      w = end;
    }
    if (rows.size() <= RowsLabelled || r % 4 == 0)
      put(out, "<text x=\"%d\" y=\"%ld\" text-anchor=\"end\">%zu</text>\n", Left - 6, y + rowHeight - 1, m);
  }
  for (std::size_t s = 0; s < RatioShadeCount; ++s) {
    if (shades[s].empty()) continue;
    char fill[48];
    std::snprintf(fill, sizeof fill, "class=\"rate-%zu\" fill=\"%s\"", s, RatioShades[s].colour);
    path(out, fill, shades[s]);
    raw(out, "\n");
  }
  put(out, "<text transform=\"translate(14 %d) rotate(-90)\" text-anchor=\"middle\">module</text>\n",
      top + static_cast<int>(rows.size()) * rowHeight / 2);
  // Each timeline finding where it starts: a triangle on its module's row,
  // a line across every row for a gap in the clock.
  for (const FindingKind kind : {FindingKind::ModuleStopped, FindingKind::RateChanged, FindingKind::GainChanged,
                                 FindingKind::ClockGap}) {
    const Finding &found = f.findings[static_cast<std::size_t>(kind)];
    for (std::size_t i = 0; i < found.kept; ++i) {
      const Place &p = found.places[i];
      const long x = windowX(f, static_cast<double>(windowOf(f, p.block)));
      const char *colour = isProblem(kind) ? ProblemMark : NoteMark;
      const TimelineMark &mark = timelineMark(f, kind, i);
      put(out, "<g class=\"finding\" data-kind=\"%s\"><title>%s", findingKey(kind), findingName(kind));
      if (hasModule(p)) put(out, ", module %u", moduleOf(p));
      put(out, ", block %s, %.1f s into the run for %.1f s</title>", Grouped(static_cast<std::uint64_t>(p.block)).p,
          mark.from, mark.seconds);
      if (!hasModule(p)) {
        put(out, "<path stroke=\"%s\" stroke-width=\"2\" d=\"M%ld %dV%d\"/></g>\n", colour, x, top,
            top + static_cast<int>(rows.size()) * rowHeight);
        continue;
      }
      const auto row = std::find(rows.begin(), rows.end(), moduleOf(p));
      if (row == rows.end()) {
        raw(out, "</g>\n");
        continue;
      }
      const long y = top + static_cast<long>(row - rows.begin()) * rowHeight + rowHeight / 2;
      put(out, "<path fill=\"%s\" stroke=\"#fff\" d=\"M%ld %ldl5 -6h-10z\"/></g>\n", colour, x, y + 3);
    }
  }
  runAxis(out, f, h);
  // The key.
  const int lx = Left + MapWidth + 14;
  for (std::size_t s = 0; s < RatioShadeCount; ++s)
    put(out, "<rect x=\"%d\" y=\"%zu\" width=\"12\" height=\"10\" fill=\"%s\" stroke=\"#c8ccd4\"/><text x=\"%d\" "
        "y=\"%zu\">%s</text>\n", lx, Top + s * 14, RatioShades[RatioShadeCount - 1 - s].colour, lx + 16, Top + s * 14 + 9,
        RatioShades[RatioShadeCount - 1 - s].name);
  raw(out, "</svg>\n</div>\n");
}

/// For each module with a gain_changed, its mean ADC value over the run,
/// all on one scale, the stretch marked.
static void gainCharts(ReportSink &out, const CheckFacts &f) {
  const Finding &gains = f.findings[static_cast<std::size_t>(FindingKind::GainChanged)];
  bool chosen[ModuleCount] = {};
  for (std::size_t i = 0; i < gains.kept; ++i)
    if (hasModule(gains.places[i])) chosen[moduleOf(gains.places[i])] = true;
  double high = 0;
  for (std::size_t m = 0; m < ModuleCount; ++m)
    for (std::size_t w = 0; chosen[m] && w < f.timeline.windows; ++w)
      if (f.timelines[m].windowAdc[w] != 0)
        high = std::max(high, static_cast<double>(f.timelines[m].windowValues[w]) / static_cast<double>(f.timelines[m].windowAdc[w]));
  if (high <= 0) return;
  raw(out, "<div class=\"card\" id=\"gain\">\n<h3>Mean ADC value over the run, of each module whose gain changed</h3>\n"
      "<p class=\"muted\">On one scale; the stretch of the finding shaded.</p>\n<div class=\"charts\">\n");
  constexpr int h = 110;
  for (std::size_t m = 0; m < ModuleCount; ++m) {
    if (!chosen[m]) continue;
    put(out, "<div><p>Module %zu</p>\n", m);
    put(out, "<svg class=\"gain\" data-module=\"%zu\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" role=\"img\" "
        "aria-label=\"mean ADC value against run time\">\n", m, Left + MapWidth + 16, Top + h + Bottom,
        Left + MapWidth + 16, Top + h + Bottom);
    for (std::size_t i = 0; i < gains.kept; ++i) {
      const Place &p = gains.places[i];
      if (!hasModule(p) || moduleOf(p) != m) continue;
      const TimelineMark &mark = timelineMark(f, FindingKind::GainChanged, i);
      const std::size_t w0 = windowOf(f, p.block);
      const long x0 = windowX(f, static_cast<double>(w0));
      const long x1 = windowX(f, static_cast<double>(std::min<std::uint64_t>(w0 + mark.windows, f.timeline.windows)));
      put(out, "<rect class=\"gain-step\" x=\"%ld\" y=\"%d\" width=\"%ld\" height=\"%d\" fill=\"%s\" fill-opacity=\"0.2\"/>\n",
          x0, Top, std::max(1L, x1 - x0), h, NoteMark);
    }
    const CountAxis axis = yAxis(out, MapWidth, h, high, false, "mean ADC value");
    SvgPath line;
    for (std::size_t w = 0; w < f.timeline.windows; ++w) {
      const ModuleTimeline &mod = f.timelines[m];
      if (mod.windowAdc[w] == 0) continue;
      const double mean = static_cast<double>(mod.windowValues[w]) / static_cast<double>(mod.windowAdc[w]);
      line.lineTo(windowX(f, static_cast<double>(w) + 0.5), std::lround(Top + h - axis.height(mean)));
    }
    path(out, "fill=\"none\" stroke=\"#365c8d\" stroke-width=\"1.5\"", line);
    raw(out, "\n");
    runAxis(out, f, h);
    raw(out, "</svg>\n</div>\n");
  }
  raw(out, "</div>\n</div>\n");
}

void timeline(ReportSink &out, const CheckFacts &f) {
  if (f.blocks == 0 || f.timeline.windows == 0) return;
  heatMap(out, f);
  gainCharts(out, f);
}

}  // namespace html
