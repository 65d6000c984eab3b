// The run over its time: runs made block by block with Poisson noise and a
// slow drift, healthy at rates from a few ADC items a window to thousands,
// and the same runs with one module gone wrong from a given block, or the
// clock stood still; each rule's stretch one window shorter than it needs.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "block_builder.h"
#include "check/check.h"
#include "check/same_facts.h"
#include "check/timeline.h"
#include "io/block_source.h"
#include "run_program.h"

namespace {

// SYNC100 steps from one block to the next: 10.49 ms at 10 ns a step.
constexpr std::uint64_t BlockSteps = std::uint64_t{1} << 20;

// A run of `modules` modules (1 to modules), one SYNC100 item each at the
// start of each block, then each module's ADC items, Poisson around
// `perBlock` a block, all modules drifting together by `drift` over the
// run; values uniform over [500, 1500). Module 1 goes wrong over blocks
// [from, to): its rate times `rate`, its values times `gain`. Before block
// `gapAt` (if not 0) the clock stands still for `gapBlocks` blocks' time.
struct Shape {
  std::uint32_t blocks = 120, modules = 4;
  double perBlock = 300, drift = 0.05;
  std::uint64_t seed = 1;
  std::uint32_t from = 0, to = 0;
  double rate = 1, gain = 1;
  std::uint32_t gapAt = 0;
  std::uint64_t gapBlocks = 0;
};

/// A run whose module 1 has `rate` times its rate and `gain` times its gain
/// from block `from` to before block `to`.
Shape shaped(std::uint32_t from, std::uint32_t to, double rate, double gain) {
  Shape s;
  s.from = from;
  s.to = to;
  s.rate = rate;
  s.gain = gain;
  return s;
}

struct Random {
  std::uint64_t state;
  double uniform() {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  }
  /// Poisson: by Knuth's product below 30, else nearly normal.
  std::uint32_t poisson(double mean) {
    if (mean < 30) {
      const double limit = std::exp(-mean);
      std::uint32_t n = 0;
      for (double p = uniform(); p > limit; p *= uniform()) ++n;
      return n;
    }
    const double normal = std::sqrt(-2 * std::log(1 - uniform())) * std::cos(6.283185307179586 * uniform());
    return static_cast<std::uint32_t>(std::max(0.0, std::round(mean + std::sqrt(mean) * normal)));
  }
};

std::string madeRun(const Shape &s) {
  Random random{s.seed * 0x9E3779B97F4A7C15u + 1};
  std::string run;
  std::uint64_t clock = BlockSteps * 100;
  for (std::uint32_t b = 1; b <= s.blocks; ++b) {
    clock += BlockSteps + (b == s.gapAt ? s.gapBlocks * BlockSteps : 0);
    BlockContent block{{0x0000aa01, b, 0, 0, 0}, {}, {}, 0};
    for (std::uint32_t m = 1; m <= s.modules; ++m)
      block.items.push_back({infoWord(m, 4, static_cast<std::uint32_t>(clock >> InfoTimeShift) & 0xFFFFF),
                             static_cast<std::uint32_t>(clock & TimeLowMask)});
    const double drift = 1 + s.drift * std::sin(6.283185307179586 * b / s.blocks);
    for (std::uint32_t m = 1; m <= s.modules; ++m) {
      const bool wrong = m == 1 && b >= s.from && b < s.to;
      const std::uint32_t items = random.poisson(s.perBlock * drift * (wrong ? s.rate : 1));
      for (std::uint32_t i = 0; i < items; ++i) {
        const double value = (500 + 1000 * random.uniform()) * (wrong ? s.gain : 1);
        block.items.push_back({adcWord(i % 2, m, i % 16, i % 64, static_cast<std::uint32_t>(value)), 0});
      }
    }
    run += blockBytes(block);
  }
  return run;
}

/// The facts of the file `path`, checked with `threads` threads (0: as a stream).
std::unique_ptr<CheckFacts> checkPath(const std::string &path, unsigned threads) {
  RunCheck check;
  BlockSource source;
  EXPECT_EQ(source.open(path.c_str()), 0);
  if (threads != 0)
    EXPECT_EQ(check.checkFile(source, {}, false, threads), 0);
  else
    EXPECT_EQ(check.checkStream(source, {}, false, nullptr, 2).readError, 0);
  auto facts = std::make_unique<CheckFacts>();
  check.snapshot(*facts);
  return facts;
}

constexpr FindingKind TimelineKinds[] = {FindingKind::ModuleStopped, FindingKind::RateChanged, FindingKind::GainChanged,
                                         FindingKind::ClockGap};

/// The timeline's findings as "key block module", in the kinds' order.
std::vector<std::string> timelineFindings(const CheckFacts &f) {
  std::vector<std::string> out;
  for (FindingKind kind : TimelineKinds) {
    const Finding &found = f.findings[static_cast<std::size_t>(kind)];
    for (std::size_t i = 0; i < found.kept; ++i) {
      const Place &p = found.places[i];
      out.push_back(std::string(findingKey(kind)) + " " + std::to_string(p.block) +
                    (hasModule(p) ? " " + std::to_string(moduleOf(p)) : ""));
    }
  }
  return out;
}

TEST(Timeline, HealthyRunsGiveNoFinding) {
  TempDir dir;
  // A few items a window to thousands, two to six modules, many seeds; and
  // one run long enough that its windows are two blocks wide.
  struct Case {
    double perBlock;
    std::uint32_t modules, blocks;
  };
  std::vector<Case> cases;
  for (double rate : {3.0, 30.0, 300.0, 1800.0})
    for (std::uint32_t modules : {2u, 4u}) cases.push_back({rate, modules, 120});
  cases.push_back({500, 6, 1300});
  for (const Case &c : cases) {
    for (std::uint64_t seed = 1; seed <= (c.blocks > 1024 ? 1u : 6u); ++seed) {
      SCOPED_TRACE(std::to_string(c.perBlock) + " items a block, " + std::to_string(c.modules) + " modules, seed " +
                   std::to_string(seed));
      Shape s;
      s.perBlock = c.perBlock;
      s.modules = c.modules;
      s.blocks = c.blocks;
      s.seed = seed;
      const std::string path = dir.write("run.dat", madeRun(s));
      const auto facts = checkPath(path, 3);
      EXPECT_EQ(timelineFindings(*facts), std::vector<std::string>{});
      EXPECT_STREQ(liveVerdict(*facts), "sound");
      // All of it good time: no pause, no gap, every module delivering.
      EXPECT_EQ(facts->timeline.goodSpans, 1u);
      EXPECT_DOUBLE_EQ(facts->timeline.goodSeconds, facts->timeline.runSeconds);
    }
  }
}

// Each fault of module 1 found at its block; each rule's stretch one window
// shorter than it needs found nothing. Windows are one block (runs of up
// to 1,024 blocks).
TEST(Timeline, EachFaultAtItsBlockAndNoneOneWindowShort) {
  TempDir dir;
  struct Case {
    const char *name;
    Shape shape;
    std::vector<std::string> found;
  };
  Shape gap;
  gap.gapAt = 61;
  gap.gapBlocks = 40;
  Shape gapShort = gap;
  gapShort.gapBlocks = 18;  // 19 steps: one short of GapFactor
  Shape lowStop = shaped(61, 121, 0, 1);
  lowStop.perBlock = 8;
  const Case cases[] = {
      {"stops at 61", shaped(61, 121, 0, 1), {"module_stopped 61 1"}},
      {"a few items a block, stops at 61", lowStop, {"module_stopped 61 1"}},
      {"silent for the last 2 windows", shaped(119, 121, 0, 1), {"module_stopped 119 1"}},
      {"silent for the last window only", shaped(120, 121, 0, 1), {}},
      {"rate halves at 61", shaped(61, 121, 0.5, 1), {"rate_changed 61 1"}},
      {"rate doubles at 61", shaped(61, 121, 2, 1), {"rate_changed 61 1"}},
      {"rate falls for 4 windows", shaped(61, 65, 0.3, 1), {"rate_changed 61 1"}},
      {"rate falls for 3 windows", shaped(61, 64, 0.3, 1), {}},
      {"rate at 0.8 from 61", shaped(61, 121, 0.8, 1), {}},
      {"gain steps to 0.8 at 61", shaped(61, 121, 1, 0.8), {"gain_changed 61 1"}},
      {"gain at 0.8 for 4 windows", shaped(61, 65, 1, 0.8), {"gain_changed 61 1"}},
      {"gain at 0.8 for 3 windows", shaped(61, 64, 1, 0.8), {}},
      {"gain at 0.97 from 61", shaped(61, 121, 1, 0.97), {}},
      {"clock stands still before 61", gap, {"clock_gap 61"}},
      {"clock stands still a little", gapShort, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("run.dat", madeRun(c.shape));
    const auto facts = checkPath(path, 1);
    EXPECT_EQ(timelineFindings(*facts), c.found);
    // The same for any threads and read as a stream.
    for (unsigned threads : {3u, 16u, 0u}) {
      std::string difference;
      EXPECT_TRUE(sameFacts(*facts, *checkPath(path, threads), &difference)) << threads << ": " << difference;
    }
  }
}

// A finding's place and what it says beside it, as the report writes them,
// by hand from the run: 120 blocks of 10.49 ms, module 1 silent from block
// 81 on, and the clock standing still for 40 blocks' time before block 31.
TEST(Timeline, ReportSaysWhereAndHowLong) {
  TempDir dir;
  Shape s;
  s.from = 81;
  s.to = 121;
  s.rate = 0;
  s.gapAt = 31;
  s.gapBlocks = 40;
  dir.write("run.dat", madeRun(s));
  const ProgramResult result = runProgram({.args = {"--check", "-f", "run.dat"}, .workDir = dir.path()});
  const std::size_t findings = result.out.find("\nFindings\n");
  ASSERT_NE(findings, std::string::npos);
  // Run time: 119 steps of a block and the gap's 40, 1.67 s; good time all
  // but the gap (0.30 s to 0.73 s) and module 1's silence from the end of
  // block 80 (1.25 s) on.
  EXPECT_EQ(result.out.substr(findings), R"(
Findings
  problem  module stopped                           1
           block 81, module 1, offset 0x500000
             from 1.25 s for 0.42 s, 40 windows to the end with no ADC item
  note     clock gap                                1
           block 31, offset 0x1e0000
             from 0.30 s for 0.43 s, 41 times the usual step: nothing taken

To see the first place (the length word of block 31):
  oxelcheck --blocks 31 -f run.dat | sed -n 20p
Line 20 of a block's listing is its length word; line 21 + N, its item N.

run.dat: DAMAGED: 1 problem, 1 note
)");
  EXPECT_NE(result.out.find("\nGood time 0.82 s of 1.67 s in 2 intervals\n"), std::string::npos);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 2);
}

// A snapshot of N blocks of a growing run is the check of those N blocks,
// its timeline too: module 1 stops at block 41 of 60.
TEST(Timeline, SnapshotOfSomeBlocksIsTheirCheck) {
  TempDir dir;
  Shape s;
  s.blocks = 60;
  s.from = 41;
  s.to = 61;
  s.rate = 0;
  const std::string run = madeRun(s);
  for (std::size_t blocks : {20u, 41u, 42u, 60u}) {
    SCOPED_TRACE(std::to_string(blocks) + " blocks");
    const std::string path = dir.write("run.dat", run.substr(0, blocks * BlockSize));
    const auto whole = checkPath(path, 1);
    RunCheck fed;
    fed.start(path.c_str(), 1, 0, false, true);
    for (std::size_t b = 0; b < blocks; ++b)
      fed.takeBlock(reinterpret_cast<const std::uint32_t *>(run.data() + b * BlockSize), static_cast<std::int64_t>(b + 1));
    CheckFacts snapshot;
    fed.snapshot(snapshot);
    std::string difference;
    EXPECT_TRUE(sameFactsButSize(snapshot, *whole, &difference)) << difference;
    // Silent in blocks 41 and 42: two windows, as the rule needs.
    EXPECT_EQ(timelineFindings(snapshot), blocks >= 42 ? std::vector<std::string>{"module_stopped 41 1"}
                                                      : std::vector<std::string>{});
    EXPECT_STREQ(liveVerdict(snapshot), blocks >= 42 ? "DAMAGED" : "sound");
    fed.finish(0, blocks * BlockSize);
  }
}

}  // namespace

