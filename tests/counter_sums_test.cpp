// A module's value counters added up, by each width of vector the program
// has, against the plain loop: every counter's value is its index, and a
// counter may be anything from 0 to 255.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "check/check_facts.h"
#include "check/counter_sums.h"

namespace {

// The reference, one counter at a time: 200 in counter 16 alone gives 200 items and a value sum of
// 16 * 200 = 3200.
CounterSums plainSums(const std::vector<std::uint8_t> &counters) {
  CounterSums sums;
  for (std::size_t v = 0; v < counters.size(); ++v) {
    sums.items += counters[v];
    sums.values += v * counters[v];
  }
  return sums;
}

TEST(CounterSums, EveryWidthAddsUpAsThePlainLoop) {
  struct Case {
    const char *name;
    std::vector<std::uint8_t> counters;
  };
  // Full counters give the largest sums, where a vector lane too narrow for its partial sum would
  // overflow.
  std::vector<Case> cases = {{"none", std::vector<std::uint8_t>(AdcValueCount, 0)},
                             {"every counter full", std::vector<std::uint8_t>(AdcValueCount, 255)}};
  // Both sides of the edge between the first two groups of 16, the last place of a group of 32,
  // and the very first and last counters.
  for (const std::size_t at : {std::size_t{0}, std::size_t{15}, std::size_t{16}, std::size_t{31}, AdcValueCount - 1}) {
    std::vector<std::uint8_t> one(AdcValueCount, 0);
    one[at] = 200;
    cases.push_back({"one counter", one});
  }
  std::mt19937 random(7);
  for (int seed = 0; seed < 4; ++seed) {
    std::vector<std::uint8_t> counters(AdcValueCount);
    // Seed 0 keeps the counters from 0 to 2; the other seeds use the full range of a byte.
    for (auto &c : counters) c = static_cast<std::uint8_t>(random() % (seed == 0 ? 3 : 256));
    cases.push_back({"random", counters});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const CounterSums expected = plainSums(c.counters);
    // The 16 version is called by name, so it is tested whatever counterSums does on this
    // processor.
    const CounterSums narrow = counterSums16(c.counters.data()), chosen = counterSums(c.counters.data());
    EXPECT_EQ(narrow.items, expected.items);
    EXPECT_EQ(narrow.values, expected.values);
    EXPECT_EQ(chosen.items, expected.items);
    EXPECT_EQ(chosen.values, expected.values);
    EXPECT_EQ(counterItems(c.counters.data()), expected.items);
    // AVX2 instructions would fault on a processor without them; there the 32 version goes
    // untested.
    if (__builtin_cpu_supports("avx2")) {
      const CounterSums wide = counterSums32(c.counters.data());
      EXPECT_EQ(wide.items, expected.items);
      EXPECT_EQ(wide.values, expected.values);
    }
  }
}

}  // namespace
