/*
 * Writes markup, escaped text and SVG chart parts straight to the one stream in Page, which must
 * be set before the first call that writes. Nothing is buffered into a tree, so the order of calls
 * is the order in the page. A chart starts with svgStart, which leaves its element open for the
 * caller to close. yAxis then returns the scale it drew, and bars needs that same scale for its
 * heights to agree with the ticks.
 */
#include "report/html_toolkit.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <charconv>

namespace html {

std::FILE *Page = nullptr;

void put(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(Page, format, args);
  va_end(args);
}

void raw(const char *text) { std::fputs(text, Page); }

void textBytes(const char *text, std::size_t length) {
  // Bytes are read as unsigned so that those from 0x80 up don't turn negative in the comparison
  // with 0x20.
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
    if (n == 0 || *p < 0x20) {
      raw("\xEF\xBF\xBD");  // U+FFFD: control characters have no place in a page either
      // Moving on by one byte only lets the next turn find a valid character that starts right
      // after a bad byte.
      ++p;
    } else {
      std::fwrite(p, 1, n, Page);
      p += n;
    }
  }
}

void text(const char *text) { textBytes(text, std::strlen(text)); }

void appendNumber(std::string &to, long value) {
  // The longest 64-bit value, with its sign, takes 20 characters. to_chars writes no terminating
  // zero, so the end it returns bounds the append.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  to.append(digits, end);
}

void svgStart(const char *kind, std::size_t module, int w, int h, const char *label) {
  // The margins come on top of the plot area: a 512 by 150 area gives an element 592 wide (64 +
  // 512 + 16) and 200 high (12 + 150 + 38).
  put("<svg class=\"%s\" data-module=\"%zu\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" role=\"img\" "
      "aria-label=\"%s\">\n",
      kind, module, Left + w + 16, Top + h + Bottom, Left + w + 16, Top + h + Bottom, label);
}

