// The facts of a check compared as facts: sameFacts names the first field
// that differs, and facts checked into again are those of a new check, the
// modules and places of the check before cleared however it ran.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "block_builder.h"
#include "check/check.h"
#include "check/check_threads.h"
#include "check/same_facts.h"
#include "io/block_source.h"

namespace {

std::unique_ptr<CheckFacts> newFacts() { return std::make_unique<CheckFacts>(); }

/// Module `m` of `f`, noted as written, as a check that writes it notes it.
ModuleFacts &written(CheckFacts &f, std::size_t m) {
  f.modulesTouched |= moduleBit(m);
  return f.modules[m];
}

struct Edit {
  const char *name;
  std::function<void(CheckFacts &)> apply;
  // What sameFacts and sameFactsButSize (a stream's facts against its
  // file's) name; nullptr: the facts are still the same.
  const char *difference, *butSize;
};

const Edit Edits[] = {
    {"the size", [](CheckFacts &f) { f.size = 7; }, "size: 0 against 7", nullptr},
    {"the size known", [](CheckFacts &f) { f.sizeKnown = true; }, "sizeKnown: false against true", nullptr},
    {"the size and a module's hits",
     [](CheckFacts &f) {
       f.size = 7;
       written(f, 5).hits = 3;
     },
     "size: 0 against 7", "modules[5].hits: 0 against 3"},
    {"the partial block's bytes", [](CheckFacts &f) { f.partialBytes = 1; }, "partialBytes: 0 against 1",
     "partialBytes: 0 against 1"},
    {"an item kind's count", [](CheckFacts &f) { f.kinds[2] = 1; }, "kinds[2]: 0 against 1", "kinds[2]: 0 against 1"},
    {"a module's hits", [](CheckFacts &f) { written(f, 5).hits = 3; }, "modules[5].hits: 0 against 3",
     "modules[5].hits: 0 against 3"},
    {"a spectrum bin", [](CheckFacts &f) { written(f, 63).spectrum[17] = 6; }, "modules[63].spectrum[17]: 0 against 6",
     "modules[63].spectrum[17]: 0 against 6"},
    {"a channel", [](CheckFacts &f) { written(f, 1).channelItems[15][127] = 1; },
     "modules[1].channelItems[15][127]: 0 against 1", "modules[1].channelItems[15][127]: 0 against 1"},
    {"a module's last PAUSE", [](CheckFacts &f) { written(f, 2).lastPause.offset = 9; },
     "modules[2].lastPause.offset: 0 against 9", "modules[2].lastPause.offset: 0 against 9"},
    {"a sync slice",
     [](CheckFacts &f) {
       written(f, 4);
       f.sliceSync[4][127].seen = true;
     },
     "sliceSync[4][127].seen: false against true", "sliceSync[4][127].seen: false against true"},
    {"a rate slice", [](CheckFacts &f) { f.sliceAdc[1023] = 2; }, "sliceAdc[1023]: 0 against 2",
     "sliceAdc[1023]: 0 against 2"},
    {"a finding's count", [](CheckFacts &f) { f.findings[9].count = 1; }, "findings[9].count: 0 against 1",
     "findings[9].count: 0 against 1"},
    {"a place kept",
     [](CheckFacts &f) {
       f.findings[3].kept = 1;
       f.findings[3].places[0].item = 4;
     },
     "findings[3].kept: 0 against 1", "findings[3].kept: 0 against 1"},
    {"a place past those kept", [](CheckFacts &f) { f.findings[3].places[5].item = 4; }, nullptr, nullptr},
    {"the path's text", [](CheckFacts &f) { f.path = "run.dat"; }, "path: \"\" against \"run.dat\"",
     "path: \"\" against \"run.dat\""},
    {"the latest step back", [](CheckFacts &f) { f.lastSyncBack.block = 3; }, "lastSyncBack.block: 0 against 3",
     "lastSyncBack.block: 0 against 3"},
    {"a window bin", [](CheckFacts &f) { f.window.adc[7][63] = 2; }, "window.adc[7][63]: 0 against 2",
     "window.adc[7][63]: 0 against 2"},
    {"the window's last time", [](CheckFacts &f) { f.windowLastTime = 5; }, "windowLastTime: 0 against 5",
     "windowLastTime: 0 against 5"},
    {"a module's flag", [](CheckFacts &f) { f.reference.modules[9].flag = Flag::Bad; },
     "reference.modules[9].flag: 0 against 3", "reference.modules[9].flag: 0 against 3"},
    {"the modules written, which is no fact", [](CheckFacts &f) { f.modulesTouched = 1; }, nullptr, nullptr},
    {"the pages mapped, which is no fact", [](CheckFacts &f) { f.mapped = true; }, nullptr, nullptr},
};

TEST(SameFacts, NamesTheFirstFieldThatDiffers) {
  const auto plain = newFacts();
  for (const Edit &edit : Edits) {
    SCOPED_TRACE(edit.name);
    const auto edited = newFacts();
    edit.apply(*edited);
    for (const bool butSize : {false, true}) {
      SCOPED_TRACE(butSize ? "but the size" : "every field");
      const char *expected = butSize ? edit.butSize : edit.difference;
      std::string difference = "(none)";
      EXPECT_EQ(butSize ? sameFactsButSize(*plain, *edited, &difference) : sameFacts(*plain, *edited, &difference),
                expected == nullptr);
      EXPECT_EQ(difference, expected != nullptr ? expected : "(none)");
    }
  }
}

// The comparisons read a module only where a check noted it as written;
// that every other module is zero is asked apart, of one check's facts.
TEST(SameFacts, UnwrittenModulesAreZero) {
  const struct {
    const char *name;
    std::function<void(CheckFacts &)> apply;
    const char *written;  // nullptr: every module not noted is zero
  } cases[] = {
      {"nothing written", [](CheckFacts &) {}, nullptr},
      {"a module written and noted", [](CheckFacts &f) { written(f, 5).hits = 3; }, nullptr},
      {"a module written, not noted", [](CheckFacts &f) { f.modules[6].channelItems[15][127] = 1; },
       "modules[6], not noted as written"},
      {"a sync slice written, not noted",
       [](CheckFacts &f) {
         written(f, 4);
         f.sliceSync[63][0].high = 1;
       },
       "sliceSync[63], not noted as written"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto facts = newFacts();
    c.apply(*facts);
    std::string module = "(none)";
    EXPECT_EQ(unwrittenModulesZero(*facts, &module), c.written == nullptr);
    EXPECT_EQ(module, c.written != nullptr ? c.written : "(none)");
  }
}

TEST(SameFacts, TakesThePathByItsText) {
  const auto a = newFacts(), b = newFacts();
  std::string one = "run.dat", other = "run.dat";
  a->path = one.c_str();
  b->path = other.c_str();
  EXPECT_TRUE(sameFacts(*a, *b));
}

// startCheck clears only what the check before wrote, and takes the rest
// as zero bytes: facts made by default are.
TEST(CheckFacts, MadeByDefaultAreZeroBytes) {
  const auto facts = newFacts();
  const auto *bytes = reinterpret_cast<const unsigned char *>(facts.get());
  EXPECT_EQ(std::count(bytes, bytes + sizeof(CheckFacts), 0), static_cast<std::ptrdiff_t>(sizeof(CheckFacts)));
}

/// Blocks that write much of the facts: ADC items of many modules, 300 of
/// one channel and value of module 62, which has no other item (past a
/// counter's 256, which carries straight into the facts), SYNC100 times that go back in several modules, PAUSEs never
/// resumed, and more bad items than are kept.
std::string busyRun() {
  std::string bytes;
  for (std::uint32_t b = 0; b < 12; ++b) {
    std::vector<DataItem> items(300, DataItem{adcWord(1, 62, 2, 3, 4), 0});
    for (std::uint32_t m = 0; m < 64; m += 3) {
      items.push_back({infoWord(m, 4, 100 - b), 0});
      items.push_back({infoWord(m, 2, 1), 0});
      for (std::uint32_t i = 0; i < 40; ++i) items.push_back({adcWord(i & 1, m, i % 16, (i * 7) % 128, 4095 - i), 0});
    }
    items.push_back({0, 0});  // a bad item ends the block
    bytes += blockBytes({{}, {}, items});
  }
  for (int b = 0; b < 1100; ++b) bytes += blockBytes({{}, {}, {{0, 0}}});
  return bytes;
}

/// A little of a few other modules.
std::string quietRun() {
  return blockBytes({{}, {}, {{infoWord(7, 4, 1), 0}, {adcWord(0, 7, 1, 2, 3), 0}}}) +
         blockBytes({{}, {}, {{adcWord(1, 8, 0, 0, 0), 0}}}) + std::string(100, '\x01');
}

struct Way {
  const char *name;
  std::function<void(RunCheck &, const std::string &)> check;
};

void checkAsFile(RunCheck &check, const std::string &run, unsigned threads) {
  const int fd = memfd_create("run", 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, run.data(), run.size()), static_cast<ssize_t>(run.size()));
  BlockSource source;
  ASSERT_EQ(source.adopt(fdopen(fd, "r"), "run.dat"), 0);
  ASSERT_EQ(check.checkFile(source, {}, false, threads), 0);
}

void checkAsStream(RunCheck &check, const std::string &run, unsigned threads) {
  BlockSource source;
  ASSERT_EQ(source.adopt(fmemopen(const_cast<char *>(run.data()), run.size(), "r"), "run.dat"), 0);
  const CheckEnd end = check.checkStream(source, {}, false, nullptr, threads);
  ASSERT_EQ(end.readError, 0);
}

// A stream whose reads fail once two blocks are read.
ssize_t readTwoBlocks(void *cookie, char *into, std::size_t size) {
  auto &left = *static_cast<std::pair<const char *, std::size_t> *>(cookie);
  if (left.second == 0) {
    errno = EIO;
    return -1;
  }
  const std::size_t n = std::min(size, left.second);
  std::memcpy(into, left.first, n);
  left.first += n;
  left.second -= n;
  return static_cast<ssize_t>(n);
}

/// A check of `run` read alone from a stream that fails after two blocks:
/// it ends without its facts finished.
void checkFailingStream(RunCheck &check, const std::string &run) {
  std::pair<const char *, std::size_t> left{run.data(), 2 * BlockSize};
  BlockSource source;
  ASSERT_EQ(source.adopt(fopencookie(&left, "r", cookie_io_functions_t{readTwoBlocks, nullptr, nullptr, nullptr}),
                         "run.dat"),
            0);
  const CheckEnd end = check.checkStream(source, {}, false, nullptr, 1);
  ASSERT_EQ(end.readError, EIO);
}

const Way Ways[] = {
    {"a file by 1 thread", [](RunCheck &c, const std::string &run) { checkAsFile(c, run, 1); }},
    {"a file by 5 threads", [](RunCheck &c, const std::string &run) { checkAsFile(c, run, 5); }},
    {"a stream read alone", [](RunCheck &c, const std::string &run) { checkAsStream(c, run, 1); }},
    {"a stream with walkers", [](RunCheck &c, const std::string &run) { checkAsStream(c, run, 3); }},
};

TEST(CheckFacts, CheckedIntoAgainAreThoseOfANewCheck) {
  const std::string busy = busyRun(), quiet = quietRun();
  for (const Way &way : Ways) {
    SCOPED_TRACE(way.name);
    RunCheck again, failed, fresh;
    way.check(again, busy);
    way.check(again, quiet);
    checkFailingStream(failed, busy);
    way.check(failed, quiet);
    way.check(fresh, quiet);
    std::string difference;
    EXPECT_TRUE(sameFacts(again.facts(), fresh.facts(), &difference)) << difference;
    EXPECT_TRUE(sameFacts(failed.facts(), fresh.facts(), &difference)) << "after a check that failed: " << difference;
    EXPECT_TRUE(unwrittenModulesZero(again.facts(), &difference)) << difference;
    EXPECT_TRUE(unwrittenModulesZero(failed.facts(), &difference)) << "after a check that failed: " << difference;
    // And the busy run's facts are as many as it holds, so that the test
    // clears something.
    way.check(again, busy);
    EXPECT_GT(again.facts().findings[static_cast<std::size_t>(FindingKind::BadItem)].kept, 999u);
    EXPECT_GT(again.facts().modules[62].adc, 256u);
  }
}

/// Whether `facts`, of `run` checked as a file or as a stream, are those of
/// the check `alone` of its file: a stream's give the bytes read, not a size.
bool sameAsAlone(const CheckFacts &facts, const CheckFacts &alone, bool stream, const std::string &run,
                 std::string &difference) {
  if (!stream) return sameFacts(facts, alone, &difference);
  if (facts.sizeKnown || facts.size != run.size()) {
    difference = "the stream's size: " + std::to_string(facts.size) + (facts.sizeKnown ? ", known" : "");
    return false;
  }
  return sameFactsButSize(facts, alone, &difference);
}

/// The signals that thread `tid` of this process blocks, from /proc.
std::uint64_t blockedSignals(const std::string &tid) {
  std::ifstream status("/proc/self/task/" + tid + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  return 0;
}

TEST(CheckThreadsLent, StartOnceAndFindWhatACheckAloneFinds) {
  const std::string busy = busyRun();
  RunCheck alone;
  checkAsFile(alone, busy, 1);
  CheckThreads pool;
  RunCheck lent;
  lent.lendThreads(&pool);
  // Each check is lent the threads left idle by the one before, and the
  // pool starts only those it never had: a file's check is one of them.
  const struct {
    const char *name;
    unsigned threads;
    bool stream;
    unsigned started;  // by the pool, so far
  } cases[] = {
      {"a file by 5 threads", 5, false, 4},   {"a file by 3 threads", 3, false, 4},
      {"a stream with 3 walkers", 3, true, 4}, {"a file by 7 threads", 7, false, 6},
      {"a stream with 4 walkers", 4, true, 6}, {"a file by 5 threads again", 5, false, 6},
      {"a file by 1 thread", 1, false, 6},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stream)
      checkAsStream(lent, busy, c.threads);
    else
      checkAsFile(lent, busy, c.threads);
    std::string difference;
    EXPECT_TRUE(sameAsAlone(lent.facts(), alone.facts(), c.stream, busy, difference)) << difference;
    EXPECT_EQ(pool.started(), c.started);
  }
  // The pool's threads block every signal, this one none of those that end
  // a followed run: a signal for the process comes here.
  const std::uint64_t ending =
      std::uint64_t{1} << (SIGINT - 1) | std::uint64_t{1} << (SIGTERM - 1) | std::uint64_t{1} << (SIGHUP - 1);
  const std::string self = std::to_string(gettid());
  EXPECT_EQ(blockedSignals(self) & ending, 0u);
  unsigned blocking = 0;
  for (const auto &task : std::filesystem::directory_iterator("/proc/self/task"))
    if (task.path().filename() != self && (blockedSignals(task.path().filename()) & ending) == ending) ++blocking;
  EXPECT_GE(blocking, pool.started());
}

TEST(CheckThreadsLent, InterleavedOnTheCallingThreadFindWhatACheckAloneFinds) {
  // The shares of 5 threads run a chunk at a time in the order given: each
  // step, the share named starts its part, takes the next chunk, or checks
  // the one it took. Orders in which the chunks fall to the parts unlike
  // threads that each take a run of them, and are done out of turn.
  const std::string busy = busyRun();
  RunCheck alone;
  checkAsFile(alone, busy, 1);
  const struct {
    const char *name;
    std::vector<std::uint8_t> order;
  } cases[] = {
      {"the shares in turn", {0, 1, 2, 3, 4}},
      {"backwards, a chunk done before the one taken before it", {4, 3, 2, 1, 0, 0, 1}},
      {"one share takes every chunk, the others none", {3}},
      {"two take, and each checks the later chunk first", {0, 1, 1, 0, 1, 0, 0, 1}},
      {"bytes past the shares, counted round", {7, 255, 12, 5, 9}},
  };
  CheckThreads pool;
  RunCheck lent;
  lent.lendThreads(&pool);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    pool.interleaveFileChecks(c.order.data(), c.order.size());
    checkAsFile(lent, busy, 5);
    std::string difference;
    EXPECT_TRUE(sameFacts(lent.facts(), alone.facts(), &difference)) << difference;
  }
  EXPECT_EQ(pool.started(), 0u);
  // A stream's walkers are still threads, and a file's once the order is dropped.
  checkAsStream(lent, busy, 3);
  EXPECT_EQ(pool.started(), 3u);
  pool.interleaveFileChecks(nullptr, 0);
  checkAsFile(lent, busy, 5);
  EXPECT_EQ(pool.started(), 4u);
  std::string difference;
  EXPECT_TRUE(sameFacts(lent.facts(), alone.facts(), &difference)) << difference;
}

