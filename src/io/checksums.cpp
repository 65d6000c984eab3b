// adler32 and crc32c in one read of the bytes. Where the processor has them
// (AVX2 and SSE4.2), the bytes go by rounds of RoundBytes: the adler32 sums
// are taken 32 bytes a step with vector instructions, while the crc32
// instruction runs over four quarters of the round side by side (one stream
// would wait three cycles on each result), and the four quarters' registers
// are joined by shifting each over the bytes after it. What is left, and a
// processor without them, take the plain loops.
//
// The crc32c is the reflected CRC of polynomial 0x1EDC6F41 with register
// and result inverted: bit 31 of a register is the coefficient of x^0.
#include "io/checksums.h"

#include <immintrin.h>

#include <cstring>

namespace {

constexpr std::uint32_t AdlerBase = 65521;  // the largest prime below 2^16
// The plain adler32 loop reduces its sums after this many bytes: the most
// for which the second sum cannot pass 2^32.
constexpr std::size_t AdlerRun = 5552;
constexpr std::uint32_t CrcPoly = 0x82F63B78;  // 0x1EDC6F41 reflected

/// The product of `a` and `b`, polynomials in the register's order, modulo
/// the CRC's polynomial. `a` is not zero.
constexpr std::uint32_t multModP(std::uint32_t a, std::uint32_t b) {
  std::uint32_t m = 1u << 31, p = 0;
  for (;;) {
    if ((a & m) != 0) {
      p ^= b;
      if ((a & (m - 1)) == 0) return p;
    }
    m >>= 1;
    b = (b & 1) != 0 ? (b >> 1) ^ CrcPoly : b >> 1;
  }
}

// x^(2^k) modulo the polynomial, for k from 0: squared one from the next.
struct PowersOfX {
  std::uint32_t x2k[64] = {};
  constexpr PowersOfX() {
    x2k[0] = 1u << 30;  // x^1
    for (std::size_t k = 1; k < 64; ++k) x2k[k] = multModP(x2k[k - 1], x2k[k - 1]);
  }
};
constexpr PowersOfX Powers;

/// x^(8n) modulo the polynomial: what a register is multiplied by when n
/// zero bytes go through it.
constexpr std::uint32_t xTo8n(std::uint64_t n) {
  std::uint32_t p = 1u << 31;  // x^0
  for (std::size_t k = 3; n != 0; n >>= 1, ++k)
    if ((n & 1) != 0) p = multModP(Powers.x2k[k], p);
  return p;
}

// The register after one byte, by the byte's index in the register.
struct ByteTable {
  std::uint32_t next[256] = {};
  constexpr ByteTable() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t r = i;
      for (int bit = 0; bit < 8; ++bit) r = (r & 1) != 0 ? (r >> 1) ^ CrcPoly : r >> 1;
      next[i] = r;
    }
  }
};
constexpr ByteTable Bytes;

// A round: four quarters of QuarterBytes, each the crc32 instruction's
// stream; the adler32 vector sums stay below 2^32 over a round.
constexpr std::size_t QuarterBytes = 4096;
constexpr std::size_t RoundBytes = 4 * QuarterBytes;
constexpr std::size_t AdlerStep = 32;  // bytes of one vector
constexpr std::size_t RoundSteps = RoundBytes / AdlerStep;

// A register shifted over QuarterBytes zero bytes, a byte at a time: the
// product is linear, so each of its four bytes looks up its part.
struct QuarterShift {
  std::uint32_t part[4][256] = {};
  constexpr QuarterShift() {
    const std::uint32_t by = xTo8n(QuarterBytes);
    for (std::uint32_t k = 0; k < 4; ++k)
      for (std::uint32_t v = 1; v < 256; ++v) part[k][v] = multModP(by, v << (8 * k));
  }
  constexpr std::uint32_t operator()(std::uint32_t r) const {
    return part[0][r & 0xFF] ^ part[1][(r >> 8) & 0xFF] ^ part[2][(r >> 16) & 0xFF] ^ part[3][r >> 24];
  }
};
constexpr QuarterShift ShiftQuarter;

// The working state: the two adler32 sums apart, the crc32c register not inverted.
struct Sums {
  std::uint32_t a, b, crc;
};

void adlerPlain(Sums &s, const unsigned char *p, std::size_t n) {
  while (n != 0) {
    const std::size_t run = n < AdlerRun ? n : AdlerRun;
    for (std::size_t i = 0; i < run; ++i) {
      s.a += p[i];
      s.b += s.a;
    }
    s.a %= AdlerBase;
    s.b %= AdlerBase;
    p += run;
    n -= run;
  }
}

void crcPlain(Sums &s, const unsigned char *p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) s.crc = Bytes.next[(s.crc ^ p[i]) & 0xFF] ^ (s.crc >> 8);
}

