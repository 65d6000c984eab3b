// The check's checksums of the whole file, against zlib's adler32 and a
// plain bit-at-a-time crc32c of the file's bytes: for files of every shape,
// read by any number of threads, through a pipe or followed as it grows;
// and none where a range or --no-checksums leaves bytes out.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "reference_checksums.h"
#include "run_program.h"

namespace {

/// The report's line for `bytes`, from the two references.
std::string expectedLine(const std::string &bytes) {
  // The finished line is 64 characters and its terminator, since both figures are padded to eight
  // hex digits, so 96 bytes never cut it short.
  char line[96];
  std::snprintf(line, sizeof line, "  checksums               adler32 0x%08x  crc32c 0x%08x\n",
                zlibAdler32(bytes.data(), bytes.size()), referenceCrc32c(bytes.data(), bytes.size()));
  return line;
}

/// The report's checksums line, or "" if it has none.
std::string checksumsLine(const std::string &report) {
  // The newline before the label ties the match to the start of a line, and the space after it to
  // the whole word.
  const std::size_t at = report.find("\n  checksums ");
  // The text starts after the newline found and keeps the one that ends the line, as expectedLine
  // does. With `at` 10 and the next newline at 74, it is the 64 characters from 11 to 74.
  return at == std::string::npos ? "" : report.substr(at + 1, report.find('\n', at + 1) - at);
}

// The same size and seed give the same bytes on every run, because the standard fixes the sequence
// of mt19937. Each byte is the low eight bits of one draw.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  for (char &b : bytes) b = static_cast<char>(random());
  return bytes;
}

struct Shape {
  const char *name;
  std::string bytes;
};

// The sizes fall on and off the 65536-byte block border: 3 * 65536 + 100 leaves a partial block of
// 100 bytes, 130 * 65536 leaves none. Bytes of 0xFF make adler32's sums grow fastest, so a modulo
// taken too late would overflow there first.
std::vector<Shape> shapes() {
  return {
      {"no bytes", ""},
      {"one byte", "\x7f"},
      {"a partial block alone", randomBytes(100, 1)},
      {"blocks and a partial block", randomBytes(3 * 65536 + 100, 2)},
      {"many chunks of blocks", randomBytes(300 * 65536 + 777, 3)},
      {"whole blocks only, all 0xFF", std::string(130 * 65536, '\xff')},
  };
}

TEST(CheckChecksums, EqualTheReferencesForAFileByAnyThreads) {
  for (const Shape &shape : shapes()) {
    TempDir dir;
    dir.write("run.dat", shape.bytes);
    // Worked out once for each shape: the number of threads must not change the line.
    const std::string expected = expectedLine(shape.bytes);
    for (const char *threads : {"--threads=1", "--threads=2", "--threads=3", "--threads=7", "--threads=16"}) {
      SCOPED_TRACE(testing::Message() << shape.name << ", " << threads);
      const ProgramResult result = runProgram({.args = {"--check", threads, "-f", "run.dat"}, .workDir = dir.path()});
      EXPECT_EQ(checksumsLine(result.out), expected);
      EXPECT_EQ(result.err, "");
    }
  }
}

TEST(CheckChecksums, EqualTheReferencesThroughAPipe) {
  for (const Shape &shape : shapes()) {
    const std::string expected = expectedLine(shape.bytes);
    for (const char *threads : {"--threads=1", "--threads=4"}) {
      SCOPED_TRACE(testing::Message() << shape.name << ", " << threads);
      // Pieces of 10000 bytes do not divide a block: the first 65536 bytes end 5536 bytes into the
      // seventh piece.
      const ProgramResult result = runProgram(
          {.args = {"--check", threads, "-f", "/dev/stdin"}, .input = shape.bytes, .inputPiece = 10000});
      EXPECT_EQ(checksumsLine(result.out), expected);
      EXPECT_EQ(result.err, "");
    }
  }
}

TEST(CheckChecksums, EqualTheReferencesOfAFollowedFileThatGrew) {
  const std::string first = randomBytes(2 * 65536 + 10, 4), more = randomBytes(20 * 65536 + 500, 5);
  TempDir dir;
  const std::string path = dir.write("run.dat", first);
  ProgramRun run{.args = {"--check", "--follow", "-f", "run.dat"}, .workDir = dir.path()};
  run.alongside = [&](pid_t pid) {
    {
      std::ofstream out(path, std::ios::app | std::ios::binary);
      for (std::size_t at = 0; at < more.size(); at += 50000) out.write(more.data() + at, std::min<std::size_t>(50000, more.size() - at)).flush();
    }
    // Every byte read, the partial block's too, before the run is ended. By
    // where its descriptor of the run stands, not by all it read: a followed
    // check also reads the file's change events, which would count as run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (readOffsetOf(pid, path) < first.size() + more.size() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(pid, SIGTERM);
  };
  const ProgramResult result = runProgram(run);
  EXPECT_EQ(checksumsLine(result.out), expectedLine(first + more));
  EXPECT_EQ(result.err, "");
}

