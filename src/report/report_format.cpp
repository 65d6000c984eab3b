#include "report/report_format.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

void reportText(ReportSink &out, const char *text) { out.writeBytes(text, std::strlen(text)); }

void reportf(ReportSink &out, const char *format, ...) {
  va_list args;
  va_start(args, format);
  vreportf(out, format, args);
  va_end(args);
}

void vreportf(ReportSink &out, const char *format, va_list args) {
  // Most pieces are a line or less; a longer one is formatted again at its length.
  char text[512];
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(text, sizeof text, format, args);
  if (length > 0 && static_cast<std::size_t>(length) < sizeof text) {
    out.writeBytes(text, static_cast<std::size_t>(length));
  } else if (length > 0) {
    std::string longer(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(longer.data(), longer.size(), format, again);
    out.writeBytes(longer.data(), static_cast<std::size_t>(length));
  }
  va_end(again);
}

/// The length of the character at `p` if it prints: valid UTF-8 that is not
/// a control character (C0, DEL, or C1 as U+0080 to U+009F); else 0.
static std::size_t printableLength(const unsigned char *p) {
  if (*p < 0x20 || *p == 0x7f) return 0;
  if (p[0] == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F) return 0;
  return utf8SequenceLength(p);
}

bool needsEscapes(const char *path) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(path); *p != '\0';) {
    const std::size_t n = printableLength(p);
    if (n == 0) return true;
    p += n;
  }
  return false;
}

void shellWord(const char *path, std::string &word) {
  word.clear();
  static const char Safe[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+,:@%=";
  const std::size_t length = std::strlen(path);
  if (length > 0 && std::strspn(path, Safe) == length) {
    word.assign(path, length);
    return;
  }
  if (!needsEscapes(path)) {
    // Inside single quotes everything is literal but the quote itself: '\'' closes, escapes and reopens.
    word += '\'';
    for (const char *p = path; *p != '\0'; ++p) {
      if (*p == '\'')
        word += "'\\''";
      else
        word += *p;
    }
    word += '\'';
    return;
  }
  word += "$'";
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(path); *p != '\0';) {
    const std::size_t n = printableLength(p);
    if (n == 0) {
      char escape[8];
      switch (*p) {
        case '\n': word += "\\n"; break;
        case '\t': word += "\\t"; break;
        case '\r': word += "\\r"; break;
        default:
          std::snprintf(escape, sizeof escape, "\\%03o", *p);
          word += escape;
      }
      ++p;
      continue;
    }
    if (*p == '\'' || *p == '\\') word += '\\';
    word.append(reinterpret_cast<const char *>(p), n);
    p += n;
  }
  word += '\'';
}

void reportPath(ReportSink &out, const char *path) {
  if (!needsEscapes(path)) {
    reportText(out, path);
    return;
  }
  std::string word;
  shellWord(path, word);
  out.writeBytes(word.data(), word.size());
}
