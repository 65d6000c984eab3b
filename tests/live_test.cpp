// The check watched while it runs (--every): JSON Lines whose last line is
// the plain --json document but for "live" and "as_of", and pages that say
// what they cover, the final one the plain page but for those lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "first_difference.h"
#include "report/json_reader.h"
#include "run_program.h"

namespace {

/// Whether two JSON values are the same, members in the same order.
bool same(const JsonValue &a, const JsonValue &b) {
  if (a.type != b.type || a.boolean != b.boolean || a.text != b.text || a.whole != b.whole || a.integer != b.integer ||
      (a.number != b.number) || a.elements.size() != b.elements.size() || a.members.size() != b.members.size())
    return false;
  for (std::size_t i = 0; i < a.elements.size(); ++i)
    if (!same(a.elements[i], b.elements[i])) return false;
  for (std::size_t i = 0; i < a.members.size(); ++i)
    if (a.members[i].first != b.members[i].first || !same(a.members[i].second, b.members[i].second)) return false;
  return true;
}

/// The lines of `text`, each without its newline.
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

class Live : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(runProgram({.path = OXELGEN_PATH, .argv0 = "oxelgen", .args = {"run", dir.path() + "/run.dat", "20", "9"}})
                  .status,
              0);
  }
  ProgramResult check(std::vector<std::string> args) {
    args.insert(args.begin(), "--check");
    args.insert(args.end(), {"-f", "run.dat"});
    return runProgram({.args = args, .workDir = dir.path()});
  }
  TempDir dir;
};

TEST_F(Live, LastJsonLineIsThePlainDocumentStamped) {
  // The run as its own reference: flagged, and every module good.
  ASSERT_EQ(runProgram({.args = {"--check", "--json", "-f", "run.dat"}, .workDir = dir.path(), .stdoutFile = dir.path() + "/run.json"}).status, 0);
  // Through a FIFO whose writer holds it open until a live line has been
  // read from the pipe: the check runs past its first snapshots.
  const std::string fifo = dir.path() + "/run.fifo", bytes = fileBytes(dir.path() + "/run.dat");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::vector<std::string> &extra : {std::vector<std::string>{}, {"--reference=run.json", "--threads=3"}}) {
    SCOPED_TRACE(commandLine(extra));
    std::vector<std::string> args = extra;
    args.insert(args.begin(), "--check");
    args.insert(args.end(), {"--json", "-f", "run.fifo"});
    std::thread feeder = feedFifo(fifo, bytes, 65536);
    const ProgramResult whole = runProgram({.args = args, .workDir = dir.path()});
    feeder.join();
    args.insert(args.begin() + 1, "--every=0.2");
    std::atomic<bool> lineRead{false};
    bool seen = false;
    ProgramRun run{.args = args, .workDir = dir.path(),
                   .onOutput = [&](const std::string &out) { lineRead = lineRead || out.find('\n') != std::string::npos; }};
    run.alongside = [&](pid_t) {
      const int writer = open(fifo.c_str(), O_WRONLY);
      if (writer < 0) return;
      seen = write(writer, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!lineRead && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      seen = seen && lineRead;
      close(writer);
    };
    const ProgramResult watched = runProgram(run);
    EXPECT_TRUE(seen);
    EXPECT_EQ(watched.status, whole.status);
    EXPECT_EQ(watched.err, "");
    const std::vector<std::string> got = lines(watched.out);
    // A live line at least, then the last.
    ASSERT_GE(got.size(), 2u);
    JsonValue last, expected;
    std::size_t at = 0;
    ASSERT_EQ(readJson(got.back(), last, at), nullptr) << got.back().substr(0, 200);
    at = 0;
    ASSERT_EQ(readJson(whole.out, expected, at), nullptr);
    // "live": false and "as_of" just after "version", then the plain document's members.
    ASSERT_GE(last.members.size(), 5u);
    EXPECT_EQ(last.members[3].first, "live");
    EXPECT_EQ(last.members[3].second.type, JsonValue::Type::Boolean);
    EXPECT_FALSE(last.members[3].second.boolean);
    EXPECT_EQ(last.members[4].first, "as_of");
    EXPECT_EQ(last.members[4].second.text.size(), std::string("2026-12-19T01:02:03Z").size());
    EXPECT_EQ(last.members[4].second.text.back(), 'Z');
    last.members.erase(last.members.begin() + 3, last.members.begin() + 5);
    EXPECT_TRUE(same(last, expected));
    // Every line before it is a live snapshot.
    for (std::size_t i = 0; i + 1 < got.size(); ++i) {
      SCOPED_TRACE(i);
      JsonValue line;
      at = 0;
      ASSERT_EQ(readJson(got[i], line, at), nullptr);
      ASSERT_NE(line.member("live"), nullptr);
      EXPECT_TRUE(line.member("live")->boolean);
    }
  }
}

