// A module's ADC value counters added up: the ADC items they count and the
// sum of those items' values. The check keeps one byte a counter, indexed
// by the value, so that counting an item costs one increment; the timeline
// asks for both sums of every module at the close of each of its windows,
// up to a thousand times a run, and the rate window for the first.
#pragma once

#include <cstdint>

struct CounterSums {
  std::uint64_t items = 0;   // the counters' sum
  std::uint64_t values = 0;  // each counter times its value, summed
};

/// The sums of the AdcValueCount counters at `counters`, counter v for
/// value v (wrapped counts not included), by the widest instructions the
/// processor has.
CounterSums counterSums(const std::uint8_t *counters);

/// The same by 16-byte and by 32-byte vectors, for the tests to hold alike;
/// the second only where the processor has AVX2.
CounterSums counterSums16(const std::uint8_t *counters);
CounterSums counterSums32(const std::uint8_t *counters);

/// The items alone.
std::uint64_t counterItems(const std::uint8_t *counters);
