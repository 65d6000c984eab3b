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
#include <emmintrin.h>

// The most bytes any function here stores past the position it returns.
inline constexpr std::size_t FormatOverrun = 4;

/// Copies the text of a string literal, without its terminating NUL.
template <std::size_t N>
inline char *putText(char *p, const char (&text)[N]) {
  std::memcpy(p, text, N - 1);
  return p + (N - 1);
}

/// Lower-case hex digits of the nibbles in each byte of `nibbles`.
inline __m128i hexCharacters(__m128i nibbles) {
  // 10..15 skip from '9' to 'a'.
  const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '9' - 1));
  return _mm_add_epi8(nibbles, _mm_add_epi8(letters, _mm_set1_epi8('0')));
}

/// The sixteen hex digits of `a` and of `b`, most significant first, as two
/// vectors of characters. SSE2 is part of every x86-64 processor.
inline void hexDigits16x2(std::uint64_t a, std::uint64_t b, __m128i *digitsA, __m128i *digitsB) {
  // Most significant byte first, then each byte split into its two nibbles.
  const __m128i bytes =
      _mm_set_epi64x(static_cast<long long>(__builtin_bswap64(b)), static_cast<long long>(__builtin_bswap64(a)));
  const __m128i nibbleMask = _mm_set1_epi8(0x0f);
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), nibbleMask);
  const __m128i low = _mm_and_si128(bytes, nibbleMask);
  *digitsA = hexCharacters(_mm_unpacklo_epi8(high, low));
  *digitsB = hexCharacters(_mm_unpackhi_epi8(high, low));
}

/// The sixteen hex digits of `v`.
inline __m128i hexDigits16(std::uint64_t v) {
  __m128i digits, unused;
  hexDigits16x2(v, 0, &digits, &unused);
  return digits;
}

/// The first eight characters of `digits`.
inline char *putFirst8(char *p, __m128i digits) {
  _mm_storel_epi64(reinterpret_cast<__m128i *>(p), digits);
  return p + 8;
}

/// The last eight characters of `digits`.
inline char *putLast8(char *p, __m128i digits) { return putFirst8(p, _mm_unpackhi_epi64(digits, digits)); }

/// All sixteen characters of `digits`.
inline char *put16(char *p, __m128i digits) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(p), digits);
  return p + 16;
}

/// The first `Digits` hex digits of the 64-bit value `top`, which holds the
/// value in its top bits. Stores 8 bytes whatever Digits is.
template <std::size_t Digits>
inline char *putTopHex(char *p, std::uint64_t top) {
  static_assert(Digits <= 8);
  _mm_storel_epi64(reinterpret_cast<__m128i *>(p), hexDigits16(top));
  return p + Digits;
}

/// "%08x": exactly eight hex digits.
inline char *putHex32(char *p, std::uint32_t v) { return putTopHex<8>(p, std::uint64_t{v} << 32); }

/// "%016llx": exactly sixteen hex digits.
inline char *putHex64(char *p, std::uint64_t v) { return put16(p, hexDigits16(v)); }

/// "%05x" of a value below 2^20: five hex digits. Stores 3 bytes past the end.
inline char *putHex20(char *p, std::uint32_t v) { return putTopHex<5>(p, std::uint64_t{v} << 44); }

/// "%04x" of a value below 2^12: four hex digits. Stores 4 bytes past the end.
inline char *putHex12(char *p, std::uint32_t v) { return putTopHex<4>(p, std::uint64_t{v} << 48); }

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

// The longest text putDecimal and putUnsigned write: a sign and 19 digits,
// or 20 digits.
inline constexpr std::size_t DecimalMaxLength = 20;

/// "%llu" of any unsigned value.
inline char *putUnsigned(char *p, std::uint64_t v) {
  char digits[DecimalMaxLength];
  char *start = digits + sizeof digits;
  do {
    *--start = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  const std::size_t length = static_cast<std::size_t>(digits + sizeof digits - start);
  std::memcpy(p, start, length);
  return p + length;
}

/// "%d" (or "%lld") of any signed value.
inline char *putDecimal(char *p, std::int64_t v) {
  if (v < 0) *p++ = '-';
  // The magnitude as unsigned, so that the most negative value works too.
  return putUnsigned(p, v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v));
}

// Room for a grouped 64-bit number: 20 digits and 6 commas.
inline constexpr std::size_t GroupedLength = 27;

/// `value` with its thousands separated by commas ("196,708"), into `text`,
/// as the reports and the progress line print their counts.
inline const char *grouped(std::uint64_t value, char (&text)[GroupedLength]) {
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
