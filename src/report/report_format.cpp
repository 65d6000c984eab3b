#include "report/report_format.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "io/output_buffer.h"

void reportText(const char *text) { outputBytes(text, std::strlen(text)); }

void reportf(const char *format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length > 0) outputBytes(text, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof text - 1));
}

const char *grouped(std::uint64_t value, char (&text)[GroupedLength]) {
  char *p = text + GroupedLength;
  *--p = '\0';
  int digits = 0;
  do {
    if (digits > 0 && digits % 3 == 0) *--p = ',';
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
    ++digits;
  } while (value != 0);
  return p;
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

void reportPath(const char *path) {
  if (!needsEscapes(path)) {
    reportText(path);
    return;
  }
  std::string word;
  shellWord(path, word);
  outputBytes(word.data(), word.size());
}
