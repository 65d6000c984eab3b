// --follow on a run still being written: a writer appends blocks in uneven
// pieces while the program follows; a signal ends it, and what it printed is
// what it prints for the file as it finally stood.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "block_builder.h"
#include "io/block_source.h"
#include "run_program.h"

namespace {

// A bound on every wait for the program, far past what a loaded machine
// needs: a wait that reaches it is a failure, not a signal sent anyway.
constexpr auto Patience = std::chrono::seconds(60);

/// Waits until `pid` has read the file `path` up to byte `bytes` (its read
/// offset there, not whatever else it reads): false if it never does.
bool readTo(pid_t pid, const std::string &path, std::uint64_t bytes) {
  const auto deadline = std::chrono::steady_clock::now() + Patience;
  while (readOffsetOf(pid, path) < bytes) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool hasHdf5Module() {
  const std::string program = OXELCHECK_PATH;
  return access((program.substr(0, program.rfind('/')) + "/oxelcheck-hdf5.so").c_str(), R_OK) == 0;
}

/// True once signal `signal` is pending for process `pid`, within Patience.
bool pendingWithin(pid_t pid, int signal) {
  const auto deadline = std::chrono::steady_clock::now() + Patience;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("ShdPnd:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0)
        return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

/// True if `pid` ends (and is left a zombie for its parent) within Patience.
bool ends(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + Patience;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field, state;
    stat >> field >> field >> state;  // pid, (name), state
    if (state == "Z" || state.empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

/// Appends `bytes` to `path` in pieces of uneven sizes, with pauses between.
void appendInPieces(const std::string &path, const std::string &bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  const std::size_t pieces[] = {1, 24, 40000, 65536, 3, 100000, 7777};
  for (std::size_t at = 0, i = 0; fd >= 0 && at < bytes.size(); ++i) {
    const std::size_t piece = std::min(pieces[i % std::size(pieces)], bytes.size() - at);
    if (write(fd, bytes.data() + at, piece) != static_cast<ssize_t>(piece)) break;
    at += piece;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  close(fd);
}

std::string runOf(int blocks, int from = 0) {
  std::string bytes;
  for (int b = from; b < from + blocks; ++b)
    bytes += blockBytes({{static_cast<std::uint32_t>(b)}, {}, {{infoWord(1, 4, static_cast<std::uint32_t>(b)), 0},
                                                              {adcWord(1, 1, 2, 3, static_cast<std::uint32_t>(b)), 5},
                                                              {infoWord(1, b % 2 ? 3 : 2, 0), 0}}});
  return bytes;
}

struct FollowCase {
  const char *name;
  std::vector<std::string> args;
  int signal;
  std::string startWith;  // in the file before the program starts
  std::string appended;
  std::string lastLine;  // of standard output, written out here
};

TEST(Follow, EndsOnASignalWithWhatTheFinalFileGives) {
  const std::string first = runOf(2), more = runOf(7).substr(2 * 65536), tail(1000, '\x01');
  // The last line of each, as the final file gives it: 7 blocks, each with a
  // rising SYNC100 time and a PAUSE or, in every second block, a RESUME;
  // the last block's PAUSE has no RESUME after it.
  const std::string seven = "reading data file terminated after 7 blocks with bytes = 0\n";
  const std::string oneNote = "run.dat: sound: no problems, 1 note\n";
  const FollowCase cases[] = {
      {"listing, SIGTERM", {"--follow", "-f", "run.dat"}, SIGTERM, first, more, seven},
      {"listing from an empty file, SIGINT, a partial block held", {"--follow", "-f", "run.dat"}, SIGINT, "",
       first + more + tail, "reading data file terminated after 7 blocks with bytes = 1000\n"},
      {"listing of blocks 3 on", {"--follow", "--blocks=3-", "-f", "run.dat"}, SIGTERM, first, more,
       "reading data file terminated after 5 blocks with bytes = 0\n"},
      {"listing, SIGHUP", {"--follow", "-f", "run.dat"}, SIGHUP, first, more, seven},
      {"listing of blocks 4 on, from a file of 2", {"--follow", "--blocks=4-", "-f", "run.dat"}, SIGTERM, first, more,
       "reading data file terminated after 4 blocks with bytes = 0\n"},
      {"check, SIGINT", {"--check", "--follow", "-f", "run.dat"}, SIGINT, first, more, oneNote},
      {"check, SIGHUP", {"--check", "--follow", "-f", "run.dat"}, SIGHUP, first, more, oneNote},
      {"check of blocks 4 on, from a file of 2", {"--check", "--follow", "--blocks=4-", "-f", "run.dat"}, SIGTERM, first,
       more, oneNote},
      {"check with a partial block held", {"--check", "--follow", "-f", "run.dat"}, SIGTERM, first, more + tail,
       "run.dat: DAMAGED: 1 problem, 1 note\n"},
  };

  for (const FollowCase &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.write("run.dat", c.startWith);
    const std::string final = c.startWith + c.appended;
    ProgramRun run{.args = c.args, .workDir = dir.path()};
    bool read = false;
    run.alongside = [&](pid_t pid) {
      appendInPieces(path, c.appended);
      // Read to the end: what is read is walked before the signal ends the run.
      read = readTo(pid, path, final.size());
      kill(pid, c.signal);
    };
    const ProgramResult followed = runProgram(run);
    EXPECT_TRUE(read);
    std::vector<std::string> plain = c.args;
    plain.erase(std::find(plain.begin(), plain.end(), "--follow"));
    const ProgramResult expected = runProgram({.args = plain, .workDir = dir.path()});
    EXPECT_EQ(followed.out, expected.out);
    ASSERT_GE(followed.out.size(), c.lastLine.size());
    EXPECT_EQ(followed.out.substr(followed.out.size() - c.lastLine.size()), c.lastLine);
    EXPECT_EQ(followed.err, "");
    EXPECT_EQ(followed.status, expected.status);
    EXPECT_EQ(followed.signal, 0);
  }
}

TEST(Follow, TruncatedOrReplacedFileEndsTheRunWithWhatWasRead) {
  struct Case {
    bool replace;
    std::vector<std::string> args;
    std::string outEnd;  // the end of standard output; "report": the check's of the two blocks
  };
  const std::string listed = "reading data file terminated after 2 blocks with bytes = 0\n";
  std::vector<Case> cases = {
      {false, {"--follow", "-f", "run.dat"}, listed},
      {true, {"--follow", "-f", "run.dat"}, listed},
      {false, {"--check", "--follow", "-f", "run.dat"}, "report"},
      {true, {"--check", "--follow", "-f", "run.dat"}, "report"},
  };
  // An export of a run cut short holds what was read, as the listing and the report do.
  if (hasHdf5Module())
    for (const bool replace : {false, true}) {
      cases.push_back({replace, {"--follow", "--hdf5=out.h5", "-f", "run.dat"}, ""});
      cases.push_back({replace, {"--check", "--follow", "--hdf5=out.h5", "-f", "run.dat"}, "report"});
    }
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.replace ? "replaced: " : "truncated: ") + commandLine(c.args));
    TempDir dir;
    const std::string path = dir.write("run.dat", runOf(2));
    dir.write("out.h5", "the old file\n");
    // What the check says of the two blocks it read.
    const ProgramResult before = runProgram({.args = {"--check", "-f", "run.dat"}, .workDir = dir.path()});
    ProgramRun run{.args = c.args, .workDir = dir.path()};
    bool read = false, ended = false;
    run.alongside = [&](pid_t pid) {
      read = readTo(pid, path, 2 * 65536);
      if (c.replace) {
        const std::string other = dir.write("other.dat", runOf(1));
        std::rename(other.c_str(), path.c_str());
      } else {
        truncate(path.c_str(), 100);
      }
      // Should it not notice, end it anyway, so that the test fails rather than hangs.
      ended = ends(pid);
      if (!ended) kill(pid, SIGKILL);
    };
    const ProgramResult result = runProgram(run);
    EXPECT_TRUE(read);
    EXPECT_TRUE(ended);
    EXPECT_EQ(result.err, c.replace ? "oxelcheck: run.dat: replaced while being followed\n"
                                    : "oxelcheck: run.dat: truncated while being followed\n");
    const std::string expected = c.outEnd == "report" ? before.out : c.outEnd;
    ASSERT_GE(result.out.size(), expected.size());
    EXPECT_EQ(result.out.substr(result.out.size() - expected.size()), expected);
    EXPECT_EQ(result.status, 16);
    const bool exported = std::find(c.args.begin(), c.args.end(), "--hdf5=out.h5") != c.args.end();
    EXPECT_EQ(fileBytes(dir.path() + "/out.h5").substr(0, 8), exported ? "\x89HDF\r\n\x1a\n" : "the old ");
    std::vector<std::string> left;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path())) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"out.h5", "run.dat"}));
  }
}

