/*
 * Appends short pieces of text to the shared output buffer through outputBytes and outputText;
 * grouped alone writes nothing and builds its number in the caller's array.
 */
#include "report_format.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "output_buffer.h"

void reportText(const char *text) { outputBytes(text, std::strlen(text)); }

void reportf(const char *format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // vsnprintf returns the length the whole text would have, so a 300-byte piece is cut to the 255
  // that `text` holds.
  if (length > 0) outputBytes(text, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof text - 1));
}

const char *grouped(std::uint64_t value, char (&text)[GroupedLength]) {
  char *p = text + GroupedLength;
  *--p = '\0';
  int digits = 0;
  do {
    // Digits are written last first: for 196708 the comma goes in after 8, 0 and 7, giving
    // 196,708.
    if (digits > 0 && digits % 3 == 0) *--p = ',';
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
    ++digits;
  } while (value != 0);
  return p;
}

void reportShellWord(const char *path) {
  static const char Safe[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+,:@%=";
  const std::size_t length = std::strlen(path);
  if (length > 0 && std::strspn(path, Safe) == length) {
    outputBytes(path, length);
    return;
  }
  // Inside single quotes everything is literal but the quote itself: '\'' closes, escapes and reopens.
  outputText("'");
  for (const char *p = path; *p != '\0'; ++p) {
    if (*p == '\'')
      outputText("'\\''");
    else
      outputBytes(p, 1);
  }
  outputText("'");
}