namespace {

// The generator's runs that go wrong half-way each have their finding at
// block 31 of 60, for the run's first module, with no reference; its
// healthy runs of a dozen seeds and lengths none.
TEST(Timeline, GeneratedRunsFoundHalfWay) {
  TempDir dir;
  auto generate = [&](std::vector<std::string> args) {
    args.insert(args.begin() + 1, dir.path() + "/made.dat");
    EXPECT_EQ(runProgram({.path = OXELGEN_PATH, .argv0 = "oxelgen", .args = args}).status, 0);
    return dir.path() + "/made.dat";
  };
  const struct {
    const char *fault;
    std::vector<std::string> found;
  } cases[] = {
      {"stops", {"module_stopped 31 45"}},
      {"halves", {"rate_changed 31 45"}},
      {"fades", {"rate_changed 31 45"}},
      {"gain", {"gain_changed 31 45"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fault);
    EXPECT_EQ(timelineFindings(*checkPath(generate({"run", "60", "3", c.fault}), 2)), c.found);
  }
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("healthy, seed " + std::to_string(seed));
    const auto facts = checkPath(generate({"run", std::to_string(20 + 37 * seed), std::to_string(seed)}), 0);
    EXPECT_EQ(timelineFindings(*facts), std::vector<std::string>{});
  }
}

}  // namespace

