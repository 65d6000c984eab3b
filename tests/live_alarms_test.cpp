// The alarms of the live loop over the time of a run: a followed run that
// keeps growing never stalls, however long it grows (the clock the loop
// reads is a test's here); a rate that fell is not told of a run shorter
// than the manual says.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "block_builder.h"
#include "check/alarms.h"
#include "check/check.h"
#include "cli/live_loop.h"
#include "format/item_walk.h"
#include "io/block_source.h"
#include "run_program.h"

namespace {

/// The keys of `alarms`.
std::vector<std::string> keys(const std::vector<Alarm> &alarms) {
  std::vector<std::string> out;
  for (const Alarm &a : alarms) out.push_back(alarmKey(a.kind));
  return out;
}

// The snapshots of a followed run, taken every 0.2 s of the loop's clock:
// the blocks each covers. Growth now and then, with pauses up to just under
// the stall time, for far longer than the stall time.
TEST(LiveAlarms, ARunThatKeepsGrowingNeverStalls) {
  const struct {
    const char *name;
    double growEvery;  // seconds of the clock between growths; 0: never grows after the start
    double runFor;     // seconds of the clock the run is followed
    bool stalled;      // at some snapshot
  } cases[] = {
      {"a block every second for ten minutes", 1, 600, false},
      {"a block every 29 s for ten minutes", 29, 600, false},
      {"a block every 31 s", 31, 600, true},
      {"no growth after the start, for 31 s", 0, 31, true},
      {"no growth after the start, for 29 s", 0, 29, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const double start = 1000;  // the clock's reading when the loop starts
    GrowthWatch growth(start);
    std::int64_t blocks = 1;
    double nextGrowth = start + c.growEvery;
    bool everStalled = false;
    double stalledFor = 0;
    for (double now = start + 0.2; now <= start + c.runFor + 1e-9; now += 0.2) {
      if (c.growEvery > 0 && now >= nextGrowth) {
        ++blocks;
        nextGrowth += c.growEvery;
      }
      stalledFor = growth.stalledFor(blocks, now);
      // Until the end: a run that grows in time never once stalls.
      if (stalledFor >= StallSeconds) everStalled = true;
    }
    EXPECT_EQ(everStalled, c.stalled) << stalledFor;
  }
}

// The stall the loop measures becomes the alarm only past the stall time.
TEST(LiveAlarms, TheStallTimeOfTheLoopRaisesTheAlarm) {
  TempDir dir;
  ASSERT_EQ(runProgram({.path = OXELGEN_PATH, .argv0 = "oxelgen", .args = {"run", dir.path() + "/run.dat", "4", "7"}}).status, 0);
  const std::string path = dir.path() + "/run.dat";
  RunCheck check;
  check.keepWindows(true, 10);
  BlockSource source;
  ASSERT_EQ(source.open(path.c_str()), 0);
  ASSERT_EQ(check.checkFile(source, {}, false, 1), 0);
  const auto facts = std::make_unique<CheckFacts>();  // megabytes: not on the stack
  check.snapshot(*facts);
  GrowthWatch growth(0);
  const double cases[][2] = {{0.2, 0}, {StallSeconds - 0.2, 0}, {StallSeconds + 0.2, 1}, {600, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c[0]);
    const std::vector<std::string> found = keys(findAlarms(*facts, 10, growth.stalledFor(facts->blocks, c[0])));
    EXPECT_EQ(found, c[1] != 0 ? std::vector<std::string>{"stalled"} : std::vector<std::string>{});
  }
}

/// 20 blocks of two modules, `blockSeconds` of run time apart, each block a
/// SYNC100 item for each and ADC items: module 1 delivers 100 a block
/// throughout, module 2 100 a block until block 10, then 10.
std::string fadingRun(double blockSeconds) {
  std::string run;
  for (std::uint32_t b = 1; b <= 20; ++b) {
    BlockContent block{{0x0000aa01, b, 0, 0, 0}, {}, {}, 0};
    const std::uint64_t t = static_cast<std::uint64_t>(b * blockSeconds * 1e8);  // 10 ns steps
    for (std::uint32_t m : {1u, 2u})
      block.items.push_back({infoWord(m, 4, static_cast<std::uint32_t>(t >> InfoTimeShift) & 0xFFFFF),
                             static_cast<std::uint32_t>(t & TimeLowMask)});
    for (std::uint32_t i = 0; i < 100; ++i) block.items.push_back({adcWord(0, 1, i % 16, i % 64, 300), 0});
    for (std::uint32_t i = 0; i < (b <= 10 ? 100u : 10u); ++i) block.items.push_back({adcWord(0, 2, i % 16, i % 64, 300), 0});
    run += blockBytes(block);
  }
  return run;
}

// A rate that fell is told once the run is twice the short window long (two
// minutes of run time), never before: module 2's fall to a tenth half-way
// is an alarm in a run of 200 s, none in one of 100 s.
TEST(LiveAlarms, RateFellWaitsForARunTwiceTheWindow) {
  const struct {
    double blockSeconds;
    std::vector<std::string> alarms;
  } cases[] = {
      {5, {}},              // 100 s of run time
      {5.8, {}},            // 116 s
      {10, {"rate_fell"}},  // 200 s
  };
  TempDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.blockSeconds);
    const std::string path = dir.write("run.dat", fadingRun(c.blockSeconds));
    RunCheck check;
    check.keepWindows(true, 10);
    BlockSource source;
    ASSERT_EQ(source.open(path.c_str()), 0);
    ASSERT_EQ(check.checkFile(source, {}, false, 1), 0);
    const auto facts = std::make_unique<CheckFacts>();
    check.snapshot(*facts);
    EXPECT_EQ(keys(findAlarms(*facts, 10, -1)), c.alarms);
  }
}

}  // namespace
