// adler32 and crc32c in one read of the bytes. Where the processor has them
// (AVX2, carry-less products of vectors, SSE4.2), the bytes go by stripes
// of 64 KiB, a block of the run: the adler32 sums are taken with vector
// additions while the crc32c is split between the crc32 instruction, on
// three streams side by side on the integer units, and folding by
// carry-less products on the vector units (stripes below). What is left
// past the stripes takes that folding alone, in groups of 128 bytes; the
// rest, and a processor without them, the plain loops.
//
// The crc32c is the reflected CRC of polynomial 0x1EDC6F41 with register
// and result inverted: bit 31 of a register is the coefficient of x^0.
#include "io/checksums.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#ifdef __has_feature
#if __has_feature(address_sanitizer)
#define CHECKSUMS_UNDER_ASAN 1
#endif
#endif
#ifdef __SANITIZE_ADDRESS__
#define CHECKSUMS_UNDER_ASAN 1
#endif
// Under the address sanitizer the vector loops read their bytes unchecked,
// the whole range being checked once before (addChecksums): checked load
// by load, they took a fifth of a fuzzer's time. Only there: the attribute
// keeps the compiler from inlining the loops' helpers into them.
#ifdef CHECKSUMS_UNDER_ASAN
#include <sanitizer/asan_interface.h>
#define RANGE_CHECKED_BEFORE __attribute__((no_sanitize("address")))
#else
#define RANGE_CHECKED_BEFORE
#endif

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

// The fast loop takes groups of four vectors of 32 bytes. Each vector's two
// lanes of 16 bytes hold crc32c terms of the bytes so far that are folded
// forward past each group by carry-less products: a lane of 16 bytes at
// degree 127 down to 0 is, modulo the polynomial, its first 8 bytes times
// x^(64 + d) plus its last 8 times x^d, d bits on. The adler32 vector sums
// stay below 2^32 over a round of RoundGroups.
constexpr std::size_t AdlerStep = 32;  // bytes of one vector
constexpr std::size_t GroupVectors = 4;
constexpr std::size_t GroupBytes = GroupVectors * AdlerStep;
constexpr std::size_t RoundGroups = 128;

/// x^n modulo the polynomial.
constexpr std::uint32_t xToN(std::uint64_t n) {
  std::uint32_t p = 1u << 31;  // x^0
  for (std::size_t k = 0; n != 0; n >>= 1, ++k)
    if ((n & 1) != 0) p = multModP(Powers.x2k[k], p);
  return p;
}

// The two constants that fold a lane `bytes` bytes on, as the carry-less
// product takes them: a product of two 64-bit operands comes out one degree
// low, so each is x^(n - 1), in the upper half.
struct FoldBy {
  std::uint64_t low, high;  // for the lane's first 8 bytes, and its last 8
  constexpr explicit FoldBy(std::uint64_t bytes)
      : low(std::uint64_t{xToN(8 * bytes + 64 - 1)} << 32), high(std::uint64_t{xToN(8 * bytes - 1)} << 32) {}
};
constexpr FoldBy FoldGroup(GroupBytes), FoldVector(AdlerStep), FoldLane(16);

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

RANGE_CHECKED_BEFORE __attribute__((target("sse4.2"))) void crcOneStream(Sums &s, const unsigned char *p, std::size_t n) {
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

/// The fold of each 16-byte lane of `x` by the constants of `k`.
__attribute__((target("avx2,vpclmulqdq"))) __m256i fold(__m256i x, __m256i k) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00), _mm256_clmulepi64_epi128(x, k, 0x11));
}

/// The adler32 sums of the vector `v`, the next after those in `bytes`:
/// `bytes` the sum of the bytes so far, `before` the sum of those sums
/// before each vector, `weighted` each vector's bytes weighted by place.
RANGE_CHECKED_BEFORE __attribute__((target("avx2"))) inline void adlerVector(__m256i v, __m256i &bytes, __m256i &before,
                                                                           __m256i &weighted) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi16(1);
  // Byte t of a vector is counted 32 - t times into the second sum by the vector's end.
  const __m256i weights = _mm256_set_epi8(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                          22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32);
  before = _mm256_add_epi32(before, bytes);
  bytes = _mm256_add_epi32(bytes, _mm256_sad_epu8(v, zero));
  weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones));
}

