// A small toolkit for writing one HTML page with inline SVG charts: text
// escaped for HTML, numbers grouped by thousands, plot areas with axes, and
// bars in whole pixels. The page's sections are written with it by
// report_html.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "report/report_format.h"

namespace html {

/// The stream the page goes to, for the time it is written.
extern std::FILE *Page;

/// Formatted text, as it is: markup. Arguments that come from the data go
/// through text() or a number.
__attribute__((format(printf, 1, 2))) void put(const char *format, ...);

/// Markup as it is.
void raw(const char *text);

/// Text with &, <, >, " and ' escaped, and bytes that are not UTF-8, or are
/// control characters, as U+FFFD.
void textBytes(const char *text, std::size_t length);
void text(const char *text);

/// The decimal digits of `value`, appended.
void appendNumber(std::string &to, long value);

/// `value` grouped by thousands ("196,708") for one expression: its text
/// lives as long as the temporary, so any number of them can be arguments
/// of one call.
struct Grouped {
  explicit Grouped(std::uint64_t value) : p(::grouped(value, text)) {}
  Grouped(const Grouped &) = delete;
  char text[GroupedLength];
  const char *p;
};

// A sequential scale, dark for few items and light for many (viridis).
inline constexpr const char *Colours[] = {"#440154", "#46327e", "#365c8d", "#277f8e",
                                          "#1fa187", "#4ac16d", "#a0da39", "#fde725"};
inline constexpr std::size_t ColourCount = sizeof Colours / sizeof Colours[0];

// Plot areas: margins for the axes' labels around a width by height area.
inline constexpr int Left = 64, Top = 12, Bottom = 38;

/// An svg element of class `kind` with a plot area `w` by `h` at (Left, Top).
void svgStart(const char *kind, std::size_t module, int w, int h, const char *label);

/// The x axis from `first` to `max`, titled `title`.
void xAxis(int w, int h, double first, double max, const char *title);

/// An x axis of `count` blocks from block `first`, each 1/count of the width,
/// with a tick at the start of at most five of them.
void blockAxis(int w, int h, std::int64_t first, std::int64_t count);

/// A count axis up to `max`, log or linear: the height of `n` on it.
struct CountAxis {
  bool log;
  double max;
  int h;
  double height(double n) const;
};

/// Draws a count axis up to `max`, titled `title`: ticks at powers of ten
/// on a log axis, at round steps (1, 2 or 5 times a power of ten) on a
/// linear one.
CountAxis yAxis(int w, int h, double max, bool log, const char *title);

/// The round step for about `ticks` ticks up to `max`: 1, 2 or 5 times a power of ten.
double roundStep(double max, int ticks);

/// A log scale where a linear one would flatten either the peak or the tail.
bool wantsLog(const std::uint64_t *counts, std::size_t n);

/// Bars of `counts`, `n` of them across a plot area `w` wide, in whole pixels.
void bars(const std::uint64_t *counts, std::size_t n, int w, int h, const CountAxis &axis, const char *colour);

}  // namespace html