TEST_F(Live, FinalPageIsThePlainPageWithWhatItCovers) {
  ASSERT_EQ(check({"--html=plain.html"}).status, 0);
  ASSERT_EQ(check({"--every=0.2", "--html=watched.html"}).status, 0);
  std::string plain = fileBytes(dir.path() + "/plain.html");
  const std::string watched = fileBytes(dir.path() + "/watched.html");
  const std::string head = "<meta charset=\"utf-8\">\n";
  plain.insert(plain.find(head) + head.size(),
               "<meta name=\"oxelcheck-blocks\" content=\"20\">\n<meta name=\"oxelcheck-live\" content=\"no\">\n");
  plain.insert(plain.find("<main>\n") + 7,
               "<p class=\"live\" id=\"live\">Final: the run ended at the end of the file, 20 blocks, 0.735 s of run time "
               "(a SYNC100 step taken as 10 ns)</p>\n");
  EXPECT_TRUE(watched == plain) << firstDifference(watched, plain);
}

/// The blocks a page says it covers (its oxelcheck-blocks), or -1 where
/// there is no page yet; a page that is not whole fails the test.
std::int64_t pageBlocks(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return -1;
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(page.ends_with("</html>\n")) << page.size() << " bytes";
  const std::string meta = "<meta name=\"oxelcheck-blocks\" content=\"";
  const std::size_t at = page.find(meta);
  EXPECT_NE(at, std::string::npos);
  return at == std::string::npos ? -1 : std::stoll(page.substr(at + meta.size()));
}

// A run that grows while followed: each page read is whole, covers no fewer
// blocks than the one before, and catches up with what was appended; the
// JSON lines likewise, the last one the plain document of the whole run.
TEST_F(Live, FollowedRunIsPublishedAsItGrows) {
  const std::string run = fileBytes(dir.path() + "/run.dat");
  const std::int64_t Blocks = static_cast<std::int64_t>(run.size() / 65536);
  const std::string path = dir.write("growing.dat", run.substr(0, 2 * 65536));
  const std::string page = dir.path() + "/page.html";
  std::vector<std::int64_t> seen;
  ProgramRun watch{.args = {"--check", "--follow", "--every=0.2", "--json", "--html=" + page, "-f", "growing.dat"},
                   .workDir = dir.path()};
  watch.alongside = [&](pid_t pid) {
    for (std::int64_t written = 2; written <= Blocks; written += 3) {
      if (written > 2) {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << run.substr(static_cast<std::size_t>(written - 3) * 65536, 3 * 65536);
      }
      // Until the page has caught up, within a bound no loaded machine reaches.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < until) {
        const std::int64_t blocks = pageBlocks(page);
        if (blocks >= 0 && (seen.empty() || seen.back() != blocks)) seen.push_back(blocks);
        if (blocks >= written) break;
        std::this_thread::yield();
      }
    }
    kill(pid, SIGINT);
  };
  const ProgramResult result = runProgram(watch);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), Blocks - (Blocks - 2) % 3);
  // The final page: not live, every block.
  const std::string final = fileBytes(page);
  EXPECT_NE(final.find("<meta name=\"oxelcheck-live\" content=\"no\">"), std::string::npos);
  EXPECT_NE(final.find("Final: the run ended at a signal, "), std::string::npos);
  // The JSON lines: live, growing, then the plain document.
  const std::vector<std::string> got = lines(result.out);
  ASSERT_GE(got.size(), 2u);
  std::int64_t before = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    JsonValue line;
    std::size_t at = 0;
    ASSERT_EQ(readJson(got[i], line, at), nullptr);
    const bool live = i + 1 < got.size();
    EXPECT_EQ(line.member("live")->boolean, live);
    // A live snapshot has its alarms (none: the run is healthy, and no PAUSE
    // is left open at any of its lengths) and each module's rates.
    if (live) {
      ASSERT_NE(line.member("alarms"), nullptr);
      EXPECT_EQ(line.member("alarms")->elements.size(), 0u);
      ASSERT_NE(line.member("windows"), nullptr);
      EXPECT_EQ(line.member("windows")->member("modules")->elements.size(), line.member("modules")->elements.size());
    } else {
      EXPECT_EQ(line.member("alarms"), nullptr);
    }
    const std::int64_t blocks = static_cast<std::int64_t>(line.member("file")->member("blocks")->integer);
    EXPECT_GE(blocks, before);
    before = blocks;
  }
}

