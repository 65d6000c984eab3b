// Number formatting for the listing: each function writes into a buffer the
// caller owns and returns the position after what it wrote, so calls chain:
//   p = putHex32(p, H);
// Some functions store a few bytes past the returned position (never more than
// FormatOverrun); the caller must have that much room beyond the text, and
// the next write simply covers them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The most bytes any function here stores past the position it returns.
inline constexpr std::size_t FormatOverrun = 4;

/// Copies the text of a string literal, without its terminating NUL.
template <std::size_t N>
inline char *putText(char *p, const char (&text)[N]) {
  std::memcpy(p, text, N - 1);
  return p + (N - 1);
}

/// The eight lower-case hex digits of `v`, most significant first, packed
/// as they lie in memory on a little-endian machine.
inline std::uint64_t hexDigits8(std::uint32_t v) {
  // Spread the nibbles so that nibble i lands in the low half of byte i.
  std::uint64_t x = v;
  x = ((x & 0xFFFF0000u) << 16) | (x & 0x0000FFFFu);
  x = ((x & 0x0000FF000000FF00u) << 8) | (x & 0x000000FF000000FFu);
  x = ((x & 0x00F000F000F000F0u) << 4) | (x & 0x000F000F000F000Fu);
  // A byte holding 10..15 gets bit 4 set by adding 6; those skip from '9'
  // to 'a', which is 39 further than '0' + 10.
  const std::uint64_t letters = ((x + 0x0606060606060606u) >> 4) & 0x0101010101010101u;
  x += 0x3030303030303030u + letters * 39;
  // The most significant nibble sits in the top byte: swap it to the front.
  return __builtin_bswap64(x);
}

/// "%08x": exactly eight hex digits.
inline char *putHex32(char *p, std::uint32_t v) {
  const std::uint64_t digits = hexDigits8(v);
  std::memcpy(p, &digits, 8);
  return p + 8;
}

/// "%016llx": exactly sixteen hex digits.
inline char *putHex64(char *p, std::uint64_t v) {
  p = putHex32(p, static_cast<std::uint32_t>(v >> 32));
  return putHex32(p, static_cast<std::uint32_t>(v));
}

/// "%05x" of a value below 2^20: five hex digits. Stores 3 bytes past the end.
inline char *putHex20(char *p, std::uint32_t v) {
  const std::uint64_t digits = hexDigits8(v << 12);
  std::memcpy(p, &digits, 8);
  return p + 5;
}

/// "%04x" of a value below 2^12: four hex digits. Stores 4 bytes past the end.
inline char *putHex12(char *p, std::uint32_t v) {
  const std::uint64_t digits = hexDigits8(v << 16);
  std::memcpy(p, &digits, 8);
  return p + 4;
}

// The small decimal fields of an item (hit, module, asic, channel, m, code)
// are all below SmallDecimalLimit.
inline constexpr std::uint32_t SmallDecimalLimit = 128;

// Decimal text of 0..127, padded to four bytes so that one fixed-size copy
// serves every value.
inline constexpr auto SmallDecimals = [] {
  std::array<std::array<char, 4>, SmallDecimalLimit> table{};
  for (std::uint32_t v = 0; v < SmallDecimalLimit; ++v) {
    std::size_t i = 0;
    if (v >= 100) table[v][i++] = static_cast<char>('0' + v / 100);
    if (v >= 10) table[v][i++] = static_cast<char>('0' + v / 10 % 10);
    table[v][i] = static_cast<char>('0' + v % 10);
  }
  return table;
}();

/// "%d" of a value below SmallDecimalLimit. Stores up to 3 bytes past the end.
inline char *putSmallDecimal(char *p, std::uint32_t v) {
  std::memcpy(p, SmallDecimals[v].data(), 4);
  return p + 1 + (v >= 10) + (v >= 100);
}

// The longest text putDecimal writes: a sign and 19 digits.
inline constexpr std::size_t DecimalMaxLength = 20;

/// "%d" (or "%lld") of any signed value.
inline char *putDecimal(char *p, std::int64_t v) {
  // The magnitude as unsigned, so that the most negative value works too.
  std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  char digits[DecimalMaxLength];
  char *start = digits + sizeof digits;
  do {
    *--start = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (v < 0) *--start = '-';
  const std::size_t length = static_cast<std::size_t>(digits + sizeof digits - start);
  std::memcpy(p, start, length);
  return p + length;
}
