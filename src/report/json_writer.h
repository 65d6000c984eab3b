// A small writer of one JSON document (RFC 8259) into a sink:
// objects and arrays nest, members and elements are separated and indented
// by it, strings are escaped and made valid UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>

#include "report/report_sink.h"

struct JsonWriter {
  explicit JsonWriter(ReportSink &to) : out(to) {}

  static constexpr int MaxDepth = 16;
  ReportSink &out;
  int depth = 0;
  char closer[MaxDepth] = {};   // '}' or ']' for each open object or array
  bool empty[MaxDepth] = {};    // nothing in it yet
  bool oneLine[MaxDepth] = {};  // an array written on one line
  bool compact = false;         // the whole document on one line (JSON Lines)

  /// Starts an object or array: a member of the enclosing object when `key`
  /// is given, else an element (or the document itself). An inline array
  /// keeps its elements on one line.
  void beginObject(const char *key = nullptr);
  void beginArray(const char *key = nullptr, bool oneLine = false);
  /// Ends the innermost object or array; at depth 0, the document, with a newline.
  void end();

  void number(const char *key, std::uint64_t value);
  void number(const char *key, std::int64_t value);
  /// A finite number that need not be whole, to six significant digits.
  void decimal(const char *key, double value);
  void boolean(const char *key, bool value);
  void string(const char *key, const char *value);
  void null(const char *key);

  /// The start of a member or element: its separator, indentation and key.
  void next(const char *key);
  void open(const char *key, char opener, char closing, bool inLine);
};

/// `text` as a JSON string, quotes included: `"`, `\` and control
/// characters escaped, and each byte that is not part of valid UTF-8
/// replaced by U+FFFD.
void writeJsonString(ReportSink &out, const char *text);
