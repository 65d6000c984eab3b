#include "check/counter_sums.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <cstddef>

#include "check/check_facts.h"

// Both sums in one pass over the counters, a vector of them at a time. For
// vector k of L counters, value v = L*k + j: the sum of v*c(v) is L times
// the sum of k*s(k), where s(k) is the vector's counters added up (psadbw),
// plus the sum of j*t(j), where t(j) is the column of counters j of every
// vector. The first comes of a running sum of s and a running sum of that:
// after n vectors the second holds the sum of (n-k)*s(k). The columns fit
// 16 bits: at most 4096/L counters of 255 each.

CounterSums counterSums16(const std::uint8_t *counters) {
  constexpr std::size_t Steps = AdcValueCount / sizeof(__m128i);
  const __m128i zero = _mm_setzero_si128();
  __m128i running = zero, ramp = zero, low = zero, high = zero;
  const auto *vectors = reinterpret_cast<const __m128i *>(counters);
  for (std::size_t k = 0; k < Steps; ++k) {
    const __m128i x = _mm_loadu_si128(vectors + k);
    running = _mm_add_epi64(running, _mm_sad_epu8(x, zero));
    ramp = _mm_add_epi64(ramp, running);
    low = _mm_add_epi16(low, _mm_unpacklo_epi8(x, zero));
    high = _mm_add_epi16(high, _mm_unpackhi_epi8(x, zero));
  }
  alignas(16) std::uint64_t r[2], b[2];
  alignas(16) std::uint16_t lo[8], hi[8];
  _mm_store_si128(reinterpret_cast<__m128i *>(r), running);
  _mm_store_si128(reinterpret_cast<__m128i *>(b), ramp);
  _mm_store_si128(reinterpret_cast<__m128i *>(lo), low);
  _mm_store_si128(reinterpret_cast<__m128i *>(hi), high);
  CounterSums sums;
  sums.items = r[0] + r[1];
  std::uint64_t columns = 0;
  for (std::uint64_t j = 0; j < 8; ++j) columns += j * lo[j] + (j + 8) * hi[j];
  sums.values = sizeof(__m128i) * (Steps * sums.items - b[0] - b[1]) + columns;
  return sums;
}

__attribute__((target("avx2"))) CounterSums counterSums32(const std::uint8_t *counters) {
  constexpr std::size_t Steps = AdcValueCount / sizeof(__m256i);
  const __m256i zero = _mm256_setzero_si256();
  __m256i running = zero, ramp = zero, low = zero, high = zero;
  const auto *vectors = reinterpret_cast<const __m256i *>(counters);
  for (std::size_t k = 0; k < Steps; ++k) {
    const __m256i x = _mm256_loadu_si256(vectors + k);
    running = _mm256_add_epi64(running, _mm256_sad_epu8(x, zero));
    ramp = _mm256_add_epi64(ramp, running);
    // Within each half of 16 counters: the low eight and the high eight.
    low = _mm256_add_epi16(low, _mm256_unpacklo_epi8(x, zero));
    high = _mm256_add_epi16(high, _mm256_unpackhi_epi8(x, zero));
  }
  alignas(32) std::uint64_t r[4], b[4];
  alignas(32) std::uint16_t lo[16], hi[16];
  _mm256_store_si256(reinterpret_cast<__m256i *>(r), running);
  _mm256_store_si256(reinterpret_cast<__m256i *>(b), ramp);
  _mm256_store_si256(reinterpret_cast<__m256i *>(lo), low);
  _mm256_store_si256(reinterpret_cast<__m256i *>(hi), high);
  CounterSums sums;
  sums.items = r[0] + r[1] + r[2] + r[3];
  std::uint64_t columns = 0;
  for (std::uint64_t j = 0; j < 8; ++j)
    columns += j * lo[j] + (j + 8) * hi[j] + (j + 16) * lo[j + 8] + (j + 24) * hi[j + 8];
  sums.values = sizeof(__m256i) * (Steps * sums.items - b[0] - b[1] - b[2] - b[3]) + columns;
  return sums;
}

CounterSums counterSums(const std::uint8_t *counters) {
  return __builtin_cpu_supports("avx2") ? counterSums32(counters) : counterSums16(counters);
}

std::uint64_t counterItems(const std::uint8_t *counters) {
  const auto *vectors = reinterpret_cast<const __m128i *>(counters);
  __m128i sums = _mm_setzero_si128();
  for (std::size_t i = 0; i < AdcValueCount / sizeof(__m128i); ++i)
    sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_loadu_si128(vectors + i), _mm_setzero_si128()));
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
         static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
}
