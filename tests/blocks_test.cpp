// --blocks: the listing and the check of a range of blocks, reached by
// seeking in a file and by reading through a pipe; and the malformed ranges.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "block_builder.h"
#include "io/block_source.h"
#include "listing/listing_run.h"
#include "cli/oxelcheck.h"
#include "capture.h"
#include "run_program.h"

namespace {

/// A block whose only item is an ADC item with `value`, and the lines it lists as.
std::string block(std::uint32_t number) { return blockBytes({{number}, {}, {{adcWord(0, 1, 0, 0, number), 0}}}); }

// Builds the expected text from the number alone, so a listing of the wrong block differs in its
// first word, its item word and its value. For number 2, H is 0xc0800002. The value is printed
// with at least four hex digits, which keeps H at eight digits for the small numbers used here.
std::string blockListing(std::uint32_t number) {
  char word[16], value[8];
  std::snprintf(word, sizeof word, "0x%08x", number);
  std::snprintf(value, sizeof value, "%04x", number);
  const std::string H = "0xc080" + std::string(value);
  // Words count from 0: the block's number is word 0, the length 8 is word 5 and the item's two
  // words are 6 and 7. That puts the length word at byte 0x14 and item 1 at byte 0x18, the offsets
  // the check reports further down.
  std::string text = "buffer len=65536 bytes\n>\n" + std::string(word) +
                     " 0x00000000 0x00000000 0x00000000 0x00000000 0x00000008 " + H + " 0x00000000 \n";
  // With the row above, these 15 make 16 rows of 8 words, so 512 of the 65536 bytes are dumped.
  for (int i = 0; i < 15; ++i)
    text += "0x00000000 0x00000000 0x00000000 0x00000000 0x00000000 0x00000000 0x00000000 0x00000000 \n";
  // The 8 bytes are the two 4-byte words of one item, hence the received length of 2.
  return text + "data length = 8 bytes\nBlock received length 2\nadc data: 0x" + value +
         " hit=0 module=1 asic=0 channel=0: H=" + H + " L=0x00000000: TS=0x0000000000000000\n";
}

// The two figures are apart: `blocks` counts whole blocks listed, and `bytes` is the size of a
// partial block at the end, 0 when the range stops before it.
std::string summary(int blocks, int bytes) {
  return "reading data file terminated after " + std::to_string(blocks) + " blocks with bytes = " +
         std::to_string(bytes) + "\n";
}

// Three whole blocks and 100 bytes, 196708 in all. Each block carries its own number, and the tail
// stands where block 4 would be.
const std::string ThreeBlocksAndATail = block(1) + block(2) + block(3) + std::string(100, 'x');

struct RangeCase {
  // These words go before -f and the file name. A value may be joined to the option or be the next
  // word, and when the option is given twice the last one counts.
  std::vector<std::string> range;
  std::string listing;  // between the "reading from" line and the end
};

// Each range is run twice, on a file and on a pipe, and must give the same text but for the name
// in the first line. The tail is counted only if the range reaches block 4: 2-3 ends with 0 bytes,
// 2- with 100.
TEST(Blocks, ListsJustTheBlocksOfTheRange) {
  const RangeCase cases[] = {
      {{"--blocks=1"}, blockListing(1) + summary(1, 0)},
      {{"--blocks=2"}, blockListing(2) + summary(1, 0)},
      {{"--blocks", "2-3"}, blockListing(2) + blockListing(3) + summary(2, 0)},
      {{"--blocks=2-"}, blockListing(2) + blockListing(3) + summary(2, 100)},
      {{"--blocks=1-99"}, blockListing(1) + blockListing(2) + blockListing(3) + summary(3, 100)},
      {{"--blocks=3-3"}, blockListing(3) + summary(1, 0)},
      // Numbers are taken as the report prints them, with commas.
      {{"--blocks=0,002"}, blockListing(2) + summary(1, 0)},
      {{"--blocks=000,002"}, blockListing(2) + summary(1, 0)},
      {{"--blocks=2-0,003"}, blockListing(2) + blockListing(3) + summary(2, 0)},
      {{"--blocks=1-1,000,000"}, blockListing(1) + blockListing(2) + blockListing(3) + summary(3, 100)},
      // The partial block is block 4: in the range, it is counted.
      {{"--blocks=4"}, summary(0, 100)},
      {{"--blocks=4-"}, summary(0, 100)},
      // Past the end of the file: no block, and no error.
      {{"--blocks=5-"}, summary(0, 0)},
      {{"--blocks=9223372036854775807"}, summary(0, 0)},
      {{"--blocks=2", "--blocks=1"}, blockListing(1) + summary(1, 0)},
  };
  TempDir dir;
  dir.write("run.dat", ThreeBlocksAndATail);
  for (const RangeCase &c : cases) {
    SCOPED_TRACE(c.range.back());
    std::vector<std::string> args = {"-f", "run.dat"};
    // Inserting in front keeps the file name as the last word, which the pipe run relies on when
    // it replaces args.back().
    args.insert(args.begin(), c.range.begin(), c.range.end());
    const ProgramResult fromFile = runProgram({.args = args, .workDir = dir.path()});
    EXPECT_EQ(fromFile.out, "reading from run.dat\n" + c.listing);
    EXPECT_EQ(fromFile.err, "");
    EXPECT_EQ(fromFile.status, 0);
    // A pipe cannot seek: the blocks before are read and dropped.
    args.back() = "/dev/stdin";
    // 5000 does not divide 65536, so the pieces do not line up with the blocks, and a block has to
    // be put together from several of them.
    const ProgramResult fromPipe = runProgram({.args = args, .input = ThreeBlocksAndATail, .inputPiece = 5000});
    EXPECT_EQ(fromPipe.out, "reading from /dev/stdin\n" + c.listing);
    EXPECT_EQ(fromPipe.status, 0);
  }
}

// Each bad range is given to the listing and to the check, which must refuse it in the same words.
// The test writes no run.dat, and the expected error speaks of the range alone, so the range has
// to be judged before the file matters.
TEST(Blocks, MalformedRangeSaysWhyThenGivesTheUsage) {
  const std::string usage = longOptionUsage();
  // The reason for text that does not read as a range at all. Text that does gets the narrower
  // reasons, in an order the cases fix: 1-0 is told that blocks are numbered from 1, not that the
  // range ends early, and 0,0 is told about its comma, not its zero.
  const std::string shape = "a range of blocks is N, N-M or N-, numbered from 1";
  const struct {
    std::vector<std::string> args;  // of the listing; the check puts --check first
    // Joined by "=" or by a space as the user typed it. The word after a bare --blocks is taken as
    // its value even if it looks like an option, so "--blocks -f" is a malformed range; only with
    // no word after it does the option need a value.
    const char *shown;              // the range as the message shows it
    std::string reason;
  } cases[] = {
      {{"--blocks=0", "-f", "run.dat"}, "--blocks=0", "blocks are numbered from 1"},
      {{"--blocks=0-3", "-f", "run.dat"}, "--blocks=0-3", "blocks are numbered from 1"},
      {{"--blocks=1-0", "-f", "run.dat"}, "--blocks=1-0", "blocks are numbered from 1"},
      {{"--blocks=5-3", "-f", "run.dat"}, "--blocks=5-3", "the range ends before it starts"},
      {{"--blocks=12,345-9,999", "-f", "run.dat"}, "--blocks=12,345-9,999", "the range ends before it starts"},
      {{"--blocks=x", "-f", "run.dat"}, "--blocks=x", shape},
      {{"--blocks=1x", "-f", "run.dat"}, "--blocks=1x", shape},
      {{"--blocks=", "-f", "run.dat"}, "--blocks=", shape},
      {{"--blocks=-3", "-f", "run.dat"}, "--blocks=-3", shape},
      {{"--blocks=1--2", "-f", "run.dat"}, "--blocks=1--2", shape},
      {{"--blocks=1-2-", "-f", "run.dat"}, "--blocks=1-2-", shape},
      {{"--blocks=+1", "-f", "run.dat"}, "--blocks=+1", shape},
      {{"--blocks= 1", "-f", "run.dat"}, "--blocks= 1", shape},
      {{"--blocks=,1", "-f", "run.dat"}, "--blocks=,1", shape},
      {{"--blocks=1,", "-f", "run.dat"}, "--blocks=1,", shape},
      {{"--blocks=1,,000", "-f", "run.dat"}, "--blocks=1,,000", shape},
      // A comma only groups thousands, as the report prints them.
      {{"--blocks=3,5", "-f", "run.dat"}, "--blocks=3,5", "a comma only groups thousands, as in 12,345"},
      {{"--blocks=3,5-9", "-f", "run.dat"}, "--blocks=3,5-9", "a comma only groups thousands, as in 12,345"},
      {{"--blocks=1-3,5", "-f", "run.dat"}, "--blocks=1-3,5", "a comma only groups thousands, as in 12,345"},
      {{"--blocks=1,0000", "-f", "run.dat"}, "--blocks=1,0000", "a comma only groups thousands, as in 12,345"},
      {{"--blocks=1,00", "-f", "run.dat"}, "--blocks=1,00", "a comma only groups thousands, as in 12,345"},
      {{"--blocks=1234,567", "-f", "run.dat"}, "--blocks=1234,567", "a comma only groups thousands, as in 12,345"},
      {{"--blocks=1,234,56", "-f", "run.dat"}, "--blocks=1,234,56", "a comma only groups thousands, as in 12,345"},
      {{"--blocks=12,34,567", "-f", "run.dat"}, "--blocks=12,34,567", "a comma only groups thousands, as in 12,345"},
      {{"--blocks=0,0", "-f", "run.dat"}, "--blocks=0,0", "a comma only groups thousands, as in 12,345"},
      {{"--blocks=9,223,372,036,854,775,808", "-f", "run.dat"},
       "--blocks=9,223,372,036,854,775,808",
       "no block number is past 9,223,372,036,854,775,807"},
      {{"--blocks=18446744073709551616", "-f", "run.dat"},
       "--blocks=18446744073709551616",
       "no block number is past 9,223,372,036,854,775,807"},
      {{"--blocks=9223372036854775808", "-f", "run.dat"},
       "--blocks=9223372036854775808",
       "no block number is past 9,223,372,036,854,775,807"},
      {{"--blocks2", "-f", "run.dat"}, "--blocks2", "unknown option"},
      // The value as a word of its own is shown as it was given.
      {{"--blocks", "0", "-f", "run.dat"}, "--blocks 0", "blocks are numbered from 1"},
      {{"--blocks", "-f", "run.dat"}, "--blocks -f", shape},
      {{"-f", "run.dat", "--blocks"}, "--blocks", "needs a value"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(commandLine(c.args));
    std::vector<std::string> check = c.args;
    check.insert(check.begin(), "--check");
    // Both runs share one expectation, so a message that differs between the two modes fails here.
    for (const std::vector<std::string> &args : {c.args, check}) {
      const ProgramResult result = runProgram({.args = args});
      // Nothing may be printed before the refusal, not even the "reading from" line.
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "oxelcheck: " + std::string(c.shown) + ": " + c.reason + "\n" + usage);
      EXPECT_EQ(result.status, 1);
    }
  }
}

TEST(Blocks, CheckOfARangeKeepsTheFilesBlockNumbers) {
  TempDir dir;
  // Block 2 holds a bad item, block 4 has a length word of -4, and 10 bytes follow as a partial
  // block 5. Blocks 1 and 3 are sound, so each finding belongs to a known place.
  dir.write("run.dat", block(1) + blockBytes({{}, {}, {{0, 0}}}) + block(3) + blockBytes({{}, -4, {}}) +
                           std::string(10, 'x'));
  // The range leaves out block 4 and the tail, so only the bad item may be reported. The size is
  // still that of the whole file: 4 * 65536 + 10 = 262,154.
  const ProgramResult result = runProgram({.args = {"--check", "--blocks=2-3", "-f", "run.dat"}, .workDir = dir.path()});
  EXPECT_EQ(result.out.substr(0, result.out.find("\nItems")), R"(run.dat: DAMAGED: 1 problem, no notes

File
  path                    run.dat
  size                            262,154 bytes
  blocks checked                        2 to 3
  whole blocks                          2
  partial block                         0 bytes
)");
  EXPECT_EQ(result.out.substr(result.out.find("\nFindings")), R"(
Findings
  problem  bad item                                 1
           block 2, item 1, offset 0x10018

To see the first place (item 1 of block 2):
  oxelcheck --blocks 2 -f run.dat | sed -n 22p
Line 20 of a block's listing is its length word; line 21 + N, its item N.

run.dat: DAMAGED: 1 problem, no notes
)");
  EXPECT_EQ(result.status, 2);
  // From block 4 on: the negative length word and the partial block.
  const ProgramResult tail = runProgram({.args = {"--check", "--blocks=4-", "-f", "run.dat"}, .workDir = dir.path()});
  // Block 4 starts at 3 * 65536 = 0x30000 and its length word is 0x14 in. The partial block starts
  // at 4 * 65536 = 0x40000 and takes the next number, 5.
  EXPECT_EQ(tail.out.substr(tail.out.find("\nFindings")), R"(
Findings
  problem  negative length word                     1
           block 4, offset 0x30014
  problem  partial final block                      1
           block 5, 10 of 65,536 bytes, offset 0x40000

To see the first place (the length word of block 4):
  oxelcheck --blocks 4 -f run.dat | sed -n 20p
Line 20 of a block's listing is its length word; line 21 + N, its item N.

run.dat: DAMAGED: 2 problems, no notes
)");
  // Block 9 would start at 8 * 65536 = 0x80000, well past the end of the file at 0x4000a.
  const ProgramResult none = runProgram({.args = {"--check", "--blocks=9-", "-f", "run.dat"}, .workDir = dir.path()});
  EXPECT_NE(none.out.find("  blocks checked                     none\n  whole blocks                          0\n"),
            std::string::npos) << none.out;
  // Nothing checked is not sound.
  EXPECT_EQ(none.out.substr(none.out.find("\nFindings")), R"(
Findings
  problem  no block checked                         1
           block 9, offset 0x80000: no whole block there

run.dat: DAMAGED: 1 problem, no notes
)");
  // The listing of a range past the end exits with 0, but the check of one must fail, or a
  // mistyped range would pass for a good file.
  EXPECT_EQ(none.status, 2);
}

// Runs the program's entry point inside this process, so that the bytes it reads can be measured.
// A terabyte-sized file makes any reading from the start stand out.
TEST(Blocks, ReachesTheLastBlockOfASparseTebibyteBySeeking) {
  TempDir dir;
  const std::string path = dir.path() + "/huge.dat";
  // The shift is done in off_t because 40 is more than the width of an int.
  const off_t size = off_t{1} << 40;
  makeSparseFile(path, size);
  // The size is a whole number of blocks, so the count 2^40 / 2^16 = 16777216 is also the number
  // of the last block.
  const std::string last = std::to_string(size / 65536);

  // The empty mode stands for the listing and adds no word to the command.
  for (const char *mode : {"", "--check"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> words = {"oxelcheck", "--blocks=" + last, "-f", path};
    if (*mode != '\0') words.insert(words.begin() + 1, mode);
    std::vector<char *> argv;
    // The pointers lead into the strings of `words`, so it must be complete before this loop and
    // stay unchanged until the run is over.
    for (std::string &w : words) argv.push_back(w.data());
    // Ends argv with a null pointer, as main's argv does; the count passed on leaves it out.
    argv.push_back(nullptr);
    int status = -1;
    const std::uint64_t before = bytesReadBy(getpid());
    const std::string out = captureListing([&] { status = runOxelcheck(static_cast<int>(words.size()), argv.data()); });
    const std::uint64_t read = bytesReadBy(getpid()) - before;
    // One block, and the captured output read back: nothing before the block.
    EXPECT_LT(read, std::uint64_t{1} << 20);
    if (*mode == '\0') {
      // Only the end of the listing is compared: one whole block and no partial one.
      EXPECT_EQ(out.substr(out.rfind("reading data file")), summary(1, 0));
      EXPECT_EQ(status, 0);
    } else {
      EXPECT_NE(out.find("  blocks checked               16,777,216 to 16,777,216\n"), std::string::npos) << out;
      EXPECT_EQ(status, 0);
    }
  }
}

}  // namespace
