#include "format/number_parse.h"

#include <cstring>

static bool isDigit(char c) { return c >= '0' && c <= '9'; }

/// True if `text` is digits alone, or digits in groups of thousands as the
/// report prints them ("12,345", "1,234,567"): 1 to 3 digits, then groups
/// of exactly 3, each after a comma.
static bool isNumeral(const char *text) {
  const std::size_t first = std::strspn(text, "0123456789");
  if (first == 0) return false;
  if (text[first] == '\0') return true;
  if (first > 3) return false;
  for (const char *p = text + first; *p != '\0'; p += 4)
    if (p[0] != ',' || !isDigit(p[1]) || !isDigit(p[2]) || !isDigit(p[3])) return false;
  return true;
}

std::uint64_t positiveNumber(const char *text, std::uint64_t max) {
  if (!isNumeral(text)) return 0;
  std::uint64_t value = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p == ',') continue;
    const unsigned digit = static_cast<unsigned>(*p - '0');
    if (value > (max - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

const char *parseRange(const char *text, BlockRange &range) {
  static const char Shape[] = "a range of blocks is N, N-M or N-, numbered from 1";
  const char *dash = std::strchr(text, '-');
  char first[40];
  const std::size_t firstLength = dash != nullptr ? static_cast<std::size_t>(dash - text) : std::strlen(text);
  if (firstLength == 0 || firstLength >= sizeof first) return Shape;
  std::memcpy(first, text, firstLength);
  first[firstLength] = '\0';
  const std::uint64_t max = static_cast<std::uint64_t>(INT64_MAX);
  // Why `number` is no block number: not digits (with commas between
  // them), commas that do not group thousands ("3,5" is not 35), all
  // zeros, or too large.
  auto whyNot = [](const char *number) {
    for (const char *p = number; *p != '\0'; ++p)
      if (!isDigit(*p) && !(*p == ',' && p != number && isDigit(p[-1]) && isDigit(p[1]))) return Shape;
    if (!isNumeral(number)) return "a comma only groups thousands, as in 12,345";
    return std::strspn(number, "0,") == std::strlen(number) ? "blocks are numbered from 1"
                                                              : "no block number is past 9,223,372,036,854,775,807";
  };
  range.first = static_cast<std::int64_t>(positiveNumber(first, max));
  range.last = INT64_MAX;
  if (range.first == 0) return whyNot(first);
  if (dash == nullptr) {
    range.last = range.first;
  } else if (dash[1] != '\0') {
    range.last = static_cast<std::int64_t>(positiveNumber(dash + 1, max));
    if (range.last == 0) return whyNot(dash + 1);
  }
  return range.first <= range.last ? nullptr : "the range ends before it starts";
}

