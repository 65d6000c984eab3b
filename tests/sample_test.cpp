// The sample run shipped with the project: remade by the generator, and
// listed and checked exactly as its reviewed listing and report say; and
// the generator's healthy runs.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

TEST(Generator, EverySeedMakesItsOwnHealthyRun) {
  TempDir dir;
  // Seeds n and n|1 once made one run; a single block and a long run both end
  // with every PAUSE resumed.
  const std::vector<std::vector<std::string>> runs = {{"30", "2"}, {"30", "3"}, {"30", "4"},
                                                      {"30"},      {"1", "5"},  {"300", "6"}};
  std::vector<std::string> made;
  for (const std::vector<std::string> &run : runs) {
    SCOPED_TRACE(commandLine(run));
    const std::string path = dir.path() + "/run" + std::to_string(made.size()) + ".dat";
    std::vector<std::string> args = {"run", path};
    args.insert(args.end(), run.begin(), run.end());
    const ProgramResult generated = runProgram({.path = OXELGEN_PATH, .argv0 = "oxelgen", .args = args});
    ASSERT_EQ(generated.status, 0) << generated.err;
    const ProgramResult checked = runProgram({.args = {"--check", "--threads=3", "-f", path}});
    EXPECT_EQ(checked.out.substr(0, checked.out.find('\n') + 1), path + ": sound: no problems, no notes\n");
    EXPECT_EQ(checked.out.substr(checked.out.find("\nFindings\n")),
              "\nFindings\n  none\n\n" + path + ": sound: no problems, no notes\n");
    EXPECT_EQ(checked.err, "");
    EXPECT_EQ(checked.status, 0);
    made.push_back(fileBytes(path));
    for (std::size_t other = 0; other + 1 < made.size(); ++other)
      EXPECT_NE(made[other].substr(0, 65536), made.back().substr(0, 65536)) << "the same first block as run " << other;
  }
}

}  // namespace