/// The adler32 sums of `s` carried on past a round of `length` bytes whose
/// vector sums (adlerVector's) are `bytes`, `before` and `weighted`.
__attribute__((target("avx2"))) void endRound(Sums &s, std::uint64_t length, __m256i bytes, __m256i before,
                                              __m256i weighted) {
  const std::uint64_t b = s.b + length * s.a + AdlerStep * laneSum(before) + laneSum(weighted);
  s.b = static_cast<std::uint32_t>(b % AdlerBase);
  s.a = static_cast<std::uint32_t>((s.a + laneSum(bytes)) % AdlerBase);
}

/// The crc32c register, from 0, of the 32 bytes that `folded` stands for:
/// its two lanes folded into the last, those 16 bytes through the crc32
/// instruction.
__attribute__((target("avx2,pclmul,sse4.2"))) std::uint32_t registerOf(__m256i folded) {
  const __m128i byLane = _mm_set_epi64x(FoldLane.high, FoldLane.low);
  const __m128i low = _mm256_castsi256_si128(folded);
  const __m128i lane = _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(low, byLane, 0x00), _mm_clmulepi64_si128(low, byLane, 0x11)),
      _mm256_extracti128_si256(folded, 1));
  const std::uint64_t r = _mm_crc32_u64(0, static_cast<std::uint64_t>(_mm_cvtsi128_si64(lane)));
  return static_cast<std::uint32_t>(_mm_crc32_u64(r, static_cast<std::uint64_t>(_mm_extract_epi64(lane, 1))));
}

/// The `groups` groups of GroupBytes at `p`, both checksums.
RANGE_CHECKED_BEFORE __attribute__((target("avx2,vpclmulqdq,pclmul,sse4.2"))) void groups(Sums &s, const unsigned char *p,
                                                                     std::size_t groups) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i byGroup = _mm256_set_epi64x(FoldGroup.high, FoldGroup.low, FoldGroup.high, FoldGroup.low);
  const __m256i byVector = _mm256_set_epi64x(FoldVector.high, FoldVector.low, FoldVector.high, FoldVector.low);
  // The register goes into the first four bytes, which it would meet first.
  __m256i seed = _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(s.crc)));
  __m256i crc[GroupVectors] = {zero, zero, zero, zero};
  for (std::size_t g = 0; g < groups;) {
    const std::size_t round = std::min(groups - g, RoundGroups);
    __m256i bytes = zero, before = zero, weighted = zero;
    for (const std::size_t end = g + round; g < end; ++g) {
      for (std::size_t k = 0; k < GroupVectors; ++k) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + g * GroupBytes + k * AdlerStep));
        adlerVector(v, bytes, before, weighted);
        crc[k] = _mm256_xor_si256(fold(crc[k], byGroup), k == 0 ? _mm256_xor_si256(v, seed) : v);
      }
      seed = zero;
    }
    endRound(s, round * GroupBytes, bytes, before, weighted);
  }
  // The four vectors folded into the last.
  for (std::size_t k = 1; k < GroupVectors; ++k) crc[k] = _mm256_xor_si256(fold(crc[k - 1], byVector), crc[k]);
  s.crc = registerOf(crc[GroupVectors - 1]);
}

/// `c`, a register of bytes followed by others, carried on past them: `k`
/// is ShiftPast of their length. A carry-less product and the crc32
/// instruction's own reduction, some ten cycles against a loop of multModP.
RANGE_CHECKED_BEFORE __attribute__((target("pclmul,sse4.2"))) std::uint32_t carriedOn(std::uint32_t c, std::uint32_t k) {
  const __m128i product =
      _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(c)), _mm_cvtsi32_si128(static_cast<int>(k)), 0x00);
  return static_cast<std::uint32_t>(_mm_crc32_u64(0, static_cast<std::uint64_t>(_mm_cvtsi128_si64(product))));
}

/// What carriedOn takes to carry a register on past `bytes` bytes: the
/// product of two 32-bit operands comes out one degree low, and the crc32
/// instruction multiplies by x^32 as it reduces.
constexpr std::uint32_t ShiftPast(std::uint64_t bytes) { return xToN(8 * bytes - 33); }

