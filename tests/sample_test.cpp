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

// A wide run has every module, and is damaged where its usage says: the
// bad items at a quarter, a half and three quarters, module 9's time back
// in the block after the first third, and the partial final block.
TEST(Generator, WideRunHasEveryModuleAndItsDamage) {
  TempDir dir;
  const ProgramResult generated =
      runProgram({.path = OXELGEN_PATH, .argv0 = "oxelgen", .args = {"wide", dir.path() + "/wide.dat", "8"}});
  ASSERT_EQ(generated.status, 0) << generated.err;
  const ProgramResult checked = runProgram({.args = {"--check", "-f", "wide.dat"}, .workDir = dir.path()});
  EXPECT_EQ(checked.status, 2);
  EXPECT_NE(checked.out.find("\nModules: 64 with items, 0-63\n"), std::string::npos);
  EXPECT_EQ(checked.out.substr(checked.out.find("\nFindings\n")), R"(
Findings
  problem  bad item                                 3
           block 2, item 101, offset 0x10338
           block 4, item 101, offset 0x30338
           block 6, item 101, offset 0x50338
  problem  partial final block                      1
           block 9, 1,000 of 65,536 bytes, offset 0x80000
  note     SYNC100 time went back                   1
           block 3, item 329, module 9, offset 0x20a58

To see the first place (item 101 of block 2):
  oxelcheck --blocks 2 -f wide.dat | sed -n 122p
Line 20 of a block's listing is its length word; line 21 + N, its item N.

wide.dat: DAMAGED: 4 problems, 1 note
)");
}

}  // namespace
