// The page's charts in inline SVG: plot areas with axes, bars in whole
// pixels, and the one builder of path data that every chart draws with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "report/report_sink.h"

namespace html {

/// The d attribute of one SVG path, command by command, in whole pixels:
/// floating-point formatting would be most of the page's cost.
class SvgPath {
 public:
  /// "Mx y": a new piece from (x, y).
  SvgPath &moveTo(long x, long y);
  /// "Lx y", or "Mx y" as the path's first command.
  SvgPath &lineTo(long x, long y);
  /// A rectangle from its corner (x, y), `w` across and `h` down (up when
  /// negative), closed, ending where it started.
  SvgPath &rect(long x, long y, long w, long h);
  /// A circle of radius `r` whose leftmost point is the current one, drawn
  /// as two arcs back to it.
  SvgPath &circle(long r);
  /// "mdx dy": the current point moved.
  SvgPath &moveBy(long dx, long dy);
  /// "Vy": a line straight up or down to `y`.
  SvgPath &verticalTo(long y);
  /// "hdx": a line straight across by `dx`.
  SvgPath &horizontalBy(long dx);
  /// "vdy": a line straight up or down by `dy`.
  SvgPath &verticalBy(long dy);

  bool empty() const { return d_.empty(); }
  const std::string &data() const { return d_; }

 private:
  /// Command `c` and its numbers, separated by spaces.
  SvgPath &command(char c, long a);
  SvgPath &command(char c, long a, long b);
  std::string d_;
};

/// `<path ATTRIBUTES d="D"/>`: `attributes` as they are (markup).
void path(ReportSink &out, const char *attributes, const SvgPath &d);

// Plot areas: margins for the axes' labels around a width by height area.
inline constexpr int Left = 64, Top = 12, Bottom = 38;

/// An svg element of class `kind` with a plot area `w` by `h` at (Left, Top).
void svgStart(ReportSink &out, const char *kind, std::size_t module, int w, int h, const char *label);

/// The x axis from `first` to `max`, titled `title`.
void xAxis(ReportSink &out, int w, int h, double first, double max, const char *title);

/// An x axis of `count` blocks from block `first`, each 1/count of the width,
/// with a tick at the start of at most five of them.
void blockAxis(ReportSink &out, int w, int h, std::int64_t first, std::int64_t count);

/// A count axis up to `max`, log or linear: the height of `n` on it.
struct CountAxis {
  bool log;
  double max;
  int h;
  double height(double n) const;
};

/// Draws a count axis up to `max`, titled `title`: ticks at powers of ten
/// on a log axis, at round steps (1, 2 or 5 times a power of ten) on a
/// linear one; labelled in thousands or millions ("50k", "1.5M") where a
/// label in full would run into the title.
CountAxis yAxis(ReportSink &out, int w, int h, double max, bool log, const char *title);

/// The round step for about `ticks` ticks up to `max`: 1, 2 or 5 times a power of ten.
double roundStep(double max, int ticks);

/// A log scale where a linear one would flatten either the peak or the tail.
bool wantsLog(const std::uint64_t *counts, std::size_t n);

/// Bars of `counts`, `n` of them across a plot area `w` wide, in whole
/// pixels: each an upright line as wide as the bar where the bars are all
/// an even number of pixels wide, which is half the markup of a rectangle.
void bars(ReportSink &out, const std::uint64_t *counts, std::size_t n, int w, int h, const CountAxis &axis,
          const char *colour);

}  // namespace html
