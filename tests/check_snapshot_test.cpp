// A running check asked what it knows so far, from another thread: a
// snapshot covers the blocks merged in order, and reports as a check of
// just those blocks does, whatever the number of threads, from a file or
// a pipe; and two checks run side by side in one process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "check/check.h"
#include "check/check_threads.h"
#include "first_difference.h"
#include "io/block_source.h"
#include "io/output_buffer.h"
#include "report/report_html.h"
#include "report/report_json.h"
#include "report/report_sink.h"
#include "report/report_text.h"
#include "run_program.h"

namespace {

struct Reports {
  std::string text, json, page;
};

Reports reportsOf(const CheckFacts &facts) {
  StringSink text, json, page;
  writeTextReport(facts, text);
  writeJsonReport(facts, json);
  writeHtmlReport(facts, page);
  return {text.text, json.text, page.text};
}

void expectSameReports(const CheckFacts &got, const CheckFacts &wanted) {
  const Reports a = reportsOf(got), b = reportsOf(wanted);
  EXPECT_EQ(firstDifference(a.text, b.text), "");
  EXPECT_EQ(firstDifference(a.json, b.json), "");
  EXPECT_EQ(firstDifference(a.page, b.page), "");
}

/// What only the end of a run decides, and the name, taken from `like`.
void endAs(CheckFacts &facts, const CheckFacts &like) {
  facts.path = like.path;
  facts.size = like.size;
  facts.sizeKnown = like.sizeKnown;
  facts.partialBytes = like.partialBytes;
}

// A damaged run (a bad item, SYNC100 times that go back where the two runs
// meet) of 428 blocks: the demo, then a generated run.
constexpr std::int64_t RunBlocks = 428;

std::string makeRun(const TempDir &dir) {
  const std::string demo = dir.path() + "/demo.dat", generated = dir.path() + "/generated.dat";
  EXPECT_EQ(std::system((std::string(OXELGEN_PATH) + " demo " + demo + " >/dev/null").c_str()), 0);
  EXPECT_EQ(std::system((std::string(OXELGEN_PATH) + " run " + generated + " 300 7 >/dev/null").c_str()), 0);
  std::string bytes = fileBytes(demo) + fileBytes(generated);
  EXPECT_EQ(bytes.size(), static_cast<std::size_t>(RunBlocks) * BlockSize);
  return bytes;
}

/// The finished facts of a check of the first `blocks` blocks of `run`
/// alone: of a file cut there, or, `laidOutFor` blocks given, fed by hand
/// with the slices laid out for that many, as a file's check lays them out
/// for its whole size.
std::unique_ptr<CheckFacts> checkOfFirst(const TempDir &dir, const std::string &run, std::int64_t blocks,
                                         std::int64_t laidOutFor) {
  RunCheck check;
  if (laidOutFor != 0) {
    check.start("cut.dat", 1, laidOutFor, false, true);
    for (std::int64_t b = 0; b < blocks; ++b)
      check.takeBlock(reinterpret_cast<const std::uint32_t *>(run.data() + b * BlockSize), b + 1);
    check.finish(0, static_cast<std::uint64_t>(blocks) * BlockSize);
  } else {
    const std::string cut = dir.write("cut.dat", run.substr(0, static_cast<std::size_t>(blocks) * BlockSize));
    BlockSource source;
    EXPECT_EQ(source.open(cut.c_str()), 0);
    EXPECT_EQ(check.checkFile(source, {}, false, 1), 0);
  }
  auto facts = std::make_unique<CheckFacts>(check.facts());
  facts->path = "cut.dat";  // the path's string is gone with this function
  return facts;
}

// Snapshots taken over and over on a thread of their own while a check
// runs, a few of them kept, spread over the run.
struct SnapshotTaker {
  explicit SnapshotTaker(RunCheck &c) : check(c), thread([this] { take(); }) {}

  RunCheck &check;
  std::atomic<bool> done{false};
  std::vector<std::unique_ptr<CheckFacts>> kept;
  std::thread thread;