void xAxis(int w, int h, double first, double max, const char *title) {
  put("<path class=\"axis\" d=\"M%d %dh%d\"/>\n", Left, Top + h, w);
  for (int i = 0; i <= 4; ++i) {
    // Five ticks at the quarters of the range: from 0 to 4096 they read 0, 1024, 2048, 3072 and
    // 4096.
    const double value = first + (max - first) * i / 4;
    const int x = Left + w * i / 4;
    put("<path class=\"axis\" d=\"M%d %dv4\"/><text x=\"%d\" y=\"%d\" text-anchor=\"middle\">%s</text>\n", x, Top + h, x,
        Top + h + 16, Grouped(static_cast<std::uint64_t>(std::llround(value))).p);
  }
  put("<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">%s</text>\n", Left + w / 2, Top + h + 32, title);
}

void blockAxis(int w, int h, std::int64_t first, std::int64_t count) {
  put("<path class=\"axis\" d=\"M%d %dh%d\"/>\n", Left, Top + h, w);
  std::int64_t last = -1;
  for (int i = 0; i <= 4; ++i) {
    const std::int64_t block = first + (count - 1) * i / 4;
    // With few blocks the quarters fall on the same block more than once. Three blocks from 10
    // give 10, 10, 11, 11, 12, and the repeats are skipped. The start value of -1 relies on block
    // numbers not being negative.
    if (block == last) continue;
    last = block;
    // Divided by count, not count - 1, so a tick marks where its block starts: the last of three
    // blocks is at two thirds of the width.
    const double x = Left + w * static_cast<double>(block - first) / static_cast<double>(count);
    put("<path class=\"axis\" d=\"M%.1f %dv4\"/><text x=\"%.1f\" y=\"%d\" text-anchor=\"%s\">%s</text>\n", x,
        Top + h, x, Top + h + 16, i == 0 ? "start" : i == 4 ? "end" : "middle", Grouped(static_cast<std::uint64_t>(block)).p);
  }
  put("<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">block</text>\n", Left + w / 2, Top + h + 32);
}

double CountAxis::height(double n) const {
  if (n <= 0) return 0;
  // The added 0.3 lifts a count of 1 off the base line, where its logarithm of 0 would put it.
  // With max 1000 and h 150, a count of 1 is about 14 pixels high and 1000 is the full 150.
  if (log) return max <= 1 ? h : h * (std::log10(n) + 0.3) / (std::log10(max) + 0.3);
  return h * n / max;
}

double roundStep(double max, int ticks) {
  // The round value nearest the rough step, on a log scale: 1, 2, 5 or 10
  // times its power of ten, split at their geometric means.
  const double rough = max / ticks;
  // For max 1000 and 4 ticks the rough step is 250, the power of ten 100 and the error 2.5, which
  // lies between the roots of 2 and 10, so the step is 200. max has to be above 0 for the
  // logarithm.
  double step = std::pow(10.0, std::floor(std::log10(rough)));
  const double error = rough / step;
  if (error >= std::sqrt(50.0))
    step *= 10;
  else if (error >= std::sqrt(10.0))
    step *= 5;
  else if (error >= std::sqrt(2.0))
    step *= 2;
  // Counts are whole, so a step below 1 would repeat labels: max 2 gives 0.5 here, raised to 1.
  return std::max(1.0, step);
}

CountAxis yAxis(int w, int h, double max, bool log, const char *title) {
  // At least 1, so that height() has no division by zero and the logarithm of max is not negative,
  // even for a chart without counts.
  const CountAxis axis{log, std::max(max, 1.0), h};
  put("<path class=\"axis\" d=\"M%d %dv%d\"/>\n", Left, Top, h);
  auto tick = [&](double value) {
    // SVG's y grows downwards, so a height is taken off the base line at Top + h.
    const int y = Top + h - static_cast<int>(axis.height(value));
    put("<path class=\"grid\" d=\"M%d %dh%d\"/><text x=\"%d\" y=\"%d\" text-anchor=\"end\">%s</text>\n", Left + 1, y, w,
        Left - 6, y + 4, Grouped(static_cast<std::uint64_t>(value)).p);
  };
  if (log) {
    for (double v = 1; v <= axis.max; v *= 10) tick(v);
  } else {
    const double step = roundStep(axis.max, 4);
    for (double value = step; value <= axis.max; value += step) tick(value);
  }
  put("<text transform=\"translate(14 %d) rotate(-90)\" text-anchor=\"middle\">%s%s</text>\n", Top + h / 2, title,
      log ? " (log)" : "");
  return axis;
}

bool wantsLog(const std::uint64_t *counts, std::size_t n) {
  std::uint64_t most = 0, least = UINT64_MAX;
  for (std::size_t i = 0; i < n; ++i) {
    // Empty bins don't count as the least, or nearly any histogram would divide by zero below.
    if (counts[i] == 0) continue;
    most = std::max(most, counts[i]);
    least = std::min(least, counts[i]);
  }
  // The division drops the remainder: 100 against 2 is 50 and asks for a log scale, 99 against 2
  // is 49 and doesn't.
  return most != 0 && most / least >= 50;
}

void bars(const std::uint64_t *counts, std::size_t n, int w, int h, const CountAxis &axis, const char *colour) {
  std::string d;
  for (std::size_t i = 0; i < n; ++i) {
    if (counts[i] == 0) continue;
    // Both edges are computed from the index, not by adding up a rounded width, so neighbours meet
    // without gaps: three bars over 100 pixels are 33, 33 and 34 wide.
    const long x0 = Left + static_cast<long>(static_cast<double>(w) * static_cast<double>(i) / static_cast<double>(n));
    const long x1 = Left + static_cast<long>(static_cast<double>(w) * static_cast<double>(i + 1) / static_cast<double>(n));
    // A count that is not zero shows as at least one pixel, however small it is beside the peak.
    const long bar = std::max(1L, std::lround(axis.height(static_cast<double>(counts[i]))));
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

}  // namespace html
