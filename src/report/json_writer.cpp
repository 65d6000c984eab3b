/*
 * Writes JSON to the sink as the calls come in, with no tree in between. A small stack indexed by
 * depth remembers, for each open object or array, its closing character, whether it is still empty
 * and whether it stays on one line. Values and openers go through next() first, so calls must come
 * in document order and each begin needs its end().
 */
#include "report/json_writer.h"

#include <cstdio>
#include <cstring>

#include "format/number_format.h"
#include "report/report_format.h"

/// The text of a string literal, without its terminating NUL.
template <std::size_t N>
static void put(ReportSink &out, const char (&text)[N]) { out.writeBytes(text, N - 1); }

void writeJsonString(ReportSink &out, const char *text) {
  put(out, "\"");
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  while (*p != '\0') {
    const unsigned char c = *p;
    if (c == '"' || c == '\\') {
      const char escaped[2] = {'\\', static_cast<char>(c)};
      out.writeBytes(escaped, 2);
      ++p;
    } else if (c < 0x20) {
      char escaped[8];
      const char *named = c == '\n' ? "\\n" : c == '\t' ? "\\t" : c == '\r' ? "\\r" : c == '\b' ? "\\b" : c == '\f' ? "\\f" : nullptr;
      if (named == nullptr) std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      const char *escape = named != nullptr ? named : escaped;
      out.writeBytes(escape, std::strlen(escape));
      ++p;
    } else if (const std::size_t length = utf8SequenceLength(p)) {
      out.writeBytes(reinterpret_cast<const char *>(p), length);
      p += length;
    } else {
      put(out, "\xEF\xBF\xBD");  // U+FFFD, for this one byte
      ++p;
    }
  }
  put(out, "\"");
}

static void indent(ReportSink &out, int depth) {
  put(out, "\n");
  for (int i = 0; i < depth; ++i) put(out, "  ");
}

// The comma is written before an element, once another precedes it, so none is left trailing. At
// depth 0 there is neither separator nor indentation.
void JsonWriter::next(const char *key) {
  if (depth > 0) {
    if (!empty[depth - 1]) {
      if (oneLine[depth - 1])
        put(out, ", ");
      else
        put(out, ",");
    }
    if (!oneLine[depth - 1]) indent(out, depth);
    empty[depth - 1] = false;
  }
  if (key != nullptr) {
    writeJsonString(out, key);
    put(out, ": ");
  }
}

void JsonWriter::open(const char *key, char opener, char closing, bool inLine) {
  next(key);
  out.writeBytes(&opener, 1);
  // Deeper than the writer keeps would be a fault of the report's code.
  if (depth == MaxDepth) return;
  closer[depth] = closing;
  empty[depth] = true;
  // One line is inherited: an object inside an inline array also stays on that array's line.
  oneLine[depth] = inLine || compact || (depth > 0 && oneLine[depth - 1]);
  ++depth;
}

void JsonWriter::beginObject(const char *key) { open(key, '{', '}', false); }

void JsonWriter::beginArray(const char *key, bool inLine) { open(key, '[', ']', inLine); }

void JsonWriter::end() {
  if (depth == 0) return;
  --depth;
  // The depth is already lowered, so the closer lines up with the line that opened it. An empty
  // object or array closes at once, as {} or [].
  if (!empty[depth] && !oneLine[depth]) indent(out, depth);
  out.writeBytes(&closer[depth], 1);
  if (depth == 0) put(out, "\n");
}

void JsonWriter::number(const char *key, std::uint64_t value) {
  next(key);
  char text[DecimalMaxLength];
  // putUnsigned returns the end of what it wrote, so the difference is the length and no NUL is
  // needed.
  out.writeBytes(text, static_cast<std::size_t>(putUnsigned(text, value) - text));
}

void JsonWriter::number(const char *key, std::int64_t value) {
  next(key);
  char text[DecimalMaxLength];
  out.writeBytes(text, static_cast<std::size_t>(putDecimal(text, value) - text));
}

// 1234567 comes out as 1.23457e+06, so exact counts belong in number(). Infinity and NaN must not
// be passed, as JSON has no spelling for them.
void JsonWriter::decimal(const char *key, double value) {
  next(key);
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%.6g", value);
  out.writeBytes(text, static_cast<std::size_t>(length));
}

void JsonWriter::boolean(const char *key, bool value) {
  next(key);
  if (value)
    put(out, "true");
  else
    put(out, "false");
}

void JsonWriter::string(const char *key, const char *value) {
  next(key);
  writeJsonString(out, value);
}

void JsonWriter::null(const char *key) {
  next(key);
  put(out, "null");
}
