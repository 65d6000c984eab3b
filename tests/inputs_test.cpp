// A run that comes through a pipe or a FIFO, a few bytes at a time, lists and
// checks as the file itself does: the reads fill whole blocks, and only
// what a pipe cannot know (its size, a place to look back at) differs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"

namespace {

const std::string Sample = "sample/run.dat";

/// The listing's or the check's output for the sample, read as `name`.
std::string expectedFrom(bool check, const std::string &name) {
  std::vector<std::string> args = {"-f", Sample};
  if (check) args.insert(args.begin(), "--check");
  const ProgramResult file = runProgram({.args = args, .workDir = SOURCE_DIR});
  if (check) return reportAsPiped(file.out, Sample, name);
  return "reading from " + name + "\n" + file.out.substr(file.out.find('\n') + 1);
}

TEST(Inputs, APipeOrAFifoGivesWhatTheFileGives) {
  const std::string bytes = fileBytes(SAMPLE_DIR "/run.dat");
  const struct {
    const char *name;
    bool check;
    bool fifo;
    std::size_t piece;  // bytes a write
  } cases[] = {
      {"the listing from a pipe, 7 bytes at a time", false, false, 7},
      {"the listing from a FIFO, 5 bytes at a time", false, true, 5},
      {"the check from a pipe, 7 bytes at a time", true, false, 7},
      {"the check from a FIFO, 4000 bytes at a time", true, true, 4000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string name = c.fifo ? "run.fifo" : "/dev/stdin";
    std::vector<std::string> args = {"-f", name};
    if (c.check) args.insert(args.begin(), "--check");
    ProgramResult result;
    if (c.fifo) {
      ASSERT_EQ(mkfifo((dir.path() + "/run.fifo").c_str(), 0600), 0);
      std::thread writer = feedFifo(dir.path() + "/run.fifo", bytes, c.piece);
      result = runProgram({.args = args, .workDir = dir.path()});
      writer.join();
    } else {
      result = runProgram({.args = args, .input = bytes, .inputPiece = c.piece});
    }
    EXPECT_EQ(result.out, expectedFrom(c.check, name));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, c.check ? 2 : 0);
  }
}

}  // namespace
