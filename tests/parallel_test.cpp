// The parallel toolkit: items finished in any order come out in order, the
// bound holds however the threads are scheduled, and every wait ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "io/parallel.h"

namespace {

TEST(Parallel, UsableCoresAtLeastOne) { EXPECT_GE(usableCores(), 1u); }

TEST(Parallel, StartedThreadsEachRunOnce) {
  std::vector<std::thread> threads;
  std::atomic<unsigned> ran[8] = {};
  const unsigned started = startThreads(threads, 8, [&](unsigned t) { ran[t].fetch_add(1); });
  joinThreads(threads);
  EXPECT_EQ(started, 8u);
  EXPECT_TRUE(threads.empty());
  for (unsigned t = 0; t < 8; ++t) EXPECT_EQ(ran[t].load(), 1u) << "thread " << t;
}

// Producers reserve numbers in turn and finish them out of order; the
// consumer sees 0, 1, 2... and never more than the capacity in flight.
TEST(Parallel, OrderedQueueTakesInOrderWithinItsBound) {
  for (const std::size_t capacity : {1u, 2u, 5u}) {
    SCOPED_TRACE(capacity);
    constexpr int Items = 2000;
    OrderedQueue<int> queue(capacity);
    std::atomic<int> inFlight{0}, most{0};
    std::vector<std::thread> producers;
    startThreads(producers, 4, [&](unsigned) {
      for (;;) {
        const std::int64_t n = queue.reserve();
        if (n < 0 || n >= Items) {
          if (n >= 0) queue.put(n, -1);  // past the end: a marker the consumer skips
          return;
        }
        const int now = inFlight.fetch_add(1) + 1;
        for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
        }
        queue.put(n, static_cast<int>(n));
      }
    });
    std::vector<int> seen;
    for (int item; static_cast<int>(seen.size()) < Items && queue.take(item);) {
      if (item < 0) {
        queue.release();
        continue;
      }
      seen.push_back(item);
      inFlight.fetch_sub(1);
      queue.release();
    }
    queue.abandon();
    joinThreads(producers);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(Items));
    for (int i = 0; i < Items; ++i) ASSERT_EQ(seen[i], i);
    EXPECT_LE(most.load(), static_cast<int>(capacity));
  }
}

TEST(Parallel, OrderedQueueEndsAfterTheLastItemAndLetsAHeavyItemPassAlone) {
  OrderedQueue<int> queue(4);
  const std::int64_t heavy = queue.reserve(10);  // heavier than the capacity, alone in flight
  ASSERT_EQ(heavy, 0);
  queue.put(heavy, 7);
  int item = 0;
  ASSERT_TRUE(queue.take(item));
  EXPECT_EQ(item, 7);
  queue.release(10);
  const std::int64_t a = queue.reserve(2), b = queue.reserve(2);
  EXPECT_EQ(std::vector<std::int64_t>({a, b}), std::vector<std::int64_t>({1, 2}));
  queue.put(b, 2);
  queue.put(a, 1);
  queue.finish();
  std::vector<int> seen;
  while (queue.take(item)) seen.push_back(item);
  EXPECT_EQ(seen, std::vector<int>({1, 2}));
}

TEST(Parallel, OrderedQueueAbandonedEndsEveryWait) {
  OrderedQueue<int> queue(1);
  ASSERT_EQ(queue.reserve(), 0);  // full: the next reserve waits
  std::int64_t waited = 0;
  bool took = true;
  std::thread producer([&] { waited = queue.reserve(); });
  std::thread consumer([&] {
    int item;
    queue.take(item);  // item 0 never comes
    took = queue.take(item);
  });
  queue.abandon();
  producer.join();
  consumer.join();
  EXPECT_EQ(waited, -1);
  EXPECT_FALSE(took);
}

}  // namespace