// A stripe is a block of the run, 64 KiB, in one round of the adler32 sums,
// which take its vectors in order. Beside them the crc32c is split in four
// quarters, each with a register of its own: the crc32 instruction (one
// 8-byte word a cycle, its result three cycles on) takes the first three
// side by side on the integer units, and the last is folded a vector at a
// time by carry-less products on the vector units. A step takes a vector of
// each quarter. The four registers are joined at the stripe's end, each
// carried on past the quarters after its own. Split so, a block in the
// cache took 0.84 to 0.95 of the time it took by three streams alone,
// which left the vector units idle (medians of paired trials).
constexpr std::size_t StripeBytes = 65536;
constexpr std::size_t QuarterBytes = StripeBytes / 4;
// The adler32 sum of the sums before each vector stays below 2^32 over a
// stripe: in each 32-bit lane it reaches 8 * 255 * n * (n - 1) / 2 for n vectors.
static_assert(8 * 255 * (StripeBytes / AdlerStep) * (StripeBytes / AdlerStep - 1) / 2 < (std::uint64_t{1} << 32),
              "a stripe is one round of the adler32 sums");
constexpr std::uint32_t PastQuarters[3] = {ShiftPast(3 * QuarterBytes), ShiftPast(2 * QuarterBytes),
                                           ShiftPast(QuarterBytes)};  // for quarter 0, 1 and 2

/// The `stripes` stripes of StripeBytes at `p`, both checksums.
RANGE_CHECKED_BEFORE __attribute__((target("avx2,vpclmulqdq,pclmul,sse4.2"))) void stripes(Sums &s, const unsigned char *p,
                                                                      std::size_t stripes) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i byVector = _mm256_set_epi64x(FoldVector.high, FoldVector.low, FoldVector.high, FoldVector.low);
  for (std::size_t n = 0; n < stripes; ++n, p += StripeBytes) {
    __m256i bytes = zero, before = zero, weighted = zero, folded = zero;
    std::uint64_t crc[3] = {s.crc, 0, 0};
    const unsigned char *const last = p + 3 * QuarterBytes;
    for (std::size_t t = 0; t < QuarterBytes; t += AdlerStep) {
      for (std::size_t k = 0; k < 4; ++k)
        adlerVector(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 4 * t + k * AdlerStep)), bytes, before,
                    weighted);
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(last + t));
      folded = _mm256_xor_si256(fold(folded, byVector), v);
      for (std::size_t w = 0; w < AdlerStep; w += 8)
        for (std::size_t k = 0; k < 3; ++k) {
          std::uint64_t word;
          std::memcpy(&word, p + k * QuarterBytes + t + w, sizeof word);
          crc[k] = _mm_crc32_u64(crc[k], word);
        }
    }
    endRound(s, StripeBytes, bytes, before, weighted);
    s.crc = registerOf(folded);
    for (std::size_t k = 0; k < 3; ++k) s.crc ^= carriedOn(static_cast<std::uint32_t>(crc[k]), PastQuarters[k]);
  }
}

}  // namespace

void addChecksums(Checksums &sums, const void *data, std::size_t n) {
  const auto *p = static_cast<const unsigned char *>(data);
#ifdef CHECKSUMS_UNDER_ASAN
  // A byte the sanitizer would refuse, read here so that it reports it.
  if (const void *bad = __asan_region_is_poisoned(const_cast<unsigned char *>(p), n))
    (void)*static_cast<const volatile unsigned char *>(bad);
#endif
  const std::uint32_t adler = adler32Of(sums);
  Sums s{adler & 0xFFFF, adler >> 16, ~sums.crc32c};
  sums.bytes += n;
#ifdef CHECKSUMS_PLAIN_LOOPS_ONLY
  // Built so for the tests: the loops of a processor without the instructions.
  const bool fast = false;
#else
  const bool fast = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq") &&
                    __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.2");
#endif
  if (fast) {
    const std::size_t striped = n / StripeBytes;
    if (striped != 0) stripes(s, p, striped);
    p += striped * StripeBytes;
    n -= striped * StripeBytes;
    const std::size_t whole = n / GroupBytes;
    if (whole != 0) groups(s, p, whole);
    p += whole * GroupBytes;
    n -= whole * GroupBytes;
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
  sums.crc32c = multModP(xToN(8 * next.bytes), sums.crc32c) ^ next.crc32c;
  sums.bytes += next.bytes;
}

char *checksumText(char *into, std::uint32_t value) {
  static constexpr char Digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < ChecksumDigits; ++i) into[i] = Digits[(value >> (4 * (ChecksumDigits - 1 - i))) & 0xF];
  into[ChecksumDigits] = '\0';
  return into;
}
