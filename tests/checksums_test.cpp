// The checksums against zlib's adler32 and a plain bit-at-a-time crc32c,
// at every length around the fast loops' ends and from unaligned starts, and
// appended from pieces cut anywhere.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "io/checksums.h"
#include "reference_checksums.h"

namespace {

std::vector<unsigned char> randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<unsigned char> bytes(n);
  for (unsigned char &b : bytes) b = static_cast<unsigned char>(random());
  return bytes;
}

Checksums checksumsOf(const unsigned char *p, std::size_t n) {
  Checksums sums;
  addChecksums(sums, p, n);
  return sums;
}

TEST(Checksums, KnownValues) {
  struct Case {
    std::string bytes;
    std::uint32_t adler32, crc32c;
  } const cases[] = {
      {"", 0x00000001, 0x00000000},
      {"a", 0x00620062, 0xc1d04330},
      {"123456789", 0x091e01de, 0xe3069283},
      {std::string(32, '\0'), 0x00200001, 0x8a9136aa},
      {std::string(32, '\xff'), 0x0e2e1fe1, 0x62a8ab43},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bytes.size());
    const Checksums sums = checksumsOf(reinterpret_cast<const unsigned char *>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(adler32Of(sums), c.adler32);
    EXPECT_EQ(sums.crc32c, c.crc32c);
    EXPECT_EQ(sums.bytes, c.bytes.size());
  }
}

// Lengths on both sides of a group of the folding loop (128 bytes), of a
// stripe (64 KiB, a block, in four quarters of 16 KiB) and of some stripes
// with groups and a tail after them; and lengths that once met other loops'
// ends (16320, 32640).
const std::size_t Lengths[] = {0,     1,     7,     8,     31,    32,    33,    127,   128,   129,   255,
                               4095,  4096,  16319, 16320, 16321, 16383, 16384, 16385, 32640 + 128 + 7,
                               32768 + 5, 65535, 65536, 65537, 65536 + 127, 65536 + 128, 65536 + 255,
                               2 * 65536 - 1, 2 * 65536, 3 * 65536 + 1000};

TEST(Checksums, EqualTheReferencesAtEveryLengthAndStart) {
  // All 0xFF bytes make the vector sums their largest; random bytes, every
  // pattern. The starts past a vector's alignment read every load unaligned.
  const std::vector<unsigned char> random = randomBytes(3 * 65536 + 1000 + 32, 7);
  const std::vector<unsigned char> ones(random.size(), 0xFF);
  for (const auto *bytes : {&random, &ones})
    for (std::size_t start : {0, 1, 31})
      for (std::size_t n : Lengths) {
        SCOPED_TRACE(testing::Message() << n << " bytes of " << (bytes == &ones ? "0xFF" : "random") << " from "
                                        << start);
        const unsigned char *p = bytes->data() + start;
        const Checksums sums = checksumsOf(p, n);
        EXPECT_EQ(adler32Of(sums), zlibAdler32(p, n));
        EXPECT_EQ(sums.crc32c, referenceCrc32c(p, n));
      }
}

TEST(Checksums, AddedOrAppendedInPiecesGiveTheWholeOnes) {
  const std::vector<unsigned char> bytes = randomBytes(5 * 65536 + 777, 11);
  const Checksums whole = checksumsOf(bytes.data(), bytes.size());
  ASSERT_EQ(adler32Of(whole), zlibAdler32(bytes.data(), bytes.size()));
  ASSERT_EQ(whole.crc32c, referenceCrc32c(bytes.data(), bytes.size()));
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{100}, std::size_t{65536}, std::size_t{70001},
                          bytes.size() - 1, bytes.size()}) {
    SCOPED_TRACE(cut);
    Checksums added;
    addChecksums(added, bytes.data(), cut);
    addChecksums(added, bytes.data() + cut, bytes.size() - cut);
    EXPECT_EQ(adler32Of(added), adler32Of(whole));
    EXPECT_EQ(added.crc32c, whole.crc32c);

    Checksums appended = checksumsOf(bytes.data(), cut);
    appendChecksums(appended, checksumsOf(bytes.data() + cut, bytes.size() - cut));
    EXPECT_EQ(adler32Of(appended), adler32Of(whole));
    EXPECT_EQ(appended.crc32c, whole.crc32c);
    EXPECT_EQ(appended.bytes, bytes.size());
  }
}

TEST(Checksums, AppendedFromManyPiecesOfEveryLength) {
  const std::vector<unsigned char> bytes = randomBytes(200000, 13);
  std::mt19937 random(17);
  Checksums appended;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = std::min<std::size_t>(bytes.size() - at, random() % 9000);
    appendChecksums(appended, checksumsOf(bytes.data() + at, n));
    at += n;
  }
  EXPECT_EQ(adler32Of(appended), zlibAdler32(bytes.data(), bytes.size()));
  EXPECT_EQ(appended.crc32c, referenceCrc32c(bytes.data(), bytes.size()));
}

TEST(Checksums, TextIsEightLowerCaseDigits) {
  char text[ChecksumDigits + 2];
  text[ChecksumDigits + 1] = '#';
  for (const auto &[value, expected] : {std::pair{0x00000000u, "00000000"}, std::pair{0x1a2b3c4du, "1a2b3c4d"},
                                        std::pair{0xe3069283u, "e3069283"}, std::pair{0xffffffffu, "ffffffff"}}) {
    EXPECT_STREQ(checksumText(text, value), expected);
    EXPECT_EQ(text[ChecksumDigits + 1], '#');
  }
}

}  // namespace
