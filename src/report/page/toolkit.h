// Markup for the check's page, into a sink: formatted pieces, text escaped
// for HTML, numbers grouped by thousands, and the page's colour scale. The
// charts are drawn with page/svg.h, the sections in the other files of page/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "report/report_format.h"
#include "report/report_sink.h"

namespace html {

/// Formatted text, as it is: markup. Arguments that come from the data go
/// through text() or a number.
__attribute__((format(printf, 2, 3))) void put(ReportSink &out, const char *format, ...);

/// Markup as it is.
void raw(ReportSink &out, const char *text);

/// Text with &, <, >, " and ' escaped, and bytes that are not UTF-8, or are
/// control characters, as U+FFFD.
void textBytes(ReportSink &out, const char *text, std::size_t length);
void text(ReportSink &out, const char *text);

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

}  // namespace html
