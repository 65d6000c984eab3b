// A followed or watched check whose outputs misbehave (a reader that stops
// reading, a FIFO with no reader, a reader gone), whose run file is cut and
// written anew or deleted, or which is ended by one signal or two: it ends
// when it should, with the status and message it should, and leaves nothing
// half (no half line, no half page, no temporary file).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "block_builder.h"
#include "report/json_reader.h"
#include "run_program.h"

namespace {

// A bound on every wait for the program, far past what a loaded machine
// needs: a wait that reaches it is a failure, not a signal sent anyway.
constexpr auto Patience = std::chrono::seconds(60);

/// Waits until `done()`, within Patience; whether it came.
template <typename Done>
bool within(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + Patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

/// The state letter of process `pid` (R, S, T, Z...), "" once it is gone.
std::string stateOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? "" : line.substr(close + 2, 1);
}

/// True if `pid` ends (left a zombie for its parent) within Patience; else
/// it is killed, so that the test fails rather than hangs.
bool endsOrIsKilled(pid_t pid) {
  const bool ended = within([&] {
    const std::string state = stateOf(pid);
    return state == "Z" || state.empty();
  });
  if (!ended) kill(pid, SIGKILL);
  return ended;
}

/// Waits until `pid` has read `path` up to byte `bytes` (its read offset).
bool readTo(pid_t pid, const std::string &path, std::uint64_t bytes) {
  return within([&] { return readOffsetOf(pid, path) >= bytes; });
}

/// `blocks` blocks of a small run, each with an ADC item and a SYNC100 time
/// of `first` + its number, and a PAUSE or RESUME.
std::string runOf(int blocks, std::uint32_t first = 0) {
  std::string bytes;
  for (int b = 0; b < blocks; ++b) {
    const std::uint32_t t = first + static_cast<std::uint32_t>(b);
    bytes += blockBytes({{t}, {}, {{infoWord(1, 4, t), 0}, {adcWord(1, 1, 2, 3, t), 5}, {infoWord(1, b % 2 ? 3 : 2, 0), 0}}});
  }
  return bytes;
}

/// The lines of `text` after the filling a filled pipe held (lines of 'x').
std::string afterFilling(const std::string &out) {
  std::size_t at = 0;
  while (at < out.size() && out[at] == 'x') {
    const std::size_t end = out.find('\n', at);
    if (end == std::string::npos) return out.substr(at);
    at = end + 1;
  }
  return out.substr(at);
}

/// The names in `dir`, sorted.
std::vector<std::string> namesIn(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool hasHdf5Module() {
  const std::string program = OXELCHECK_PATH;
  return access((program.substr(0, program.rfind('/')) + "/oxelcheck-hdf5.so").c_str(), R_OK) == 0;
}

/// The JSON document `line`, or a failure.
JsonValue document(const std::string &line) {
  JsonValue value;
  std::size_t at = 0;
  EXPECT_EQ(readJson(line, value, at), nullptr) << line.substr(0, 200);
  return value;
}

/// Until the program has written a whole first line to standard output:
/// a ProgramRun's onOutput sets it, the test's thread waits on it.
struct FirstLine {
  std::atomic<bool> seen{false};
  std::function<void(const std::string &)> watcher() {
    return [this](const std::string &out) {
      if (out.find('\n') != std::string::npos) seen = true;
    };
  }
  bool wait() {
    return within([&] { return seen.load(); });
  }
};

constexpr const char *GivenUp = "oxelcheck: write error: still blocked after the signal: output given up\n";

// Standard output that nobody reads (a full pipe), and a page beside it: the
// page goes on being published while the JSON lines wait, and the signal
// ends the run about a second later, the output given up, status 17; the
// page is final and whole, and nothing half went into the pipe.
TEST(LiveHazards, AStalledReaderOfTheLinesStopsNeitherThePageNorTheEnd) {
  TempDir dir;
  const std::string path = dir.write("run.dat", runOf(2));
  const std::string page = dir.path() + "/page.html";
  ProgramRun run{.args = {"--check", "--follow", "--every=0.2", "--json", "--html=page.html", "-f", "run.dat"},
                 .workDir = dir.path(),
                 .stdoutFilled = true};
  bool published = false, grown = false, ended = false;
  run.alongside = [&](pid_t pid) {
    // A page of the first two blocks, then of the third once it is appended:
    // live pages go on although the lines cannot.
    published = within([&] { return fileBytes(page).find("content=\"2\"") != std::string::npos; });
    std::ofstream(path, std::ios::binary | std::ios::app) << runOf(3).substr(2 * 65536);
    grown = within([&] { return fileBytes(page).find("content=\"3\"") != std::string::npos; });
    kill(pid, SIGINT);
    ended = endsOrIsKilled(pid);
  };
  const ProgramResult result = runProgram(run);
  EXPECT_TRUE(published);
  EXPECT_TRUE(grown);
  EXPECT_TRUE(ended);
  EXPECT_EQ(result.err, GivenUp);
  EXPECT_EQ(result.status, 17);
  EXPECT_EQ(afterFilling(result.out), "");
  const std::string final = fileBytes(page);
  EXPECT_NE(final.find("<meta name=\"oxelcheck-live\" content=\"no\">"), std::string::npos);
  EXPECT_NE(final.find("Final: the run ended at a signal, 3 blocks"), std::string::npos);
  EXPECT_TRUE(final.ends_with("</html>\n"));
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"page.html", "run.dat"}));
}