TEST(Follow, ASignalEndsARunWhoseReaderStoppedReading) {
  // Four blocks of ADC items list to some 3 MB, more than any pipe holds.
  std::string bytes;
  for (int b = 0; b < 4; ++b) bytes += blockBytes({{}, {}, std::vector<DataItem>(8000, {adcWord(1, 2, 3, 4, 5), 6})});
  TempDir dir;
  dir.write("run.dat", bytes);
  const struct {
    const char *name;
    std::vector<int> signals;  // sent one after the other
    std::vector<int> blocked;  // in the program from its start
  } cases[] = {
      {"one signal: the output is given up when the grace is over", {SIGTERM}, {}},
      // With SIGALRM blocked the grace never ends: only the second signal can
      // end the run. It is sent once the grace's SIGALRM is pending, when the
      // first has been handled: two at once could be taken as one.
      {"a second signal: given up at once", {SIGTERM, SIGINT}, {SIGALRM}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run{.args = {"--follow", "-f", "run.dat"}, .workDir = dir.path(), .blockedSignals = c.blocked,
                   .stdoutStall = 4096};
    bool read = false, ended = false;
    run.alongside = [&](pid_t pid) {
      read = readTo(pid, dir.path() + "/run.dat", 65536);
      for (std::size_t i = 0; i < c.signals.size(); ++i) {
        if (i > 0) read = read && pendingWithin(pid, SIGALRM);
        kill(pid, c.signals[i]);
      }
      // The grace for blocked output is a second; far more is allowed here,
      // so that a loaded machine cannot fail the test.
      ended = ends(pid);
      if (!ended) kill(pid, SIGKILL);
    };
    const ProgramResult result = runProgram(run);
    EXPECT_TRUE(read);
    EXPECT_TRUE(ended);
    EXPECT_EQ(result.err, "oxelcheck: write error: still blocked after the signal: output given up\n");
    EXPECT_EQ(result.status, 17);
    EXPECT_EQ(result.signal, 0);
  }
}

/// The signals that thread `tid` of `pid` blocks, from /proc.
std::uint64_t blockedSignals(pid_t pid, const std::string &tid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + tid + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  return 0;
}

TEST(Follow, TheSignalGoesToTheReadingThread) {
  // A walker that took it would leave the reader waiting for the file to
  // grow until its next look, and the run would end late.
  TempDir dir;
  dir.write("run.dat", runOf(2));
  ProgramRun run{.args = {"--check", "--follow", "--threads=3", "-f", "run.dat"}, .workDir = dir.path()};
  std::uint64_t reader = ~std::uint64_t{0};
  std::vector<std::uint64_t> walkers;
  bool read = false;
  run.alongside = [&](pid_t pid) {
    read = readTo(pid, dir.path() + "/run.dat", 2 * 65536);
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      const std::string tid = task.path().filename();
      if (tid == std::to_string(pid))
        reader = blockedSignals(pid, tid);
      else
        walkers.push_back(blockedSignals(pid, tid));
    }
    kill(pid, SIGTERM);
  };
  const ProgramResult result = runProgram(run);
  EXPECT_TRUE(read);
  EXPECT_EQ(result.status, 0);
  const std::uint64_t ending = std::uint64_t{1} << (SIGINT - 1) | std::uint64_t{1} << (SIGTERM - 1) |
                               std::uint64_t{1} << (SIGHUP - 1);
  EXPECT_EQ(reader & ending, 0u);
  EXPECT_EQ(walkers.size(), 3u);
  for (std::uint64_t blocked : walkers) EXPECT_EQ(blocked & ending, ending);
}

