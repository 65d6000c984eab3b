// A module's level in the timeline: the median of its latest windows, by
// each way the program keeps them, against sorting a copy of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>
#include <vector>

#include "check/history.h"

namespace {

// Needs at least one value: with none, the even branch would index before the start of v. The test
// pushes before it calls. Sorting a copy leaves the deque in order of arrival, which its pop_front
// relies on.
double medianOfLatest(const std::deque<double> &latest) {
  std::vector<double> v(latest.begin(), latest.end());
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  // An even count takes the mean of the two middle values: 1, 2, 3, 10 gives 2.5.
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

TEST(History, EveryWayGivesTheMedianOfTheLatestWindows) {
  // The fixed seed repeats the same values each run; the cases draw from it in turn, so a new
  // random case changes those after it.
  std::mt19937 random(11);
  struct Case {
    const char *name;
    std::vector<double> values;
  };
  std::vector<Case> cases;
  auto make = [&](const char *name, auto value) {
    std::vector<double> v(300);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = value(i);
    cases.push_back({name, v});
  };
  make("rising", [](std::size_t i) { return static_cast<double>(i); });
  make("falling", [](std::size_t i) { return 1000.0 - static_cast<double>(i); });
  make("all alike", [](std::size_t) { return 0.5; });
  make("few values, many equal", [&](std::size_t) { return static_cast<double>(random() % 3); });
  make("noise about a level", [&](std::size_t) { return std::normal_distribution<>(1.0, 0.1)(random); });
  make("a step half-way", [&](std::size_t i) { return (i < 150 ? 1.0 : 0.5) + 0.01 * static_cast<double>(random() % 7); });
  // Infinity comes at 0, 5, 10 and so on: the first two medians are infinite, the third is finite.
  make("some infinite", [&](std::size_t i) { return i % 5 == 0 ? HUGE_VAL : static_cast<double>(random() % 100); });
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    History byLoop, byVectors, chosen;
    // Without AVX2 byVectors is neither fed nor compared.
    const bool vectors = __builtin_cpu_supports("avx2");
    std::deque<double> latest;
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      const double x = c.values[i];
      latest.push_back(x);
      // Dropped after the push, so the newest value always counts.
      if (latest.size() > HistoryWindows) latest.pop_front();
      byLoop.addByLoop(x);
      chosen.add(x);
      if (vectors) byVectors.addByVectors(x);
      EXPECT_EQ(byLoop.ready(), latest.size() >= MinHistory);
      const double expected = medianOfLatest(latest);
      // Compared exactly, without a tolerance, and from the first value on, before ready() holds.
      ASSERT_EQ(byLoop.median(), expected) << "window " << i;
      ASSERT_EQ(chosen.median(), expected) << "window " << i;
      if (vectors) {
        ASSERT_EQ(byVectors.median(), expected) << "window " << i;
      }
    }
  }
}

}  // namespace