// The page a FIFO that nobody opens: the JSON lines go on, and the signal
// ends the run about a second later, the page given up, status 17.
TEST(LiveHazards, APageIntoAFifoWithNoReaderIsGivenUp) {
  TempDir dir;
  dir.write("run.dat", runOf(2));
  ASSERT_EQ(mkfifo((dir.path() + "/page.fifo").c_str(), 0600), 0);
  ProgramRun run{.args = {"--check", "--follow", "--every=0.2", "--json", "--html=page.fifo", "-f", "run.dat"},
                 .workDir = dir.path()};
  std::atomic<bool> lines{false};
  bool ended = false;
  run.onOutput = [&](const std::string &out) {
    // Two live lines: the page of the first snapshot held up neither.
    if (std::count(out.begin(), out.end(), '\n') >= 2) lines = true;
  };
  run.alongside = [&](pid_t pid) {
    lines = within([&] { return lines.load(); });
    kill(pid, SIGTERM);
    ended = endsOrIsKilled(pid);
  };
  const ProgramResult result = runProgram(run);
  EXPECT_TRUE(lines);
  EXPECT_TRUE(ended);
  EXPECT_EQ(result.err, "oxelcheck: page.fifo: still blocked after the signal: output given up\n");
  EXPECT_EQ(result.status, 17);
}

// `| head -1`: the reader of the lines goes away. The run ends at once by
// itself, the page final and whole, with the write error and status 17.
TEST(LiveHazards, AReaderThatWentAwayEndsTheRunWithThePageWritten) {
  TempDir dir;
  dir.write("run.dat", runOf(2));
  const std::string page = dir.path() + "/page.html";
  ProgramRun run{.args = {"--check", "--follow", "--every=0.2", "--json", "--html=page.html", "-f", "run.dat"},
                 .workDir = dir.path(),
                 .stdoutLimit = 1};
  bool ended = false;
  run.alongside = [&](pid_t pid) { ended = endsOrIsKilled(pid); };
  const ProgramResult result = runProgram(run);
  EXPECT_TRUE(ended);
  EXPECT_EQ(result.err, "oxelcheck: write error: Broken pipe\n");
  EXPECT_EQ(result.status, 17);
  const std::string final = fileBytes(page);
  EXPECT_NE(final.find("Final: the run ended at standard output closed, 2 blocks"), std::string::npos);
  EXPECT_TRUE(final.ends_with("</html>\n"));
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"page.html", "run.dat"}));
}