TEST(Follow, AnHdf5FileIsWrittenWhenTheRunEnds) {
  if (!hasHdf5Module()) GTEST_SKIP() << "this build has no HDF5 module";
  TempDir dir;
  const std::string path = dir.write("run.dat", runOf(2));
  ProgramRun run{.args = {"--follow", "--hdf5=followed.h5", "-f", "run.dat"}, .workDir = dir.path()};
  bool read = false;
  run.alongside = [&](pid_t pid) {
    appendInPieces(path, runOf(5).substr(2 * 65536));
    read = readTo(pid, path, 5 * 65536);
    kill(pid, SIGTERM);
  };
  const ProgramResult followed = runProgram(run);
  EXPECT_TRUE(read);
  EXPECT_EQ(followed.out, "");
  EXPECT_EQ(followed.err, "");
  EXPECT_EQ(followed.status, 0);
  // The same bytes as the file of the run as it finally stood.
  const ProgramResult plain = runProgram({.args = {"--hdf5=plain.h5", "-f", "run.dat"}, .workDir = dir.path()});
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(fileBytes(dir.path() + "/followed.h5"), fileBytes(dir.path() + "/plain.h5"));
}

TEST(Follow, ProgressCountsTheBlocksSoFar) {
  TempDir dir;
  dir.write("run.dat", runOf(2));
  for (const char *mode : {"--check", "--progress"}) {
    SCOPED_TRACE(mode);
    ProgramRun run{.args = {mode, "--follow", "-f", "run.dat"}, .workDir = dir.path(), .stderrTerminal = true};
    bool read = false;
    run.alongside = [&](pid_t pid) {
      read = readTo(pid, dir.path() + "/run.dat", 2 * 65536);
      kill(pid, SIGTERM);
    };
    const ProgramResult result = runProgram(run);
    EXPECT_TRUE(read);
    // Drawn before anything is read, erased at the end; the lines between come with time.
    const std::string first = "\roxelcheck: following, 0 blocks so far\033[K";
    EXPECT_EQ(result.err.substr(0, first.size()), first);
    ASSERT_GE(result.err.size(), 4u);
    EXPECT_EQ(result.err.substr(result.err.size() - 4), "\r\033[K");
    EXPECT_EQ(result.signal, 0);
  }
}

