#include "check/history.h"

#include <immintrin.h>

#include <algorithm>
#include <iterator>

History::History() { std::fill(std::begin(room_), std::end(room_), __builtin_inf()); }

double History::median() const {
  const std::size_t n = std::min(count_, HistoryWindows);
  const double *const kept = sorted();
  return n % 2 != 0 ? kept[n / 2] : (kept[n / 2 - 1] + kept[n / 2]) / 2;
}

void History::add(double x) { __builtin_cpu_supports("avx2") ? addByVectors(x) : addByLoop(x); }

// Both ways take the oldest value out where the first of its equals is and
// put x after every value at most x: the same sorted values, bit for bit.

void History::addByLoop(double x) {
  double *const kept = sorted();
  const std::size_t n = std::min(count_, HistoryWindows);
  const bool full = count_ >= HistoryWindows;
  // The oldest leaves a gap (none yet: the place after the values), and the
  // gap moves to where x goes: each value it passes moves over by one.
  std::size_t gap = n;
  if (full) {
    // Where the oldest is, by halving steps the processor need not guess.
    const double old = values_[count_ % HistoryWindows];
    const double *base = kept;
    std::size_t left = n;
    while (left > 1) {
      const std::size_t half = left / 2;
      base = base[half] < old ? base + half : base;
      left -= half;
    }
    gap = static_cast<std::size_t>(base - kept) + (*base < old);
  }
  const std::size_t end = full ? n : n + 1;
  values_[count_ % HistoryWindows] = x;
  for (; gap > 0 && kept[gap - 1] > x; --gap) kept[gap] = kept[gap - 1];
  for (; gap + 1 < end && kept[gap + 1] <= x; ++gap) kept[gap] = kept[gap + 1];
  kept[gap] = x;
  ++count_;
}

__attribute__((target("avx2,popcnt"))) void History::addByVectors(double x) {
  double *const kept = sorted();
  const bool full = count_ >= HistoryWindows;
  const std::size_t n = std::min(count_, HistoryWindows);
  const double old = values_[count_ % HistoryWindows];
  // Where the oldest is (the values below it) and where x goes (those at
  // most x, the oldest not among them), counted four at a time.
  const __m256d leaving = _mm256_set1_pd(old), coming = _mm256_set1_pd(x);
  int below = 0, atMost = 0;
  for (std::size_t i = 0; i < HistoryWindows; i += 4) {
    const __m256d s = _mm256_loadu_pd(kept + i);
    below += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(s, leaving, _CMP_LT_OQ))));
    atMost += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(s, coming, _CMP_LE_OQ))));
  }
  const std::size_t gap = full ? static_cast<std::size_t>(below) : n;
  std::size_t to = static_cast<std::size_t>(atMost) - (full && old <= x ? 1 : 0);
  // An infinite x counts the empty places too: it goes last.
  to = std::min(to, full ? n - 1 : n);
  values_[count_ % HistoryWindows] = x;
  // The places from the gap up to x's take their right neighbour; those
  // from x's down to the gap, their left one.
  const __m256i gapAt = _mm256_set1_epi64x(static_cast<long long>(gap));
  const __m256i xAt = _mm256_set1_epi64x(static_cast<long long>(to));
  const __m256i one = _mm256_set1_epi64x(1);
  alignas(32) double moved[HistoryWindows];
  for (std::size_t i = 0; i < HistoryWindows; i += 4) {
    const auto k = static_cast<long long>(i);
    const __m256i place = _mm256_setr_epi64x(k, k + 1, k + 2, k + 3);
    const __m256i takesRight = _mm256_and_si256(_mm256_cmpgt_epi64(place, _mm256_sub_epi64(gapAt, one)),
                                                _mm256_cmpgt_epi64(xAt, place));
    const __m256i takesLeft = _mm256_and_si256(_mm256_cmpgt_epi64(place, xAt),
                                               _mm256_cmpgt_epi64(_mm256_add_epi64(gapAt, one), place));
    __m256d s = _mm256_loadu_pd(kept + i);
    s = _mm256_blendv_pd(s, _mm256_loadu_pd(kept + i + 1), _mm256_castsi256_pd(takesRight));
    s = _mm256_blendv_pd(s, _mm256_loadu_pd(kept + i - 1), _mm256_castsi256_pd(takesLeft));
    _mm256_store_pd(moved + i, s);
  }
  moved[to] = x;
  std::copy(moved, moved + HistoryWindows, kept);
  ++count_;
}
