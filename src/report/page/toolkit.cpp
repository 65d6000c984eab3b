/*
 * Sends the page's pieces to a sink: markup goes out unchanged, while data is walked byte by byte,
 * escaped where HTML needs it and replaced where it is no usable text.
 */
#include "report/page/toolkit.h"

#include <cstdarg>
#include <cstring>

namespace html {

void put(ReportSink &out, const char *format, ...) {
  va_list args;
  va_start(args, format);
  vreportf(out, format, args);
  va_end(args);
}

void raw(ReportSink &out, const char *text) { out.writeBytes(text, std::strlen(text)); }

void textBytes(ReportSink &out, const char *text, std::size_t length) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  const unsigned char *end = p + length;
  while (p < end) {
    switch (*p) {
      case '&': raw(out, "&amp;"); ++p; continue;
      case '<': raw(out, "&lt;"); ++p; continue;
      case '>': raw(out, "&gt;"); ++p; continue;
      case '"': raw(out, "&quot;"); ++p; continue;
      case '\'': raw(out, "&#39;"); ++p; continue;
      default: break;
    }
    // A sequence cut by `length` is not valid here either.
    std::size_t n = utf8SequenceLength(p);
    // With two bytes left of a three-byte sequence, n drops from 3 to 0, so writeBytes never gets
    // bytes past `end`.
    if (n > static_cast<std::size_t>(end - p)) n = 0;
    if (n == 0 || *p < 0x20) {
      raw(out, "\xEF\xBF\xBD");  // U+FFFD: control characters have no place in a page either
      // One byte only, so a good character right behind a bad byte survives; three bad bytes give
      // three marks.
      ++p;
    } else {
      out.writeBytes(reinterpret_cast<const char *>(p), n);
      p += n;
    }
  }
}

void text(ReportSink &out, const char *text) { textBytes(out, text, std::strlen(text)); }

}  // namespace html
