// The alarms of a run being taken, from the facts as of the blocks checked:
// runs made for each (a module that stops half-way, one whose rate fades, a
// PAUSE left open, time that went back), the same for any thread count.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "check/alarms.h"
#include "check/check.h"
#include "run_program.h"

namespace {

CheckFacts Facts, Other;

/// Checks the file `path` into `facts` with `threads` threads.
void checkPath(const std::string &path, unsigned threads, CheckFacts &facts) {
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const off_t size = lseek(fd, 0, SEEK_END);
  ASSERT_EQ(checkFile(facts, path.c_str(), fd, static_cast<std::uint64_t>(size), {}, false, threads), 0);
  close(fd);
}

/// The alarms as "key: text". A generated run leaves PAUSEs of random
/// modules open; of those, only module 5's, which a run made for it leaves.
std::vector<std::string> texts(const std::vector<Alarm> &alarms) {
  std::vector<std::string> out;
  for (const Alarm &a : alarms)
    if (a.kind != AlarmKind::PauseOpen || a.module == 5) out.push_back(std::string(alarmKey(a.kind)) + ": " + a.text);
  return out;
}

TEST(Alarms, EachRunMadeForOneRaisesIt) {
  TempDir dir;
  struct Case {
    std::vector<std::string> make;  // oxelgen's arguments after the file
    std::vector<std::string> alarms;
  };
  const Case cases[] = {
      {{"demo"},
       {"problems: 1 problem so far",
        "sync100_went_back: SYNC100 time went back 1 time, the latest at block 41, item 801, module 5"}},
      {{"run", "20", "7"}, {}},
      {{"run", "20", "7", "stops"}, {"silent: module 5 silent: no ADC item in the last 54 s of run time"}},
      {{"run", "20", "7", "fades"},
       {"rate_fell: module 5 rate fell: 0.354 ADC items/s in the last 54 s, 0.36 of its run average"}},
      {{"run", "20", "7", "pause"}, {"pause_open: PAUSE with no RESUME yet at block 20, item 8189, module 5"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(commandLine(c.make));
    std::vector<std::string> args = c.make;
    args.insert(args.begin() + 1, dir.path() + "/run.dat");
    ASSERT_EQ(runProgram({.path = OXELGEN_PATH, .argv0 = "oxelgen", .args = args}).status, 0);
    checkPath(dir.path() + "/run.dat", 1, Facts);
    const std::vector<std::string> found = texts(findAlarms(Facts, 10, -1));
    EXPECT_EQ(found, c.alarms);
    // The bins the alarms read are the same whatever the threads.
    for (unsigned threads : {2u, 7u}) {
      checkPath(dir.path() + "/run.dat", threads, Other);
      EXPECT_EQ(std::memcmp(&Facts.window, &Other.window, sizeof Facts.window), 0) << threads;
      EXPECT_EQ(texts(findAlarms(Other, 10, -1)), found) << threads;
    }
  }
}

// Only a followed run can stall, and only by the wall clock: the caller
// says how long it has waited.
TEST(Alarms, RunThatStoppedGrowingForLongStalled) {
  TempDir dir;
  ASSERT_EQ(runProgram({.path = OXELGEN_PATH, .argv0 = "oxelgen", .args = {"run", dir.path() + "/run.dat", "4", "7"}}).status, 0);
  checkPath(dir.path() + "/run.dat", 1, Facts);
  EXPECT_EQ(texts(findAlarms(Facts, 10, StallSeconds - 0.5)), std::vector<std::string>{});
  EXPECT_EQ(texts(findAlarms(Facts, 10, 45)), std::vector<std::string>{"stalled: the run has not grown for 45 s"});
}

// A window of run time is whole bins of 2^30 steps, from one to 64.
TEST(Alarms, WindowBinsFollowTheTick) {
  const struct {
    double seconds;
    std::uint64_t tick;
    std::size_t bins;
  } cases[] = {{60, 10, 6}, {600, 10, 56}, {1, 10, 1}, {600, 1, 64}, {60, 1000, 1}, {10.73741824, 10, 1}, {10.74, 10, 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + " s at " + std::to_string(c.tick) + " ns");
    EXPECT_EQ(windowBinsFor(c.seconds, c.tick), c.bins);
  }
}

}  // namespace