// A second signal while the output is blocked gives it up at once: status
// 17, not a death by the signal, and what went into the pipe is whole lines.
// With SIGALRM blocked the grace never ends: only the second signal can end
// the run. It is sent once the grace's SIGALRM is pending, when the first
// has been handled.
TEST(LiveHazards, ASecondSignalGivesUpTheOutputAndLeavesNoHalfLine) {
  const struct {
    const char *name;
    std::vector<std::string> args;
    std::size_t room;  // left in the pipe: less than a line
  } cases[] = {
      {"followed, JSON lines", {"--check", "--follow", "--every=0.2", "--json", "-f", "run.dat"}, 1000},
      {"followed, JSON lines, a full pipe", {"--check", "--follow", "--every=0.2", "--json", "-f", "run.dat"}, 0},
      {"followed, the text report", {"--check", "--follow", "-f", "run.dat"}, 30},
      {"followed listing", {"--follow", "-f", "run.dat"}, 30},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.write("run.dat", runOf(2));
    ProgramRun run{.args = c.args, .workDir = dir.path(), .blockedSignals = {SIGALRM}, .stdoutRoom = c.room,
                   .stdoutFilled = true};
    bool read = false, pending = false, ended = false;
    run.alongside = [&](pid_t pid) {
      read = readTo(pid, path, 2 * 65536);
      kill(pid, SIGTERM);
      pending = within([&] {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
          if (line.rfind("ShdPnd:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGALRM - 1) & 1) != 0;
        return false;
      });
      kill(pid, SIGINT);
      ended = endsOrIsKilled(pid);
    };
    const ProgramResult result = runProgram(run);
    EXPECT_TRUE(read);
    EXPECT_TRUE(pending);
    EXPECT_TRUE(ended);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 17);
    EXPECT_EQ(result.err, GivenUp);
    const std::string written = afterFilling(result.out);
    EXPECT_TRUE(written.empty() || written.back() == '\n') << written.size() << " bytes";
  }
}

// A followed run file that is cut and written anew while the follower is
// stopped (Ctrl-Z, then fg) grows past what was read: it is not the run
// that was read, and ends as a truncated run does, with the report of what
// was read. Deleted, it is said to be, at once.
TEST(LiveHazards, AFollowedFileRewrittenWhileStoppedOrDeletedEndsTheRun) {
  const struct {
    const char *name;
    std::vector<std::string> args;
    bool remove;
    const char *err;
  } cases[] = {
      {"check, rewritten", {"--check", "--follow", "-f", "run.dat"}, false,
       "oxelcheck: run.dat: truncated while being followed\n"},
      {"listing, rewritten", {"--follow", "-f", "run.dat"}, false,
       "oxelcheck: run.dat: truncated while being followed\n"},
      {"watched check, rewritten", {"--check", "--follow", "--every=0.2", "-f", "run.dat"}, false,
       "oxelcheck: run.dat: truncated while being followed\n"},
      {"check, deleted", {"--check", "--follow", "-f", "run.dat"}, true,
       "oxelcheck: run.dat: deleted while being followed\n"},
      {"listing, deleted", {"--follow", "-f", "run.dat"}, true, "oxelcheck: run.dat: deleted while being followed\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.write("run.dat", runOf(2));
    std::vector<std::string> plain = c.args;
    plain.erase(std::find(plain.begin(), plain.end(), "--follow"));
    plain.erase(std::remove(plain.begin(), plain.end(), "--every=0.2"), plain.end());
    const ProgramResult before = runProgram({.args = plain, .workDir = dir.path()});
    ProgramRun run{.args = c.args, .workDir = dir.path()};
    bool read = false, stopped = false, ended = false;
    run.alongside = [&](pid_t pid) {
      read = readTo(pid, path, 2 * 65536);
      if (c.remove) {
        unlink(path.c_str());
      } else {
        kill(pid, SIGSTOP);
        stopped = within([&] { return stateOf(pid) == "T"; });
        // Another run of four blocks under the same name, in the same file.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << runOf(4, 1000);
        kill(pid, SIGCONT);
      }
      ended = endsOrIsKilled(pid);
    };
    const ProgramResult result = runProgram(run);
    EXPECT_TRUE(read);
    EXPECT_TRUE(stopped || c.remove);
    EXPECT_TRUE(ended);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, 16);
    EXPECT_EQ(result.out, before.out);
  }
}

// --every without --follow, of a run through a FIFO that a signal ends: the
// live lines reach their reader while the check runs; the last line is not
// live, and the page says the run ended at a signal and refreshes no more.
TEST(LiveHazards, AWatchedRunEndedByASignalSaysSo) {
  TempDir dir;
  const std::string fifo = dir.path() + "/run.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string page = dir.path() + "/page.html";
  FirstLine first;
  ProgramRun run{.args = {"--check", "--every=0.2", "--json", "--html=page.html", "-f", "run.fifo"},
                 .workDir = dir.path(),
                 .onOutput = first.watcher()};
  bool seen = false;
  run.alongside = [&](pid_t pid) {
    const int writer = open(fifo.c_str(), O_WRONLY);
    const std::string bytes = runOf(3);
    const bool written = writer >= 0 && write(writer, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    // A live line, read from the pipe while the check runs and its writer is open.
    seen = written && first.wait();
    kill(pid, SIGINT);
    endsOrIsKilled(pid);
    close(writer);
  };
  const ProgramResult result = runProgram(run);
  EXPECT_TRUE(seen);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 0);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < result.out.size();) {
    const std::size_t end = result.out.find('\n', at);
    lines.push_back(result.out.substr(at, end - at));
    at = end == std::string::npos ? result.out.size() : end + 1;
  }
  ASSERT_GE(lines.size(), 2u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    const JsonValue line = document(lines[i]);
    ASSERT_NE(line.member("live"), nullptr);
    EXPECT_EQ(line.member("live")->boolean, i + 1 < lines.size());
  }
  EXPECT_EQ(document(lines.back()).member("file")->member("blocks")->integer, 3);
  const std::string final = fileBytes(page);
  EXPECT_NE(final.find("<meta name=\"oxelcheck-live\" content=\"no\">"), std::string::npos);
  EXPECT_EQ(final.find("http-equiv=\"refresh\""), std::string::npos);
  EXPECT_NE(final.find("Final: the run ended at a signal, 3 blocks"), std::string::npos);
}

