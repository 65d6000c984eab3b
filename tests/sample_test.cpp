// The sample run shipped with the project: remade by the generator, and
// listed and checked exactly as its reviewed listing and report say.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "run_program.h"

namespace {

TEST(Sample, GeneratorRemakesTheShippedFile) {
  TempDir dir;
  const ProgramResult made = runProgram({.path = OXELGEN_PATH, .argv0 = "oxelgen", .args = {"sample", dir.path() + "/run.dat"}});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(fileBytes(dir.path() + "/run.dat"), fileBytes(SAMPLE_DIR "/run.dat"));
}

// Both are made from the project's root, as the README's first command runs.
TEST(Sample, ListsAsReviewed) {
  const ProgramResult result = runProgram({.args = {"-f", "sample/run.dat"}, .workDir = SOURCE_DIR});
  EXPECT_EQ(result.out, fileBytes(SAMPLE_DIR "/run.listing"));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

TEST(Sample, ChecksAsReviewed) {
  const ProgramResult result = runProgram({.args = {"--check", "-f", "sample/run.dat"}, .workDir = SOURCE_DIR});
  EXPECT_EQ(result.out, fileBytes(SAMPLE_DIR "/run.check"));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 2);
}

}  // namespace