struct ChecksumsCase {
  std::vector<std::string> args;
  bool shown;
};

/// Checks the run `bytes` as each case asks, from a file and through a
/// pipe, and expects its checksums shown or not, alike in every way.
void expectChecksumsShown(const std::string &bytes, const std::vector<ChecksumsCase> &cases) {
  TempDir dir;
  dir.write("run.dat", bytes);
  for (const ChecksumsCase &c : cases) {
    SCOPED_TRACE(commandLine(c.args));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-f", "run.dat"});
    const ProgramResult text = runProgram({.args = args, .workDir = dir.path()});
    EXPECT_EQ(checksumsLine(text.out), c.shown ? expectedLine(bytes) : "");
    // Through a pipe, whose end is known only when it is read.
    std::vector<std::string> piped = c.args;
    piped.insert(piped.end(), {"-f", "/dev/stdin"});
    for (const char *threads : {"--threads=1", "--threads=4"}) {
      piped.push_back(threads);
      const ProgramResult pipe = runProgram({.args = piped, .input = bytes, .inputPiece = 10000});
      EXPECT_EQ(checksumsLine(pipe.out), c.shown ? expectedLine(bytes) : "") << threads;
      piped.pop_back();
    }
    args.push_back("--json");
    const ProgramResult json = runProgram({.args = args, .workDir = dir.path()});
    const std::size_t at = json.out.find("\"checksums\":");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(json.out.compare(at, 17, "\"checksums\": null") == 0, !c.shown) << json.out.substr(at, 80);
  }
}

TEST(CheckChecksums, NoneWhereNotEveryByteIsReadOrTheyAreTurnedOff) {
  expectChecksumsShown(randomBytes(5 * 65536 + 9, 6), {
                                                          {{"--check", "--blocks=2-"}, false},
                                                          {{"--check", "--blocks=1-3"}, false},
                                                          {{"--check", "--blocks=1-"}, true},
                                                          {{"--check", "--no-checksums"}, false},
                                                          // A range past the end of the file reads every byte
                                                          // of it; one that stops short of the partial block
                                                          // does not.
                                                          {{"--check", "--blocks=1-1000"}, true},
                                                          {{"--check", "--blocks=1-6"}, true},
                                                          {{"--check", "--blocks=1-5"}, false},
                                                      });
}

TEST(CheckChecksums, ARangeThatEndsWithTheFileIsNotKnownToHaveReadItAll) {
  // A pipe read to the range's last block cannot tell whether more follows,
  // and a file is checked as the same bytes through a pipe are.
  expectChecksumsShown(randomBytes(5 * 65536, 7), {
                                                      {{"--check", "--blocks=1-5"}, false},
                                                      {{"--check", "--blocks=1-6"}, true},
                                                      {{"--check", "--blocks=1-"}, true},
                                                  });
}

TEST(CheckChecksums, ThePageAndTheJsonGiveTheReportsFigures) {
  const std::string bytes = randomBytes(2 * 65536 + 3, 8);
  TempDir dir;
  dir.write("run.dat", bytes);
  const ProgramResult text =
      runProgram({.args = {"--check", "--html=page.html", "-f", "run.dat"}, .workDir = dir.path()});
  const std::string line = expectedLine(bytes);
  ASSERT_EQ(checksumsLine(text.out), line);
  // The digits are cut out without their 0x, 10 and 9 characters past the start of each label,
  // because the page and the JSON give them bare.
  const std::string adler = line.substr(line.find("adler32 0x") + 10, 8), crc = line.substr(line.find("crc32c 0x") + 9, 8);
  const std::string page = fileBytes(dir.path() + "/page.html");
  EXPECT_NE(page.find("<tr><td>adler32</td><td class=\"n\">" + adler + "</td><td></td></tr>\n"
                      "<tr><td>crc32c</td><td class=\"n\">" + crc + "</td><td></td></tr>\n"),
            std::string::npos);
  const ProgramResult json = runProgram({.args = {"--check", "--json", "-f", "run.dat"}, .workDir = dir.path()});
  // No comma follows the closing brace, so the checksums must stay the last member of the object
  // around them.
  EXPECT_NE(json.out.find("    \"checksums\": {\n      \"adler32\": \"" + adler + "\",\n      \"crc32c\": \"" + crc +
                          "\"\n    }\n"),
            std::string::npos)
      << json.out.substr(0, 600);
}

TEST(CheckChecksums, NoChecksumsOnlyWhereBytesAreRead) {
  const ProgramResult result = runProgram({.args = {"--no-checksums", "-f", "run.dat"}});
  EXPECT_EQ(result.err, "oxelcheck: --no-checksums: only with --check or --hdf5\n" + longOptionUsage());
  EXPECT_EQ(result.status, 1);
}

}  // namespace