TEST(CheckThreadsLent, TwoChecksAtOnceShareThePool) {
  const std::string busy = busyRun();
  RunCheck alone;
  checkAsFile(alone, busy, 1);
  CheckThreads pool;
  const auto checkThrice = [&](bool stream, std::string &difference) {
    RunCheck lent;
    lent.lendThreads(&pool);
    for (int round = 0; round < 3 && difference.empty(); ++round) {
      if (stream)
        checkAsStream(lent, busy, 3);
      else
        checkAsFile(lent, busy, 4);
      if (!sameAsAlone(lent.facts(), alone.facts(), stream, busy, difference) && difference.empty())
        difference = "(unnamed)";
    }
  };
  std::string byFile, byStream;
  std::thread other([&] { checkThrice(true, byStream); });
  checkThrice(false, byFile);
  other.join();
  EXPECT_EQ(byFile, "");
  EXPECT_EQ(byStream, "");
  // Each had at most its own three threads at once.
  EXPECT_LE(pool.started(), 6u);
}

TEST(CheckThreadsLent, InAForkedChildTheCheckRunsOnItsCallingThread) {
  // The parent's threads are not in the child: lent one, the check would
  // wait for ever. Alone, it finds the same.
  const std::string busy = busyRun();
  RunCheck alone;
  checkAsFile(alone, busy, 1);
  CheckThreads pool;
  RunCheck lent;
  lent.lendThreads(&pool);
  checkAsFile(lent, busy, 4);
  ASSERT_EQ(pool.started(), 3u);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string difference;
    checkAsFile(lent, busy, 4);
    const bool asFile = sameAsAlone(lent.facts(), alone.facts(), false, busy, difference);
    checkAsStream(lent, busy, 3);
    _exit(asFile && sameAsAlone(lent.facts(), alone.facts(), true, busy, difference) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
