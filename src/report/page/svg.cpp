#include "report/page/svg.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "report/page/toolkit.h"

namespace html {

// Each command is formatted whole on the stack and appended in one piece:
// the occupancy maps are made of tens of thousands of them.
static char *put(char *p, long value) { return std::to_chars(p, p + 24, value).ptr; }

SvgPath &SvgPath::command(char c, long a) {
  char text[32];
  text[0] = c;
  d_.append(text, static_cast<std::size_t>(put(text + 1, a) - text));
  return *this;
}

SvgPath &SvgPath::command(char c, long a, long b) {
  char text[64];
  text[0] = c;
  char *p = put(text + 1, a);
  *p++ = ' ';
  d_.append(text, static_cast<std::size_t>(put(p, b) - text));
  return *this;
}

SvgPath &SvgPath::moveTo(long x, long y) { return command('M', x, y); }

SvgPath &SvgPath::lineTo(long x, long y) { return command(d_.empty() ? 'M' : 'L', x, y); }

SvgPath &SvgPath::rect(long x, long y, long w, long h) {
  char text[128];
  char *p = text;
  *p++ = 'M';
  p = put(p, x);
  *p++ = ' ';
  p = put(p, y);
  *p++ = 'h';
  p = put(p, w);
  *p++ = 'v';
  p = put(p, h);
  *p++ = 'h';
  p = put(p, -w);
  *p++ = 'z';
  d_.append(text, static_cast<std::size_t>(p - text));
  return *this;
}

SvgPath &SvgPath::circle(long r) {
  // Two half circles: to the rightmost point and back.
  char text[128];
  char *p = text;
  for (const long across : {2 * r, -2 * r}) {
    *p++ = 'a';
    p = put(p, r);
    *p++ = ' ';
    p = put(p, r);
    std::memcpy(p, " 0 1 0 ", 7);
    p = put(p + 7, across);
    std::memcpy(p, " 0", 2);
    p += 2;
  }
  d_.append(text, static_cast<std::size_t>(p - text));
  return *this;
}

SvgPath &SvgPath::moveBy(long dx, long dy) { return command('m', dx, dy); }

SvgPath &SvgPath::verticalTo(long y) { return command('V', y); }

SvgPath &SvgPath::horizontalBy(long dx) { return command('h', dx); }

SvgPath &SvgPath::verticalBy(long dy) { return command('v', dy); }

void path(ReportSink &out, const char *attributes, const SvgPath &d) {
  raw(out, "<path ");
  raw(out, attributes);
  raw(out, " d=\"");
  out.writeBytes(d.data().data(), d.data().size());
  raw(out, "\"/>");
}

void svgStart(ReportSink &out, const char *kind, std::size_t module, int w, int h, const char *label) {
  put(out, "<svg class=\"%s\" data-module=\"%zu\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" role=\"img\" "
      "aria-label=\"%s\">\n",
      kind, module, Left + w + 16, Top + h + Bottom, Left + w + 16, Top + h + Bottom, label);
}

void xAxis(ReportSink &out, int w, int h, double first, double max, const char *title) {
  put(out, "<path class=\"axis\" d=\"M%d %dh%d\"/>\n", Left, Top + h, w);
  for (int i = 0; i <= 4; ++i) {
    const double value = first + (max - first) * i / 4;
    const int x = Left + w * i / 4;
    put(out, "<path class=\"axis\" d=\"M%d %dv4\"/><text x=\"%d\" y=\"%d\" text-anchor=\"middle\">%s</text>\n", x,
        Top + h, x, Top + h + 16, Grouped(static_cast<std::uint64_t>(std::llround(value))).p);
  }
  put(out, "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">%s</text>\n", Left + w / 2, Top + h + 32, title);
}

void blockAxis(ReportSink &out, int w, int h, std::int64_t first, std::int64_t count) {
  put(out, "<path class=\"axis\" d=\"M%d %dh%d\"/>\n", Left, Top + h, w);
  std::int64_t last = -1;
  for (int i = 0; i <= 4; ++i) {
    const std::int64_t block = first + (count - 1) * i / 4;
    if (block == last) continue;
    last = block;
    const double x = Left + w * static_cast<double>(block - first) / static_cast<double>(count);
    const char *anchor = i == 0 ? "start" : i == 4 ? "end" : "middle";
    put(out, "<path class=\"axis\" d=\"M%.1f %dv4\"/><text x=\"%.1f\" y=\"%d\" text-anchor=\"%s\">%s</text>\n", x,
        Top + h, x, Top + h + 16, anchor, Grouped(static_cast<std::uint64_t>(block)).p);
  }
  put(out, "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">block</text>\n", Left + w / 2, Top + h + 32);
}

double CountAxis::height(double n) const {
  if (n <= 0) return 0;
  if (log) return max <= 1 ? h : h * (std::log10(n) + 0.3) / (std::log10(max) + 0.3);
  return h * n / max;
}

double roundStep(double max, int ticks) {
  // The round value nearest the rough step, on a log scale: 1, 2, 5 or 10
  // times its power of ten, split at their geometric means.
  const double rough = max / ticks;
  double step = std::pow(10.0, std::floor(std::log10(rough)));
  const double error = rough / step;
  if (error >= std::sqrt(50.0))
    step *= 10;
  else if (error >= std::sqrt(10.0))
    step *= 5;
  else if (error >= std::sqrt(2.0))
    step *= 2;
  return std::max(1.0, step);
}

// A tick label of five characters ("8,000") clears the axis's title in the
// margin; a wider one runs into it where it is beside the title, which is
// about TitleCharWidth pixels a character, centred on the axis. Such an
// axis is labelled in thousands ("50k") and, from a million, millions
// ("1.5M"): its ticks are then whole numbers of thousands (its round step is
// at least a quarter of a top of 10,000 or more) and from a million on of
// hundred thousands.
static constexpr std::size_t ClearLabel = 5;
static constexpr int TitleCharWidth = 7;

/// A tick's label, short or in full.
static std::string tickLabel(double value, bool compact) {
  const std::uint64_t n = static_cast<std::uint64_t>(value);
  char text[32];
  if (compact && n >= 1000000 && n % 100000 == 0) {
    std::snprintf(text, sizeof text, n % 1000000 == 0 ? "%.0fM" : "%.1fM", static_cast<double>(n) / 1e6);
    return text;
  }
  if (compact && n >= 1000 && n % 1000 == 0) return std::string(Grouped(n / 1000).p) + "k";
  return Grouped(n).p;
}

CountAxis yAxis(ReportSink &out, int w, int h, double max, bool log, const char *title) {
  const CountAxis axis{log, std::max(max, 1.0), h};
  put(out, "<path class=\"axis\" d=\"M%d %dv%d\"/>\n", Left, Top, h);
  std::vector<double> ticks;
  if (log) {
    for (double v = 1; v <= axis.max; v *= 10) ticks.push_back(v);
  } else {
    const double step = roundStep(axis.max, 4);
    for (double value = step; value <= axis.max; value += step) ticks.push_back(value);
  }
  auto yOf = [&](double value) { return Top + h - static_cast<int>(axis.height(value)); };
  // Half the title's length, and a label's height, around its middle.
  const int titleReach = static_cast<int>((std::strlen(title) + (log ? 6 : 0)) * TitleCharWidth / 2) + 6;
  bool compact = false;
  for (const double value : ticks)
    compact = compact || (tickLabel(value, false).size() > ClearLabel && std::abs(yOf(value) - (Top + h / 2)) < titleReach);
  for (const double value : ticks) {
    const int y = yOf(value);
    put(out, "<path class=\"grid\" d=\"M%d %dh%d\"/><text x=\"%d\" y=\"%d\" text-anchor=\"end\">%s</text>\n", Left + 1,
        y, w, Left - 6, y + 4, tickLabel(value, compact).c_str());
  }
  put(out, "<text transform=\"translate(14 %d) rotate(-90)\" text-anchor=\"middle\">%s%s</text>\n", Top + h / 2, title,
      log ? " (log)" : "");
  return axis;
}

bool wantsLog(const std::uint64_t *counts, std::size_t n) {
  std::uint64_t most = 0, least = UINT64_MAX;
  for (std::size_t i = 0; i < n; ++i) {
    if (counts[i] == 0) continue;
    most = std::max(most, counts[i]);
    least = std::min(least, counts[i]);
  }
  return most != 0 && most / least >= 50;
}

void bars(ReportSink &out, const std::uint64_t *counts, std::size_t n, int w, int h, const CountAxis &axis,
          const char *colour) {
  SvgPath d;
  if (n != 0 && w % static_cast<int>(n) == 0 && (w / static_cast<int>(n)) % 2 == 0) {
    const long width = w / static_cast<long>(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (counts[i] == 0) continue;
      const long bar = std::max(1L, std::lround(axis.height(static_cast<double>(counts[i]))));
      d.moveTo(Left + static_cast<long>(i) * width + width / 2, Top + h).verticalBy(-bar);
    }
    char attributes[80];
    std::snprintf(attributes, sizeof attributes, "stroke=\"%s\" stroke-width=\"%ld\"", colour, width);
    path(out, attributes, d);
    raw(out, "\n");
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (counts[i] == 0) continue;
    const long x0 = Left + static_cast<long>(static_cast<double>(w) * static_cast<double>(i) / static_cast<double>(n));
    const long x1 =
        Left + static_cast<long>(static_cast<double>(w) * static_cast<double>(i + 1) / static_cast<double>(n));
    const long bar = std::max(1L, std::lround(axis.height(static_cast<double>(counts[i]))));
    d.rect(x0, Top + h, std::max(1L, x1 - x0), -bar);
  }
  const std::string fill = std::string("fill=\"") + colour + "\"";
  path(out, fill.c_str(), d);
  raw(out, "\n");
}

}  // namespace html
