// The check walks every item exactly as the listing does, and finds the
// same facts however many threads share the file.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "block_builder.h"
#include "capture.h"
#include "io/block_source.h"
#include "check/check.h"
#include "first_difference.h"
#include "listing/item_decoder.h"
#include "run_program.h"

namespace {

/// Counts of the listing's item lines by what they start with.
struct LineCounts {
  std::uint64_t adc = 0, waveForm = 0, bad = 0;
  std::uint64_t codes[InfoCodeCount] = {};
};

void countLines(const std::string &listing, LineCounts &counts) {
  static const char *const Named[InfoCodeCount] = {nullptr, nullptr, "received PAUSE:", "received RESUME:",
                                                   "received SYNC100 TS:", "received WR High TS:",
                                                   "received OXEL Disc:"};
  std::size_t at = 0;
  while (at < listing.size()) {
    const std::size_t end = listing.find('\n', at);
    const std::string line = listing.substr(at, end - at);
    at = end + 1;
    if (line.rfind("adc data:", 0) == 0) ++counts.adc;
    if (line.rfind("Wave form data", 0) == 0) ++counts.waveForm;
    if (line.rfind("bad event data", 0) == 0) ++counts.bad;
    if (line.rfind("received undefined information code: ", 0) == 0) ++counts.codes[std::stoul(line.substr(37))];
    for (std::size_t code = 0; code < InfoCodeCount; ++code)
      if (Named[code] != nullptr && line.rfind(Named[code], 0) == 0) ++counts.codes[code];
  }
}

/// The check of the regular file open as `fd`, as big as it is now, by `threads` threads.
int checkOpenFile(RunCheck &check, int fd, const char *path, unsigned threads) {
  BlockSource source;
  if (const int error = source.adopt(fdopen(dup(fd), "r"), path)) return error;
  return check.checkFile(source, {}, false, threads);
}

TEST(CheckWalk, CountsWhatTheListingLists) {
  std::uint64_t state = 0x0123456789abcdefu;
  const std::string bytes = randomBlocks(state, 48);
  std::vector<std::uint32_t> block(BlockWords);
  LineCounts listed;
  for (std::size_t b = 0; b < 48; ++b) {
    std::memcpy(block.data(), bytes.data() + b * BlockSize, BlockSize);
    countLines(captureListing([&] { checkDATAbuffer(payload(block.data()), dataLength(block.data())); }), listed);
  }
  const int fd = memfd_create("random", 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  RunCheck check;
  ASSERT_EQ(checkOpenFile(check, fd, "random", 1), 0);
  close(fd);
  const CheckFacts &Facts = check.facts();

  EXPECT_GT(listed.adc, 50000u);  // the walks run long
  EXPECT_EQ(Facts.kinds[static_cast<std::size_t>(ItemKind::Adc)], listed.adc);
  EXPECT_EQ(Facts.kinds[static_cast<std::size_t>(ItemKind::WaveForm)], listed.waveForm);
  EXPECT_EQ(Facts.kinds[static_cast<std::size_t>(ItemKind::Bad)], listed.bad);
  for (std::size_t code = 0; code < InfoCodeCount; ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(Facts.codes[code], listed.codes[code]);
  }
}

/// Block 1: module 1's SYNC100 at a high time. Block 2: module 2's time goes
/// back 1,001 times, then module 1's first SYNC100 of the block is below
/// its last: with a thread a block, that one is found only at the seam, and
/// it is not among the first 1,000 places in file order.
std::string moreThanKeptPlacesThenASeam() {
  std::vector<DataItem> steps;
  for (int i = 0; i < 1002; ++i) {
    steps.push_back({infoWord(2, 4, 10), 0});
    steps.push_back({infoWord(2, 4, 5), 0});
  }
  steps.push_back({infoWord(1, 4, 1), 0});
  return blockBytes({{}, {}, {{infoWord(1, 4, 100), 0}}}) + blockBytes({{}, {}, steps});
}

/// 1,030 blocks, a few more than the rate slices hold one a slice, each with a
/// few items and module 3's SYNC100 time going back now and then: the parts
/// of a stream's walkers widen their slices at different blocks.
std::string longerThanTheSlices() {
  std::string bytes;
  for (std::uint32_t i = 0; i < 1030; ++i)
    bytes += blockBytes({{}, {}, {{adcWord(i % 2, i % 64, i % 16, i % 128, i % 4096), 0},
                                  {infoWord(3, 4, (i * 7919) % 1000), 0}, {adcWord(1, 5, 2, 7, 4095), 0}}});
  return bytes;
}

struct Reports {
  ProgramResult text, json;
  std::string page;
};

Reports reportsOf(const TempDir &dir, const std::string &threads) {
  Reports r;
  r.text = runProgram({.args = {"--check", "--threads=" + threads, "--html=page.html", "-f", "run.dat"}, .workDir = dir.path()});
  r.page = fileBytes(dir.path() + "/page.html");
  r.json = runProgram({.args = {"--check", "--json", "--threads=" + threads, "-f", "run.dat"}, .workDir = dir.path()});
  return r;
}

TEST(CheckThreads, EveryNumberOfThreadsGivesTheSameBytes) {
  // Random blocks find something of every kind, SYNC100 times going back
  // across every seam between threads among them; then a partial block.
  std::uint64_t state = 0x5eed5eed5eed5eedu;
  // Beside the agreement, the count of times SYNC100 time went back, by
  // hand where the blocks make it plain: module 2 goes back 1,002 times and
  // module 1 once; module 3's time (i * 7919) % 1000 falls at 945 of the
  // 1,029 steps from block to block.
  const struct {
    const char *name;
    std::string bytes;
    int status;
    const char *wentBack;  // "" where only the agreement is compared
  } cases[] = {
      {"random blocks and a partial one", randomBlocks(state, 150) + std::string(999, '\x01'), 2, ""},
      {"more places than are kept, then one at a seam", moreThanKeptPlacesThenASeam(), 0, "1,003"},
      {"more blocks than rate slices", longerThanTheSlices(), 0, "945"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("run.dat", c.bytes);
    const Reports one = reportsOf(dir, "1");
    EXPECT_EQ(one.text.status, c.status);
    EXPECT_NE(one.text.out.find("SYNC100 time went back"), std::string::npos);
    const std::string counted =
        "SYNC100 time went back" + std::string(20 - std::strlen(c.wentBack), ' ') + c.wentBack + "\n";
    if (*c.wentBack != '\0') {
      EXPECT_NE(one.text.out.find(counted), std::string::npos) << counted;
    }
    for (const char *threads : {"2", "3", "7", "16", "150"}) {
      SCOPED_TRACE(std::string("--threads=") + threads);
      const Reports many = reportsOf(dir, threads);
      EXPECT_EQ(firstDifference(many.text.out, one.text.out), "");
      EXPECT_EQ(firstDifference(many.json.out, one.json.out), "");
      EXPECT_EQ(firstDifference(many.page, one.page), "");
      EXPECT_EQ(many.text.status, c.status);
      EXPECT_EQ(many.json.status, c.status);
      if (*c.wentBack != '\0') {
        EXPECT_NE(many.text.out.find(counted), std::string::npos) << counted;
      }
    }
    // Through a pipe, read by one thread and walked by others: the same
    // report but for the name and the line of the size, which a pipe does
    // not know; and the same JSON and page for any number of walkers.
    auto piped = [&](const char *threads, const char *mode) {
      return runProgram({.args = {"--check", mode, std::string("--threads=") + threads, "--html=piped.html", "-f",
                                  "/dev/stdin"},
                         .workDir = dir.path(),
                         .input = c.bytes});
    };
    const ProgramResult pipedText = piped("1", "--no-progress");
    EXPECT_EQ(firstDifference(pipedText.out, reportAsPiped(one.text.out, "run.dat", "/dev/stdin")), "");
    EXPECT_EQ(pipedText.status, c.status);
    const ProgramResult pipedJson = piped("1", "--json");
    const std::string pipedPage = fileBytes(dir.path() + "/piped.html");
    for (const char *threads : {"2", "5"}) {
      SCOPED_TRACE(std::string("piped, --threads=") + threads);
      EXPECT_EQ(firstDifference(piped(threads, "--no-progress").out, pipedText.out), "");
      EXPECT_EQ(firstDifference(piped(threads, "--json").out, pipedJson.out), "");
      EXPECT_EQ(firstDifference(fileBytes(dir.path() + "/piped.html"), pipedPage), "");
    }
  }
}

TEST(CheckThreads, FileShorterThanItsSizeSaidIsAReadFailure) {
  // Four blocks are asked for, as the file's size said a moment ago; two are there.
  const int fd = memfd_create("run", 0);
  ASSERT_GE(fd, 0);
  const std::string bytes = blockBytes({}) + blockBytes({});
  RunCheck check;
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(pwrite(fd, (bytes + bytes).data(), 2 * bytes.size(), 0), static_cast<ssize_t>(2 * bytes.size()));
    BlockSource source;
    ASSERT_EQ(source.adopt(fdopen(dup(fd), "r"), "shrunk"), 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
    EXPECT_EQ(check.checkFile(source, {}, false, threads), ShrankWhileRead);
    EXPECT_EQ(checkOpenFile(check, fd, "whole", threads), 0);
  }
  close(fd);
}

}  // namespace