__attribute__((target("sse4.2"))) void crcOneStream(Sums &s, const unsigned char *p, std::size_t n) {
  std::uint64_t r = s.crc;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    r = _mm_crc32_u64(r, word);
  }
  for (; n != 0; ++p, --n) r = _mm_crc32_u8(static_cast<std::uint32_t>(r), *p);
  s.crc = static_cast<std::uint32_t>(r);
}

__attribute__((target("avx2"))) std::uint64_t laneSum(__m256i v) {
  alignas(32) std::uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), v);
  std::uint64_t sum = 0;
  for (std::uint32_t lane : lanes) sum += lane;
  return sum;
}

/// One round of RoundBytes at `p`, both checksums.
__attribute__((target("avx2,sse4.2"))) void round(Sums &s, const unsigned char *p) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi16(1);
  // Byte t of a step is counted 32 - t times into the second sum by the step's end.
  const __m256i weights = _mm256_set_epi8(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                          22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32);
  // bytes: the sum of the bytes; before: of the sums before each step; weighted: of the steps' own weighted bytes.
  __m256i bytes = zero, before = zero, weighted = zero;
  std::uint64_t q0 = s.crc, q1 = 0, q2 = 0, q3 = 0;
  for (std::size_t i = 0; i < RoundSteps; ++i) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i * AdlerStep));
    before = _mm256_add_epi32(before, bytes);
    bytes = _mm256_add_epi32(bytes, _mm256_sad_epu8(v, zero));
    weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones));
    std::uint64_t w[4];
    for (std::size_t q = 0; q < 4; ++q) std::memcpy(&w[q], p + q * QuarterBytes + i * 8, 8);
    q0 = _mm_crc32_u64(q0, w[0]);
    q1 = _mm_crc32_u64(q1, w[1]);
    q2 = _mm_crc32_u64(q2, w[2]);
    q3 = _mm_crc32_u64(q3, w[3]);
  }
  const std::uint64_t b = s.b + std::uint64_t{RoundBytes} * s.a + AdlerStep * laneSum(before) + laneSum(weighted);
  s.b = static_cast<std::uint32_t>(b % AdlerBase);
  s.a = static_cast<std::uint32_t>((s.a + laneSum(bytes)) % AdlerBase);
  std::uint32_t r = ShiftQuarter(static_cast<std::uint32_t>(q0)) ^ static_cast<std::uint32_t>(q1);
  r = ShiftQuarter(r) ^ static_cast<std::uint32_t>(q2);
  s.crc = ShiftQuarter(r) ^ static_cast<std::uint32_t>(q3);
}

}  // namespace

void addChecksums(Checksums &sums, const void *data, std::size_t n) {
  const auto *p = static_cast<const unsigned char *>(data);
  const std::uint32_t adler = adler32Of(sums);
  Sums s{adler & 0xFFFF, adler >> 16, ~sums.crc32c};
  sums.bytes += n;
  const bool fast = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("sse4.2");
  if (fast) {
    for (; n >= RoundBytes; p += RoundBytes, n -= RoundBytes) round(s, p);
    crcOneStream(s, p, n);
  } else {
    crcPlain(s, p, n);
  }
  adlerPlain(s, p, n);
  sums.adler32 = s.b << 16 | s.a;
  sums.crc32c = ~s.crc;
}

void appendChecksums(Checksums &sums, const Checksums &next) {
  // adler32: each byte of `next` adds to the first sum as it would alone;
  // the second sum also takes the first sum before it once for every byte
  // of `next`, less the 1 that `next` started its own from.
  const std::uint64_t n = next.bytes % AdlerBase;
  const std::uint32_t before = adler32Of(sums), after = adler32Of(next);
  const std::uint64_t a1 = before & 0xFFFF, b1 = before >> 16;
  const std::uint64_t a2 = after & 0xFFFF, b2 = after >> 16;
  const std::uint64_t a = (a1 + a2 + AdlerBase - 1) % AdlerBase;
  const std::uint64_t b = (b1 + b2 + n * (a1 + AdlerBase - 1)) % AdlerBase;
  sums.adler32 = static_cast<std::uint32_t>(b << 16 | a);
  // crc32c: the register of the bytes before goes on over next.bytes more;
  // the inversions at either end cancel out.
  sums.crc32c = multModP(xTo8n(next.bytes), sums.crc32c) ^ next.crc32c;
  sums.bytes += next.bytes;
}

char *checksumText(char *into, std::uint32_t value) {
  static constexpr char Digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < ChecksumDigits; ++i) into[i] = Digits[(value >> (4 * (ChecksumDigits - 1 - i))) & 0xF];
  into[ChecksumDigits] = '\0';
  return into;
}