// SIGTERM, SIGHUP or SIGINT while an HDF5 file, a page and live pages are
// written: no temporary file of either is left.
TEST(LiveHazards, ASignalLeavesNoTemporaryOfAnyOutput) {
  if (!hasHdf5Module()) GTEST_SKIP() << "this build has no HDF5 module";
  for (const int signal : {SIGTERM, SIGHUP, SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    TempDir dir;
    const std::string fifo = dir.path() + "/run.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string page = dir.path() + "/page.html";
    ProgramRun run{.args = {"--check", "--hdf5=out.h5", "--html=page.html", "--every=0.2", "-f", "run.fifo"},
                   .workDir = dir.path()};
    bool published = false;
    run.alongside = [&](pid_t pid) {
      const int writer = open(fifo.c_str(), O_WRONLY);
      const std::string bytes = runOf(3);
      if (writer >= 0 && write(writer, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()))
        published = within([&] { return fileBytes(page).find("content=\"3\"") != std::string::npos; });
      kill(pid, signal);
      endsOrIsKilled(pid);
      close(writer);
    };
    const ProgramResult result = runProgram(run);
    EXPECT_TRUE(published);
    const std::vector<std::string> left = namesIn(dir.path());
    for (const std::string &name : left) EXPECT_NE(name[0], '.') << name;
  }
}

}  // namespace
