// The hand-written number formatting against snprintf with the same format,
// at the boundaries of every width, with a sentinel past the text.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "format/number_format.h"

namespace {

// Each test wraps one put function in a lambda, runs it through `formatted`, and compares the text
// with what `printed` gets from snprintf for the same value. The put functions return the end of
// what they wrote, and that pointer alone fixes the length of the text. Hex tests take their
// values from `hexBoundaries`, the small decimals are tried one by one, and the wide decimals
// cluster around powers of ten and the limits of the integer types.
constexpr char Sentinel = '#';

/// Formats with `put` into a buffer of sentinels; checks that nothing lands
/// beyond FormatOverrun bytes past the returned end, and returns the text.
template <typename Put>
std::string formatted(Put put) {
  char buffer[64];
  std::fill(std::begin(buffer), std::end(buffer), Sentinel);
  char *end = put(buffer);
  const std::size_t length = static_cast<std::size_t>(end - buffer);
  // Bytes from the returned end up to FormatOverrun may hold anything, so a writer may store more
  // than it reports; the check starts just after them.
  for (std::size_t i = length + FormatOverrun; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], Sentinel) << "byte " << i;
  return std::string(buffer, length);
}

// The arguments reach snprintf through a template, so callers cast each value to the exact type
// its format names.
template <typename... Args>
std::string printed(const char *format, Args... args) {
  char buffer[64];
  const int length = std::snprintf(buffer, sizeof buffer, format, args...);
  // snprintf returns the full length even when it cuts the text, so this holds only below 64
  // characters; the longest here has 20.
  return std::string(buffer, static_cast<std::size_t>(length));
}

/// 0, every single nibble value at every position, all-ones below each
/// position, and all-ones: the boundaries of a hex field of `bits` bits.
std::vector<std::uint64_t> hexBoundaries(unsigned bits) {
  std::vector<std::uint64_t> values = {0};
  for (unsigned shift = 0; shift < bits; shift += 4) {
    // The nibble is 64 bits wide so that high shifts keep their bits; shift 8 gives 0x100, 0x200
    // up to 0xf00.
    for (std::uint64_t nibble = 1; nibble < 16; ++nibble) values.push_back(nibble << shift);
    values.push_back((std::uint64_t{1} << shift) - 1);
  }
  // Shifting a 64-bit value by 64 is undefined, so the full width gets its all-ones value by
  // complement.
  values.push_back(bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1);
  return values;
}

TEST(NumberFormat, Hex32MatchesPrintf) {
  for (std::uint64_t v : hexBoundaries(32)) {
    const auto word = static_cast<std::uint32_t>(v);
    SCOPED_TRACE(word);
    EXPECT_EQ(formatted([&](char *p) { return putHex32(p, word); }), printed("%08lx", static_cast<unsigned long>(word)));
  }
}

TEST(NumberFormat, Hex64MatchesPrintf) {
  for (std::uint64_t v : hexBoundaries(64)) {
    SCOPED_TRACE(v);
    EXPECT_EQ(formatted([&](char *p) { return putHex64(p, v); }), printed("%016llx", static_cast<unsigned long long>(v)));
  }
}

TEST(NumberFormat, NarrowHexMatchesPrintf) {
  for (std::uint64_t v : hexBoundaries(20)) {
    SCOPED_TRACE(v);
    EXPECT_EQ(formatted([&](char *p) { return putHex20(p, static_cast<std::uint32_t>(v)); }),
              printed("%05x", static_cast<unsigned>(v)));
  }
  // Twelve bits fill three digits but four are printed, so 0xfff must come out as 0fff.
  for (std::uint64_t v : hexBoundaries(12)) {
    SCOPED_TRACE(v);
    EXPECT_EQ(formatted([&](char *p) { return putHex12(p, static_cast<std::uint32_t>(v)); }),
              printed("%04x", static_cast<unsigned>(v)));
  }
}

TEST(NumberFormat, SmallDecimalMatchesPrintfForEveryValue) {
  for (std::uint32_t v = 0; v < SmallDecimalLimit; ++v) {
    SCOPED_TRACE(v);
    EXPECT_EQ(formatted([&](char *p) { return putSmallDecimal(p, v); }), printed("%d", static_cast<int>(v)));
  }
}

TEST(NumberFormat, DecimalMatchesPrintfAtEveryPowerOfTen) {
  std::vector<std::int64_t> values = {0, INT32_MIN, INT32_MAX, INT64_MIN, INT64_MAX};
  // The bound keeps the last multiplication within range, as signed overflow would be undefined.
  for (std::int64_t power = 1; power <= INT64_MAX / 10; power *= 10) {
    for (std::int64_t v : {power - 1, power, power + 1}) {
      values.push_back(v);
      // Negating never reaches INT64_MIN, which is why the list starts with it.
      values.push_back(-v);
    }
  }
  for (std::int64_t v : values) {
    SCOPED_TRACE(v);
    EXPECT_EQ(formatted([&](char *p) { return putDecimal(p, v); }), printed("%lld", static_cast<long long>(v)));
  }
  // INT64_MAX + 1 is the first value that would turn negative if it were handled as signed.
  std::vector<std::uint64_t> unsignedValues = {0, UINT32_MAX, std::uint64_t{INT64_MAX} + 1, UINT64_MAX};
  for (std::uint64_t power = 1; power <= UINT64_MAX / 10; power *= 10)
    for (std::uint64_t v : {power - 1, power, power + 1}) unsignedValues.push_back(v);
  for (std::uint64_t v : unsignedValues) {
    SCOPED_TRACE(v);
    EXPECT_EQ(formatted([&](char *p) { return putUnsigned(p, v); }),
              printed("%llu", static_cast<unsigned long long>(v)));
  }
}

}  // namespace
