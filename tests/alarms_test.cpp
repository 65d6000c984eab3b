// The alarms of a run being taken, from the facts as of the blocks checked:
// runs made for each (a module that stops half-way, one whose rate fades, a
// PAUSE left open, time that went back), the same for any thread count.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "block_builder.h"
#include "check/alarms.h"
#include "check/check.h"
#include "check/run_window.h"
#include "check/same_facts.h"
#include "format/item_walk.h"
#include "io/block_source.h"
#include "report/report_html.h"
#include "report/report_live.h"
#include "report/report_sink.h"
#include "run_program.h"

namespace {

/// The facts of a check of the file `path` with `threads` threads, or of
/// its bytes read as a stream (threads 0). They name the run by `path`'s
/// own characters, so `path` must outlive them.
std::unique_ptr<CheckFacts> checkPath(const std::string &path, unsigned threads, std::uint64_t tick = 10) {
  RunCheck check;
  check.keepWindows(true, tick);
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

/// The alarms as "key: text".
std::vector<std::string> texts(const std::vector<Alarm> &alarms) {
  std::vector<std::string> out;
  for (const Alarm &a : alarms) out.push_back(std::string(alarmKey(a.kind)) + ": " + a.text);
  return out;
}

/// 20 blocks of two modules, 20 s of run time apart at `tick` ns a step,
/// each block a SYNC100 item for each and ADC items: module 1 delivers 100
/// a block throughout, module 2 100 a block until block 10, then `after`.
std::string twoModules(std::uint32_t after, std::uint64_t tick = 10) {
  std::string run;
  for (std::uint32_t b = 1; b <= 20; ++b) {
    BlockContent block{{0x0000aa01, b, 0, 0, 0}, {}, {}, 0};
    const std::uint64_t t = std::uint64_t{b} * 20'000'000'000 / tick;
    for (std::uint32_t m : {1u, 2u})
      block.items.push_back({infoWord(m, 4, static_cast<std::uint32_t>(t >> InfoTimeShift) & 0xFFFFF),
                             static_cast<std::uint32_t>(t & TimeLowMask)});
    for (std::uint32_t i = 0; i < 100; ++i) block.items.push_back({adcWord(0, 1, i % 16, i % 64, 300), 0});
    for (std::uint32_t i = 0; i < (b <= 10 ? 100 : after); ++i) block.items.push_back({adcWord(0, 2, i % 16, i % 64, 300), 0});
    run += blockBytes(block);
  }
  return run;
}

TEST(Alarms, EachRunMadeForOneRaisesIt) {
  TempDir dir;
  struct Case {
    const char *name;
    std::string run;
    std::vector<std::string> alarms;
  };
  auto made = [&](std::vector<std::string> args) {
    args.insert(args.begin() + 1, dir.path() + "/made.dat");
    EXPECT_EQ(runProgram({.path = OXELGEN_PATH, .argv0 = "oxelgen", .args = args}).status, 0);
    return fileBytes(dir.path() + "/made.dat");
  };
  const Case cases[] = {
      {"healthy", made({"run", "20", "7"}), {}},
      {"demo", made({"demo"}),
       {"problems: 1 problem so far",
        "sync100_went_back: SYNC100 time went back 1 time, the latest at block 41, item 801, module 5"}},
      {"pause left open", made({"run", "20", "7", "pause"}),
       {"pause_open: PAUSE with no RESUME yet at block 20, item 7811, module 52"}},
      {"module 2 stops half-way", twoModules(0),
       {"problems: 1 problem so far", "silent: module 2 stopped: no ADC item from block 11 on, 200 s of run time"}},
      {"module 2 fades half-way", twoModules(10), {"rate_fell: module 2 rate 0.10 of its level from block 11 on"}},
      {"module 2 halves half-way", twoModules(50), {"rate_fell: module 2 rate 0.50 of its level from block 11 on"}},
      {"module 2 at 0.8 from half-way, no alarm", twoModules(80), {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("run.dat", c.run);
    const auto facts = checkPath(path, 1);
    const std::vector<std::string> found = texts(findAlarms(*facts, 10, -1));
    EXPECT_EQ(found, c.alarms);
    // The bins the alarms read are the same whatever the threads, and read in order.
    for (unsigned threads : {2u, 7u, 0u}) {
      const auto other = checkPath(path, threads);
      std::string difference;
      EXPECT_TRUE(sameFacts(*facts, *other, &difference)) << threads << " threads: " << difference;
      EXPECT_EQ(texts(findAlarms(*other, 10, -1)), found) << threads;
    }
  }
}

// Only a followed run can stall, and only by the wall clock: the caller
// says how long it has waited.
/// Group 1 of the first match of `pattern` in `text`; "" if none.
std::string firstMatch(const std::string &text, const std::string &pattern) {
  std::smatch found;
  return std::regex_search(text, found, std::regex(pattern)) ? found[1].str() : "";
}

// A live page tells the alarms after the verdict, marks the block of an
// alarm that has one on the rate chart, and shades the run time that a
// module's alarm reads on the chart of the latest run time; the final page
// has neither.
TEST(Alarms, OnTheLivePage) {
  TempDir dir;
  ASSERT_EQ(runProgram({.path = OXELGEN_PATH, .argv0 = "oxelgen", .args = {"demo", dir.path() + "/demo.dat"}}).status, 0);
  dir.write("stops.dat", twoModules(0));
  const struct {
    const char *run;
    bool live;
    const char *alarmMarks, *damagedMarks, *shaded;  // "" for none
  } cases[] = {
      // Blocks 41 (the time that went back) and 77 (the bad item) of 128, 900 pixels from x = 64.
      {"demo.dat", true, "M349 12V172", "M602 12V172", ""},
      {"demo.dat", false, "", "M602 12V172", ""},
      // Block 11 of 20, where module 2 stopped: a problem, and an alarm while live.
      {"stops.dat", true, "M537 12V172", "M537 12V172", "1 alarm"},
      {"stops.dat", false, "", "M537 12V172", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.run) + (c.live ? " live" : " final"));
    const std::string path = dir.path() + "/" + c.run;  // the facts name it: it outlives them
    const std::unique_ptr<CheckFacts> facts = checkPath(path, 2);
    LiveStamp stamp;
    stamp.live = c.live;
    if (c.live) stamp.alarms = findAlarms(*facts, stamp.tick, -1);
    StringSink page;
    writeHtmlReport(*facts, page, &stamp);
    const std::string &html = page.text;
    EXPECT_EQ(firstMatch(html, "<path class=\"alarm\"[^>]* d=\"([^\"]*)\""), c.alarmMarks);
    EXPECT_EQ(firstMatch(html, "<path class=\"damaged\"[^>]* d=\"([^\"]*)\""), c.damagedMarks);
    EXPECT_EQ(firstMatch(html, "<rect class=\"alarm-window\"[^\n]*\n<text[^>]*>([^<]*)</text>"), c.shaded);
    EXPECT_EQ(html.find("<svg class=\"time-rate\"") != std::string::npos, c.live);
    EXPECT_EQ(html.find("<a href=\"#alarms\">alarms</a>") != std::string::npos, c.live);
    const std::size_t verdict = html.find("<p class=\"verdict"), alarms = html.find("<section id=\"alarms\">"),
                      findings = html.find("<section id=\"findings\">");
    ASSERT_NE(verdict, std::string::npos);
    ASSERT_NE(findings, std::string::npos);
    if (c.live) {
      EXPECT_LT(verdict, alarms);
      EXPECT_LT(alarms, findings);
    } else {
      EXPECT_EQ(alarms, std::string::npos);
    }
  }
}

TEST(Alarms, RunThatStoppedGrowingForLongStalled) {
  TempDir dir;
  ASSERT_EQ(runProgram({.path = OXELGEN_PATH, .argv0 = "oxelgen", .args = {"run", dir.path() + "/run.dat", "4", "7"}}).status, 0);
  const std::string path = dir.path() + "/run.dat";
  const auto facts = checkPath(path, 1);
  EXPECT_EQ(texts(findAlarms(*facts, 10, StallSeconds - 0.5)), std::vector<std::string>{});
  EXPECT_EQ(texts(findAlarms(*facts, 10, 45)), std::vector<std::string>{"stalled: the run has not grown for 45 s"});
}

// A window of run time is whole bins of 10.7 s of run time (2^30 steps of
// 10 ns), from one to 64, whatever the length of a step.
TEST(Alarms, WindowBinsFollowTheTick) {
  const struct {
    double seconds;
    std::uint64_t tick;
    std::size_t bins;
    std::uint64_t binSteps;
  } cases[] = {
      {60, 10, 6, 1073741824},          {600, 10, 56, 1073741824},   {1, 10, 1, 1073741824},
      {600, 1, 56, 10737418240},        {60, 1, 6, 10737418240},     {60, 1000, 6, 10737418},
      {600, 1000, 56, 10737418},        {10.73741824, 10, 1, 1073741824}, {10.74, 10, 2, 1073741824},
      {60, 3, 6, 3579139413},           {60, 1000000000, 6, 11},     {6000, 10, 64, 1073741824},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + " s at " + std::to_string(c.tick) + " ns");
    RunWindow window;
    window.binSteps = windowBinSteps(c.tick);
    EXPECT_EQ(window.binSteps, c.binSteps);
    EXPECT_EQ(windowBinsFor(window, c.seconds, c.tick), c.bins);
  }
}

// The same run taken with a SYNC100 step of 1 ns or of 1 µs, checked at its
// tick, has the alarms and the rates of the run at 10 ns: the windows are of
// run time. The same with any thread count and read as a stream.
TEST(Alarms, WindowsAreOfRunTimeAtAnyTick) {
  TempDir dir;
  const struct {
    const char *name;
    std::uint32_t after;
    std::vector<std::string> alarms;
  } cases[] = {
      {"module 2 stops half-way", 0,
       {"problems: 1 problem so far", "silent: module 2 stopped: no ADC item from block 11 on, 200 s of run time"}},
      {"module 2 fades half-way", 10, {"rate_fell: module 2 rate 0.10 of its level from block 11 on"}},
      {"module 2 halves half-way", 50, {"rate_fell: module 2 rate 0.50 of its level from block 11 on"}},
      {"module 2 at 0.8 from half-way", 80, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string usual = dir.write("usual.dat", twoModules(c.after));
    const auto expected = checkPath(usual, 1);
    // Module 2's ADC items a second in the last 1 and 10 minutes.
    const double rates[] = {windowRate(*expected, 2, ShortWindowSeconds, 10),
                            windowRate(*expected, 2, LongWindowSeconds, 10)};
    EXPECT_EQ(texts(findAlarms(*expected, 10, -1)), c.alarms);
    for (std::uint64_t tick : {1u, 1000u}) {
      const std::string path = dir.write("run.dat", twoModules(c.after, tick));
      for (unsigned threads : {1u, 3u, 0u}) {
        SCOPED_TRACE(std::to_string(tick) + " ns, " + std::to_string(threads) + " threads");
        const auto facts = checkPath(path, threads, tick);
        EXPECT_EQ(texts(findAlarms(*facts, tick, -1)), c.alarms);
        EXPECT_EQ(windowItems(facts->window, 2, WindowBins), windowItems(expected->window, 2, WindowBins));
        EXPECT_NEAR(windowRate(*facts, 2, ShortWindowSeconds, tick), rates[0], rates[0] * 1e-6);
        EXPECT_NEAR(windowRate(*facts, 2, LongWindowSeconds, tick), rates[1], rates[1] * 1e-6);
      }
    }
  }
}

/// A block of a chunk's window: `items` ADC items of each module in `modules`.
struct WindowBlock {
  std::vector<std::uint32_t> modules;
  std::uint32_t items;
  bool synced;
  std::uint64_t time;
};

/// Opens the blocks in the chunk's window in turn, closing the open ones as
/// the check does: before a block whose items go elsewhere, and at the end.
void feedWindow(ChunkWindow &chunk, const std::vector<WindowBlock> &blocks) {
  std::uint64_t counted[RunWindow::Modules] = {}, mark[RunWindow::Modules] = {};
  for (const WindowBlock &b : blocks) {
    const std::uint64_t items = b.items * b.modules.size();
    if (windowBlockMoves(chunk, b.synced, b.time, items)) closeWindowBlocks(chunk, mark, counted);
    for (std::uint32_t m : b.modules) counted[m] += b.items;
    openWindowBlock(chunk, b.synced, b.time, WindowBinSteps, items);
  }
  closeWindowBlocks(chunk, mark, counted);
}

/// The chunk's window as text, every bin of every module that is not zero.
std::string windowText(const ChunkWindow &c) {
  std::string s = "any " + std::to_string(c.window.any) + " latest " + std::to_string(c.window.latestBin) + " at " +
                  std::to_string(c.window.latestTime) + " timed " + std::to_string(c.timed) + " last " +
                  std::to_string(c.lastTime) + "\n";
  for (std::size_t m = 0; m < RunWindow::Modules; ++m) {
    if (c.untimed[m] != 0) s += "untimed " + std::to_string(m) + ": " + std::to_string(c.untimed[m]) + "\n";
    for (std::size_t b = 0; b < WindowBins; ++b)
      if (c.window.adc[m][b] != 0)
        s += "bin " + std::to_string(m) + "/" + std::to_string(b) + ": " + std::to_string(c.window.adc[m][b]) + "\n";
  }
  return s;
}

// A chunk's window is cleared for its next blocks by the bins it used, not
// whole: what the next blocks leave in it is what a new window holds.
TEST(Alarms, ChunkWindowClearedIsNew) {
  const std::uint64_t bin = WindowBinSteps;
  const struct {
    const char *name;
    std::vector<WindowBlock> before;
  } cases[] = {
      {"nothing", {}},
      {"untimed items only", {{{3, 63}, 5, false, 0}}},
      {"one bin", {{{0, 1, 63}, 7, true, 3 * bin + 5}}},
      {"untimed, then every bin of many modules",
       {{{2}, 4, false, 0}, {{0, 5, 17, 40, 63}, 9, true, bin}, {{1, 63}, 2, true, 70 * bin}, {{5}, 1, true, 90 * bin},
        {{6, 7}, 3, true, 133 * bin + 1}}},
      {"bins far apart", {{{9}, 1, true, 1000 * bin}, {{9, 10}, 1, true, 5000 * bin + 9}}},
  };
  const std::vector<WindowBlock> after[] = {
      {},
      {{{4}, 6, false, 0}},
      {{{0, 63}, 11, true, 3 * bin + 2}, {{1}, 1, true, 4 * bin}},
      {{{2}, 8, false, 0}, {{17}, 3, true, 2 * bin}, {{17, 5}, 3, true, 66 * bin + 7}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t k = 0; k < std::size(after); ++k) {
      SCOPED_TRACE("then blocks " + std::to_string(k));
      auto reused = std::make_unique<ChunkWindow>();
      feedWindow(*reused, c.before);
      clearChunkWindow(*reused);
      EXPECT_FALSE(reused->touched);
      feedWindow(*reused, after[k]);
      auto fresh = std::make_unique<ChunkWindow>();
      feedWindow(*fresh, after[k]);
      EXPECT_EQ(windowText(*reused), windowText(*fresh));
    }
  }
}

/// The walk of a block for the window's oracle: its ADC items by module, its last SYNC100 time.
struct OracleBlock {
  std::uint64_t items[RunWindow::Modules] = {};
  bool synced = false;
  std::uint64_t time = 0;
  void blockLength(std::int32_t, std::int32_t) {}
  void adc(std::int32_t, std::uint32_t, std::uint32_t, std::uint32_t m, std::uint32_t, std::uint32_t, std::uint32_t,
           std::uint32_t, std::uint64_t) {
    ++items[m];
  }
  void pause(std::int32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t) {}
  void resume(std::int32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t) {}
  void sync100(std::int32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t TS) {
    synced = true;
    time = TS;
  }
  void wrHigh(std::int32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t) {}
  void disc(std::int32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t) {}
  void undefinedCode(std::int32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
  void waveForm(std::int32_t, std::int32_t) {}
  void badItem(std::int32_t, std::int32_t, std::int32_t, std::uint32_t, std::uint32_t) {}
};

/// The window of the first `blocks` blocks of `run`, counted the plain way
/// and on its own, as windowText shows it: block by block in order, each
/// module's items into the bin of the block's last SYNC100 time, or the
/// latest block's before it, none before the first; then, of every bin
/// counted, the latest WindowBins up to the latest bin of any item, each in
/// its slot (bin % WindowBins), and the latest time of an item.
std::string oracleWindow(const std::string &run, std::size_t blocks) {
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::uint64_t> counted;  // (module, bin): items
  bool timed = false, any = false;
  std::uint64_t last = 0, latestBin = 0, latestTime = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint32_t words[BlockWords];
    std::memcpy(words, run.data() + b * BlockSize, BlockSize);
    OracleBlock o;
    walkItems(payload(words), dataLength(words), o);
    if (o.synced) {
      timed = true;
      last = o.time;
    }
    for (std::uint32_t m = 0; m < RunWindow::Modules; ++m) {
      if (!timed || o.items[m] == 0) continue;
      counted[{m, last / WindowBinSteps}] += o.items[m];
      latestBin = any ? std::max(latestBin, last / WindowBinSteps) : last / WindowBinSteps;
      latestTime = any ? std::max(latestTime, last) : last;
      any = true;
    }
  }
  std::string s = "any " + std::to_string(any) + " latest " + std::to_string(latestBin) + " at " +
                  std::to_string(latestTime) + " timed 0 last 0\n";
  for (std::uint32_t m = 0; m < RunWindow::Modules; ++m) {
    std::uint64_t slots[WindowBins] = {};
    for (const auto &[key, items] : counted)
      if (key.first == m && key.second + WindowBins > latestBin) slots[key.second % WindowBins] += items;
    for (std::size_t b = 0; b < WindowBins; ++b)
      if (slots[b] != 0) s += "bin " + std::to_string(m) + "/" + std::to_string(b) + ": " + std::to_string(slots[b]) + "\n";
  }
  return s;
}

/// The run's window in the facts, as windowText shows a chunk's.
std::string factsWindow(const CheckFacts &facts) {
  ChunkWindow w;
  w.window = facts.window;
  return windowText(w);
}

// The window's bins are taken from the check's counters a run of blocks of
// one bin at a time, not item by item: a bin that changes inside a chunk,
// blocks with no SYNC100 at a chunk's start, time that goes back to an older
// bin or to the one just dropped or jumps past the window, blocks with no ADC item, and counters that
// wrap, checked in chunks of any length, in order and in parallel.
TEST(Alarms, WindowBinsEqualThePlainCount) {
  TempDir dir;
  std::string run;
  const std::uint64_t third = WindowBinSteps / 3 + 1;
  for (std::uint32_t b = 1; b <= 520; ++b) {
    BlockContent block{{0x0000aa01, b, 0, 0, 0}, {}, {}, 0};
    std::uint64_t t = b * third;
    if (b >= 200 && b < 210) t -= 40 * WindowBinSteps;  // back to an older bin, in the window
    // Back to the bin just dropped: the latest bin so far is block 299's, one before block 300's.
    if (b >= 300 && b < 303) t -= (WindowBins + 1) * WindowBinSteps;
    if (b >= 400) t += 100 * WindowBinSteps;            // past the window
    const bool noAdc = b % 11 == 0;
    for (std::uint32_t i = 0; !noAdc && i < 300 + b % 7; ++i) block.items.push_back({adcWord(0, b % 5, 1, 2, 300), 0});
    // A SYNC100 in the middle of the block: the items before it count at its time too.
    if (b > 5 && b % 7 != 0)
      block.items.push_back({infoWord(b % 3, 4, static_cast<std::uint32_t>(t >> InfoTimeShift) & 0xFFFFF),
                             static_cast<std::uint32_t>(t & TimeLowMask)});
    for (std::uint32_t i = 0; !noAdc && i < b % 4; ++i) block.items.push_back({adcWord(1, 63, i, i, i), 0});
    run += blockBytes(block);
  }
  const std::string path = dir.write("run.dat", run);
  const std::string whole = oracleWindow(run, 520);
  for (unsigned threads : {1u, 3u, 0u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    EXPECT_EQ(factsWindow(*checkPath(path, threads)), whole);
  }
  // Fed in order, with snapshots inside the open chunk and at its ends.
  RunCheck check;
  check.keepWindows(true);
  check.start(path.c_str(), 1, 520, false, true);
  auto facts = std::make_unique<CheckFacts>();
  for (std::uint32_t b = 1; b <= 520; ++b) {
    std::uint32_t words[BlockWords];
    std::memcpy(words, run.data() + (b - 1) * BlockSize, BlockSize);
    check.takeBlock(words, b);
    if (b % 37 == 0 || b == 8 || b == 9 || b == 16) {
      SCOPED_TRACE("in order, a snapshot after block " + std::to_string(b));
      check.snapshot(*facts);
      EXPECT_EQ(factsWindow(*facts), oracleWindow(run, b));
    }
  }
  check.finish(0, run.size());
  EXPECT_EQ(factsWindow(check.facts()), whole);
}

}  // namespace