namespace {

// The live verdict: a finding of the timeline that lasts to the latest
// window is an alarm, one that ended is not; a stopped module is a problem.
TEST(Timeline, LiveVerdictHoldsWhileAFindingLasts) {
  TempDir dir;
  const struct {
    const char *name;
    Shape shape;
    const char *verdict;
    bool holds;
  } cases[] = {
      {"healthy", Shape{}, "sound", false},
      {"rate halved to the end", shaped(61, 121, 0.5, 1), "ALARM", true},
      {"rate halved for 10 windows", shaped(61, 71, 0.5, 1), "sound", false},
      {"gain at 0.8 to the end", shaped(61, 121, 1, 0.8), "ALARM", true},
      {"stopped", shaped(61, 121, 0, 1), "DAMAGED", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto facts = checkPath(dir.write("run.dat", madeRun(c.shape)), 2);
    EXPECT_STREQ(liveVerdict(*facts), c.verdict);
    EXPECT_EQ(facts->timeline.holdsAtEnd, c.holds);
  }
}

}  // namespace

namespace {

// Pauses counted whole whatever the chunks: 40 blocks, each with a SYNC100
// and 100 pauses of module 1 of 1,000 steps each, one of them across the
// block's end (its PAUSE the block's last item, its RESUME the next block's
// first); 4,000 pauses, more than the 1,024 kept.
TEST(Timeline, PausesAcrossBlocksCountedWhole) {
  TempDir dir;
  std::string run;
  auto timeItem = [](std::uint32_t m, std::uint32_t code, std::uint64_t t) {
    return DataItem{infoWord(m, code, static_cast<std::uint32_t>(t >> InfoTimeShift) & 0xFFFFF),
                    static_cast<std::uint32_t>(t & TimeLowMask)};
  };
  for (std::uint32_t b = 1; b <= 40; ++b) {
    BlockContent block{{0x0000aa01, b, 0, 0, 0}, {}, {}, 0};
    const std::uint64_t start = BlockSteps * b;
    if (b > 1) block.items.push_back(timeItem(1, 3, start + 500));  // the RESUME of the last block's PAUSE
    block.items.push_back(timeItem(1, 4, start + 1000));
    for (std::uint32_t i = 0; i < 50; ++i) block.items.push_back({adcWord(0, 1, 0, i, 700), 0});
    for (std::uint64_t p = 1; p < 100; ++p) {
      block.items.push_back(timeItem(1, 2, start + p * 2000));
      block.items.push_back(timeItem(1, 3, start + p * 2000 + 1000));
    }
    if (b < 40) block.items.push_back(timeItem(1, 2, start + BlockSteps - 500));
    run += blockBytes(block);
  }
  const std::string path = dir.write("run.dat", run);
  const auto facts = checkPath(path, 1);
  const ModuleFacts &m = facts->modules[1];
  EXPECT_EQ(m.pausedSteps, (40u * 99 + 39) * 1000);
  EXPECT_EQ(facts->pauseSpans, 40u * 99 + 39);
  EXPECT_EQ(facts->pauses[99].from, 2 * BlockSteps - 500);  // the 100th: across blocks 1 and 2
  EXPECT_EQ(facts->pauses[99].to, 2 * BlockSteps + 500);
  EXPECT_EQ(facts->pauses[99].block, 2);
  // Its run time, first to last SYNC100, 39 blocks' steps, less all its pauses.
  EXPECT_NEAR(m.liveSeconds, static_cast<double>(39 * BlockSteps - (40 * 99 + 39) * 1000) * 1e-8, 1e-9);
  for (unsigned threads : {3u, 16u, 0u}) {
    std::string difference;
    EXPECT_TRUE(sameFacts(*facts, *checkPath(path, threads), &difference)) << threads << ": " << difference;
  }
}

}  // namespace