  void take() {
    auto facts = std::make_unique<CheckFacts>();
    std::int64_t last = -RunBlocks;
    while (!done.load()) {
      // Paced, so that the check goes on between them.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      check.snapshot(*facts);
      // Before the check starts, a snapshot has no file and no block.
      if (facts->path == nullptr || facts->blocks < last + RunBlocks / 8) continue;
      last = facts->blocks;
      kept.push_back(std::make_unique<CheckFacts>(*facts));
    }
  }
  void stop() {
    done.store(true);
    thread.join();
  }
};

struct SnapshotCase {
  bool piped;
  unsigned threads;
  // A file's threads run interleaved on the calling thread, whose chunks a
  // snapshot may hold back while others go on.
  bool interleaved = false;
};

// Shares taken in turn, and chunks done out of turn.
const std::uint8_t SharesOrder[] = {0, 1, 1, 0, 2, 4, 3, 3};

class CheckSnapshot : public testing::TestWithParam<SnapshotCase> {};

TEST_P(CheckSnapshot, CoversTheBlocksMergedAsACheckOfJustThoseBlocks) {
  const SnapshotCase c = GetParam();
  TempDir dir;
  const std::string run = makeRun(dir);
  const std::string path = dir.write("run.dat", run);
  // A file's check lays out its slices for the whole file; a pipe's widens them as it goes.
  const std::int64_t laidOutFor = c.piped ? 0 : RunBlocks;
  RunCheck check;
  CheckThreads pool;
  if (c.interleaved) {
    pool.interleaveFileChecks(SharesOrder, sizeof SharesOrder);
    check.lendThreads(&pool);
  }
  auto early = std::make_unique<CheckFacts>();
  check.snapshot(*early);
  EXPECT_EQ(early->blocks, 0);

  SnapshotTaker taker{check};
  std::unique_ptr<CheckFacts> partWay;
  if (c.piped) {
    // The first blocks go into the pipe, and the snapshot waits for them all
    // to be merged: a stream's first chunks are one block each.
    constexpr std::int64_t FirstBlocks = 100;
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    BlockSource source;
    ASSERT_EQ(source.adopt(fdopen(ends[0], "r"), path.c_str()), 0);
    CheckEnd end;
    std::thread reader([&] { end = check.checkStream(source, {}, false, nullptr, c.threads); });
    ASSERT_TRUE(writeAll(ends[1], run.data(), FirstBlocks * BlockSize));
    partWay = std::make_unique<CheckFacts>();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (check.snapshot(*partWay); partWay->blocks < FirstBlocks && std::chrono::steady_clock::now() < giveUp;
         check.snapshot(*partWay))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    EXPECT_EQ(partWay->blocks, FirstBlocks);
    ASSERT_TRUE(writeAll(ends[1], run.data() + FirstBlocks * BlockSize, run.size() - FirstBlocks * BlockSize));
    close(ends[1]);
    reader.join();
    EXPECT_EQ(end.readError, 0);
  } else {
    BlockSource source;
    ASSERT_EQ(source.open(path.c_str()), 0);
    EXPECT_EQ(check.checkFile(source, {}, false, c.threads), 0);
  }
  taker.stop();
  auto finished = std::make_unique<CheckFacts>();
  check.snapshot(*finished);
  EXPECT_EQ(finished->blocks, RunBlocks);
  taker.kept.push_back(std::move(finished));
  if (partWay != nullptr) taker.kept.push_back(std::move(partWay));

  for (std::unique_ptr<CheckFacts> &snapshot : taker.kept) {
    SCOPED_TRACE("a snapshot of " + std::to_string(snapshot->blocks) + " blocks");
    const std::unique_ptr<CheckFacts> alone = checkOfFirst(dir, run, snapshot->blocks, laidOutFor);
    EXPECT_EQ(snapshot->blocks, alone->blocks);
    endAs(*snapshot, *alone);
    expectSameReports(*snapshot, *alone);
  }
}

INSTANTIATE_TEST_SUITE_P(ThreadsAndSources, CheckSnapshot,
                         testing::Values(SnapshotCase{false, 1}, SnapshotCase{false, 3}, SnapshotCase{false, 16},
                                         SnapshotCase{false, 5, true}, SnapshotCase{true, 1}, SnapshotCase{true, 3},
                                         SnapshotCase{true, 16}),
                         [](const testing::TestParamInfo<SnapshotCase> &info) {
                           return std::string(info.param.piped ? "Pipe" : "File") +
                                  std::to_string(info.param.threads) + "Threads" +
                                  (info.param.interleaved ? "Interleaved" : "");
                         });

TEST(CheckSnapshot, TwoChecksRunSideBySide) {
  TempDir dir;
  const std::string run = makeRun(dir);
  const std::string path = dir.write("run.dat", run);
  const std::string half = dir.write("half.dat", run.substr(0, run.size() / 2));
  RunCheck whole, first;
  auto checkOf = [](RunCheck &check, const std::string &file) {
    BlockSource source;
    ASSERT_EQ(source.open(file.c_str()), 0);
    ASSERT_EQ(check.checkFile(source, {}, false, 3), 0);
  };
  std::thread other([&] { checkOf(first, half); });
  checkOf(whole, path);
  other.join();
  RunCheck alone;
  checkOf(alone, path);
  expectSameReports(whole.facts(), alone.facts());
  checkOf(alone, half);
  expectSameReports(first.facts(), alone.facts());
}

}  // namespace
