#include "report/json_writer.h"

#include <cstdio>
#include <cstring>

#include "format/number_format.h"
#include "io/output_buffer.h"
#include "report/report_format.h"

void writeJsonString(const char *text) {
  outputText("\"");
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  while (*p != '\0') {
    const unsigned char c = *p;
    if (c == '"' || c == '\\') {
      const char escaped[2] = {'\\', static_cast<char>(c)};
      outputBytes(escaped, 2);
      ++p;
    } else if (c < 0x20) {
      char escaped[8];
      const char *named = c == '\n' ? "\\n" : c == '\t' ? "\\t" : c == '\r' ? "\\r" : c == '\b' ? "\\b" : c == '\f' ? "\\f" : nullptr;
      if (named == nullptr) std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      const char *out = named != nullptr ? named : escaped;
      outputBytes(out, std::strlen(out));
      ++p;
    } else if (const std::size_t length = utf8SequenceLength(p)) {
      outputBytes(reinterpret_cast<const char *>(p), length);
      p += length;
    } else {
      outputText("\xEF\xBF\xBD");  // U+FFFD, for this one byte
      ++p;
    }
  }
  outputText("\"");
}

static void indent(int depth) {
  outputText("\n");
  for (int i = 0; i < depth; ++i) outputText("  ");
}

void JsonWriter::next(const char *key) {
  if (depth > 0) {
    if (!empty[depth - 1]) {
      if (oneLine[depth - 1])
        outputText(", ");
      else
        outputText(",");
    }
    if (!oneLine[depth - 1]) indent(depth);
    empty[depth - 1] = false;
  }
  if (key != nullptr) {
    writeJsonString(key);
    outputText(": ");
  }
}

void JsonWriter::open(const char *key, char opener, char closing, bool inLine) {
  next(key);
  outputBytes(&opener, 1);
  // Deeper than the writer keeps would be a fault of the report's code.
  if (depth == MaxDepth) return;
  closer[depth] = closing;
  empty[depth] = true;
  oneLine[depth] = inLine || compact || (depth > 0 && oneLine[depth - 1]);
  ++depth;
}

void JsonWriter::beginObject(const char *key) { open(key, '{', '}', false); }

void JsonWriter::beginArray(const char *key, bool inLine) { open(key, '[', ']', inLine); }

void JsonWriter::end() {
  if (depth == 0) return;
  --depth;
  if (!empty[depth] && !oneLine[depth]) indent(depth);
  outputBytes(&closer[depth], 1);
  if (depth == 0) outputText("\n");
}

void JsonWriter::number(const char *key, std::uint64_t value) {
  next(key);
  char text[DecimalMaxLength];
  outputBytes(text, static_cast<std::size_t>(putUnsigned(text, value) - text));
}

void JsonWriter::number(const char *key, std::int64_t value) {
  next(key);
  char text[DecimalMaxLength];
  outputBytes(text, static_cast<std::size_t>(putDecimal(text, value) - text));
}

void JsonWriter::decimal(const char *key, double value) {
  next(key);
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%.6g", value);
  outputBytes(text, static_cast<std::size_t>(length));
}

void JsonWriter::boolean(const char *key, bool value) {
  next(key);
  if (value)
    outputText("true");
  else
    outputText("false");
}

void JsonWriter::string(const char *key, const char *value) {
  next(key);
  writeJsonString(value);
}

void JsonWriter::null(const char *key) {
  next(key);
  outputText("null");
}