TEST(Follow, OnAPipeChangesNothing) {
  const std::string bytes = runOf(3) + std::string(10, 'x');
  const ProgramResult followed = runProgram({.args = {"--follow", "-f", "/dev/stdin"}, .input = bytes, .inputPiece = 9000});
  const ProgramResult plain = runProgram({.args = {"-f", "/dev/stdin"}, .input = bytes});
  EXPECT_EQ(followed.out, plain.out);
  EXPECT_EQ(followed.status, 0);
}

// A followed listing that waits for the file to grow has written out what it
// listed so far: a reader sees each block as it comes, not at the end.
TEST(Follow, ListingSoFarIsOutBeforeTheWait) {
  TempDir dir;
  dir.write("run.dat", runOf(2));
  const ProgramResult plain = runProgram({.args = {"-f", "run.dat"}, .workDir = dir.path()});
  // The listing of the two blocks, less its last line, the summary.
  const std::string blocks = plain.out.substr(0, plain.out.rfind('\n', plain.out.size() - 2) + 1);
  const std::string out = dir.path() + "/listing.txt";
  ProgramRun run{.args = {"--follow", "-f", "run.dat"}, .workDir = dir.path(), .stdoutFile = out};
  bool listed = false;
  run.alongside = [&](pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + Patience;
    while (!listed && std::chrono::steady_clock::now() < deadline) {
      listed = fileBytes(out) == blocks;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGTERM);
  };
  const ProgramResult result = runProgram(run);
  EXPECT_TRUE(listed);
  EXPECT_EQ(fileBytes(out), plain.out);
  EXPECT_EQ(result.status, 0);
}

// The file changing while a block is taken, as a writer that starts again
// does at that moment, or as it does under a reader stopped (Ctrl-Z) after
// it looked at the file and before it read on: the blocks read next are
// handed on only while they are the run's.
TEST(Follow, BlocksWrittenOverTheRunWhileOneIsTakenAreNotTheRuns) {
  struct Case {
    const char *name;
    std::string after;   // the whole file, from the taking of block 2 on
    std::int64_t taken;  // blocks handed on
    FollowWait end;
  } cases[] = {
      {"grown", runOf(4), 4, FollowWait::Interrupted},
      {"written anew, longer", runOf(4, 1000), 2, FollowWait::Truncated},
      {"written anew, as long", runOf(2, 1000), 2, FollowWait::Truncated},
      {"cut", runOf(1), 2, FollowWait::Truncated},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.write("run.dat", runOf(2));
    BlockSource source;
    ASSERT_EQ(source.open(path.c_str()), 0);
    source.follow();
    // Past the blocks the file can come to have, the wait ends as at a signal.
    std::atomic<bool> stop = false;
    source.followStoppedBy(&stop);
    struct Taker {
      const Case &c;
      const std::string &path;
      std::atomic<bool> &stop;
      std::int64_t taken = 0;
      bool takeBlock(const std::uint32_t *, std::int64_t number) {
        taken = number;
        if (number == 2) std::ofstream(path, std::ios::binary | std::ios::trunc) << c.after;
        if (number == 4) stop = true;
        return true;
      }
    } taker{c, path, stop};
    std::uint32_t buffer[65536 / 4];
    const BlockLoopEnd end = source.readInOrder(BlockTaker::of(taker), {}, buffer);
    EXPECT_EQ(taker.taken, c.taken);
    EXPECT_EQ(end.blocks, c.taken);
    EXPECT_EQ(end.followEnd, c.end);
  }
}

}  // namespace