/// Waits, within a bound no loaded machine reaches, until the page covers
/// `blocks` blocks; whether it did.
bool pageReaches(const std::string &page, std::int64_t blocks) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (pageBlocks(page) >= blocks) return true;
    std::this_thread::yield();
  }
  return false;
}

// On a terminal, the progress line of a followed check carries what the
// snapshots found: the problems and notes so far, and the first alarm.
TEST_F(Live, StatusLineOfAFollowedCheckTellsTheFindings) {
  ASSERT_EQ(runProgram({.path = OXELGEN_PATH, .argv0 = "oxelgen", .args = {"demo", dir.path() + "/demo.dat"}}).status, 0);
  const std::string run = fileBytes(dir.path() + "/demo.dat");
  dir.write("growing.dat", run.substr(0, 100 * 65536));  // block 77 has a bad item
  const std::string page = dir.path() + "/page.html";
  bool caughtUp = false;
  ProgramRun watch{.args = {"--check", "--follow", "--every=0.2", "--html=" + page, "-f", "growing.dat"},
                   .workDir = dir.path(),
                   .stderrTerminal = true};
  watch.alongside = [&](pid_t pid) {
    // The status line is drawn before the snapshot's page is written.
    caughtUp = pageReaches(page, 100);
    kill(pid, SIGINT);
  };
  const ProgramResult result = runProgram(watch);
  EXPECT_TRUE(caughtUp);
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("oxelcheck: following, "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find(", 1 problem, 1 note; 1 problem so far"), std::string::npos) << result.err;
}

// The walkers take a stream's blocks in chunks of up to eight; a followed run
// that stops growing within a chunk has all of its blocks on the page, not
// only those of the chunks filled, with any number of threads.
TEST_F(Live, FollowedRunIsPublishedToItsLastBlock) {
  const struct {
    const char *name;
    int first, more;  // blocks in the file at the start, and appended once it is published
    const char *threads;
  } cases[] = {
      {"within a chunk of two", 129, 2, "--threads=4"},
      {"within a chunk of eight", 517, 6, "--threads=3"},
      {"one thread", 129, 2, "--threads=1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const int blocks = c.first + c.more;
    ASSERT_EQ(runProgram({.path = OXELGEN_PATH, .argv0 = "oxelgen",
                          .args = {"run", dir.path() + "/long.dat", std::to_string(blocks), "7"}})
                  .status,
              0);
    const std::string run = fileBytes(dir.path() + "/long.dat");
    const std::string path = dir.write("growing.dat", run.substr(0, static_cast<std::size_t>(c.first) * 65536));
    const std::string page = dir.path() + "/page.html";
    std::remove(page.c_str());
    bool first = false, all = false;
    ProgramRun watch{.args = {"--check", "--follow", "--every=0.2", "--json", c.threads, "--html=" + page, "-f",
                              "growing.dat"},
                     .workDir = dir.path()};
    watch.alongside = [&](pid_t pid) {
      first = pageReaches(page, c.first);
      std::ofstream(path, std::ios::binary | std::ios::app) << run.substr(static_cast<std::size_t>(c.first) * 65536);
      all = pageReaches(page, blocks);
      kill(pid, SIGINT);
    };
    const ProgramResult result = runProgram(watch);
    EXPECT_TRUE(first);
    EXPECT_TRUE(all);
    EXPECT_EQ(pageBlocks(page), blocks);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // The last line is the plain document of the whole run.
    const std::vector<std::string> got = lines(result.out);
    ASSERT_FALSE(got.empty());
    JsonValue last, plain;
    std::size_t at = 0;
    ASSERT_EQ(readJson(got.back(), last, at), nullptr);
    const ProgramResult whole = runProgram({.args = {"--check", "--json", "-f", "growing.dat"}, .workDir = dir.path()});
    at = 0;
    ASSERT_EQ(readJson(whole.out, plain, at), nullptr);
    // But for "live" and "as_of", the plain document.
    ASSERT_GE(last.members.size(), 5u);
    EXPECT_EQ(last.members[3].first, "live");
    last.members.erase(last.members.begin() + 3, last.members.begin() + 5);
    EXPECT_TRUE(same(last, plain));
  }
}

}  // namespace
