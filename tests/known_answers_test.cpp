// Reports whose right answer is written out here by hand, where the
// program's paths (threads, pipes, ranges, the page) could agree with each
// other and all be wrong alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block_builder.h"
#include "run_program.h"

namespace {

/// The number of times `needle` occurs in `text`.
std::size_t occurrences(const std::string &text, const std::string &needle) {
  std::size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count too: "aa"
  // occurs twice in "aaa".
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Guards the comparison of times: equal times are not a step back, so a check that treated them as
// one would report notes here, and a thread that compared with the wrong earlier time could as
// well.
TEST(KnownAnswers, EqualSync100TimesAcrossEverySeamAreNoNote) {
  // 130 blocks, each with three SYNC100 items of module 1 at one time: time
  // never goes back, within a block or across the seam of two threads' chunks.
  const DataItem same = {infoWord(1, 4, 7), 0x300};
  std::string bytes;
  // The three parts are the block's header, its length word and its items.
  for (int b = 0; b < 130; ++b) bytes += blockBytes({{}, {}, {same, same, same}});
  TempDir dir;
  dir.write("run.dat", bytes);
  // The totals follow from the input: 130 blocks of 65,536 bytes are 8,519,680 bytes, and three
  // items in each make 390. The time is ifield 7 shifted left by 28, ORed with 0x300, hence
  // 0x70000300 both first and last.
  const std::string report = R"(run.dat: sound: no problems, no notes

File
  path                    run.dat
  size                          8,519,680 bytes
  whole blocks                        130
  partial block                         0 bytes
  checksums               adler32 0x36004182  crc32c 0x2d6cf060

Items
  ADC                                   0
  information                         390
    PAUSE                               0
    RESUME                              0
    SYNC100                           390
    WR High                             0
    Disc                                0
  wave-form                             0
  bad                                   0
  items not walked                      0  after a bad or wave-form item
  words not walked                      0  past the end of a clamped block

Modules: ADC items
  module          ADC          hit ASICs channels  min  max      at 0   at 4095
       1            0            0     0        0    -    -         0         0

Modules: information items
  module       PAUSE      RESUME     SYNC100     WR High        Disc   undefined
       1           0           0         390           0           0           0

Time
  module      SYNC100  first SYNC100 time  last SYNC100 time     went back
       1          390  0x0000000070000300  0x0000000070000300            0
  ADC and Disc items before their block's first SYNC100: 0

Findings
  none

run.dat: sound: no problems, no notes
)";
  // From a single thread to as many threads as blocks. 130 is not a multiple of 3, 7, 16 or 64, so
  // those counts cannot share the blocks out evenly.
  for (const char *threads : {"1", "2", "3", "7", "16", "64", "130"}) {
    for (const bool piped : {false, true}) {
      SCOPED_TRACE(std::string(piped ? "piped, " : "") + "--threads=" + threads);
      // The piped run gets the same bytes on standard input and reads them through /dev/stdin; the
      // other run opens the file by its relative name, which is the name the report prints.
      const ProgramResult result = runProgram(
          {.args = {"--check", std::string("--threads=") + threads, "-f", piped ? "/dev/stdin" : "run.dat"},
           .workDir = dir.path(),
           .input = piped ? std::optional<std::string>(bytes) : std::nullopt});
      // One handwritten report serves both ways of reading; the helper adapts it for the pipe, so
      // the expected numbers never come from the program itself.
      EXPECT_EQ(result.out, piped ? reportAsPiped(report, "run.dat", "/dev/stdin") : report);
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.status, 0);
    }
  }
}

// The sample's 196,708 bytes are 3 whole blocks and 100 bytes. Blocks count from 1, so block 4
// starts at 3 * 65,536 = 0x30000 and is only the partial one, leaving the range without a whole
// block to check.
TEST(KnownAnswers, ARangeThatStartsAtThePartialBlock) {
  const ProgramResult result =
      runProgram({.args = {"--check", "--blocks=4-", "-f", "sample/run.dat"}, .workDir = SOURCE_DIR});
  // Two problems come from the one place: the block is partial, and nothing was checked. Whole
  // blocks are counted within the range, hence 0 and not 3. Unlike the report on a whole file,
  // this one has a "blocks checked" row and no checksums.
  EXPECT_EQ(result.out, R"(sample/run.dat: DAMAGED: 2 problems, no notes

File
  path                    sample/run.dat
  size                            196,708 bytes
  blocks checked                     none
  whole blocks                          0
  partial block                       100 bytes

Items
  ADC                                   0
  information                           0
    PAUSE                               0
    RESUME                              0
    SYNC100                             0
    WR High                             0
    Disc                                0
  wave-form                             0
  bad                                   0
  items not walked                      0  after a bad or wave-form item
  words not walked                      0  past the end of a clamped block

Modules
  none

Time
  no SYNC100 item
  ADC and Disc items before their block's first SYNC100: 0

Findings
  problem  partial final block                      1
           block 4, 100 of 65,536 bytes, offset 0x30000
  problem  no block checked                         1
           block 4, offset 0x30000: no whole block there

To see the first place (the partial block at offset 0x30000):
  xxd -s 0x30000 sample/run.dat

sample/run.dat: DAMAGED: 2 problems, no notes
)");
  EXPECT_EQ(result.err, "");
  // Status 2 goes with a DAMAGED verdict, where a sound file gives 0.
  EXPECT_EQ(result.status, 2);
}

TEST(KnownAnswers, ThePageListsAHundredPlacesOfAKind) {
  // One place of a kind under the cap, at it, and past it.
  for (const int blocks : {99, 100, 101, 150}) {
    SCOPED_TRACE(blocks);
    std::string bytes;
    // A length word of -8 makes each block one place of the same kind, so the number of blocks is
    // the number of places.
    for (int b = 0; b < blocks; ++b) bytes += blockBytes({{}, -8, {}});
    TempDir dir;
    dir.write("run.dat", bytes);
    const ProgramResult result =
        runProgram({.args = {"--check", "--html=page.html", "-f", "run.dat"}, .workDir = dir.path()});
    EXPECT_EQ(result.status, 2);
    const std::string page = fileBytes(dir.path() + "/page.html");
    // The pattern stops before the end of the tag, so it also counts the first row, which carries
    // an id. The unsigned 100u makes the whole expression unsigned, to match the count's type.
    EXPECT_EQ(occurrences(page, "<tr class=\"place\" data-kind=\"negative_length\""), blocks < 100 ? blocks : 100u);
    // The first in the table, the others folded below it.
    const std::string folded = "<details class=\"places\" data-kind=\"negative_length\"><summary>negative length word: " +
                               std::to_string(blocks - 1) + " more places" +
                               (blocks > 100 ? ", the next 99 here (the JSON report lists up to 1,000)" : "") +
                               "</summary>\n";
    // The summary counts all places but the first, even those not listed: 101 blocks give "100
    // more places, the next 99 here", and 99 blocks give "98 more places" with no such remark.
    EXPECT_EQ(occurrences(page, folded), 1u);
    EXPECT_EQ(occurrences(page, " more places"), 1u);
    // Only the first row has the id, which must be unique in a page to serve as a link target.
    EXPECT_EQ(occurrences(page, "<tr class=\"place\" data-kind=\"negative_length\" id=\"finding-negative_length\">"), 1u);
    // The last place listed is block 100's at most.
    EXPECT_EQ(occurrences(page, "<code>oxelcheck --blocks 101 -f"), 0u);
  }
}

TEST(KnownAnswers, ASparseFilePastFourGibibytes) {
  // 65,536 blocks of zeros and 100 bytes: the size and the last offset do
  // not fit 32 bits.
  TempDir dir;
  // The 1 is widened before the shift because shifting a 32-bit int by 32 is undefined. 2^32 bytes
  // are 65,536 blocks, so the partial block is number 65,537, at offset 0x100000000.
  makeSparseFile(dir.path() + "/big.dat", (std::uint64_t{1} << 32) + 100);
  const std::string summary = "reading data file terminated after 65536 blocks with bytes = 100\n";
  // The Adler-32 value can be worked out by hand: for zero bytes the low half stays 1 and the high
  // half is the size modulo 65521, here 325 = 0x145. A size cut to 32 bits would be 100 and give
  // 0x64 instead.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> pieces;  // each in standard output, in this order
    std::size_t outBytes;             // 0: not compared
    // The plain listing ends with 0 in spite of the 100 bytes left over; only the check treats
    // them as damage and returns 2.
    int status;
  } cases[] = {
      // Every all-zero block lists in the same 1,495 bytes: dump, lengths, no item.
      {{"-f", "big.dat"},
       {summary},
       std::string("reading from big.dat\n").size() + 65536 * std::size_t{1495} + summary.size(),
       0},
      {{"--check", "-f", "big.dat"},
       {R"(big.dat: DAMAGED: 1 problem, no notes

File
  path                    big.dat
  size                      4,294,967,396 bytes
  whole blocks                     65,536
  partial block                       100 bytes
  checksums               adler32 0x01450001  crc32c 0x108fcf66
)",
        "\n  problem  partial final block                      1\n"
        "           block 65,537, 100 of 65,536 bytes, offset 0x100000000\n"},
       0, 2},
      {{"--check", "--json", "-f", "big.dat"},
       {"\n    \"size\": 4294967396,\n    \"first_block\": 1,\n    \"blocks\": 65536,\n    \"partial_bytes\": 100,\n",
        "\n    \"checksums\": {\n      \"adler32\": \"01450001\",\n      \"crc32c\": \"108fcf66\"\n    }\n",
        "\"offset\": 4294967296"},
       0, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(commandLine(c.args));
    // The listing runs to 97,976,406 bytes, so its full size is compared through outBytes and its
    // text only near the end, where the summary stands.
    const ProgramResult result = runProgram({.args = c.args, .workDir = dir.path(), .stdoutTail = 1 << 20});
    std::size_t at = 0;
    for (const std::string &piece : c.pieces) {
      // Searching from the end of the previous piece enforces the order. After a miss the position
      // stays put, so the later pieces are still looked for and reported.
      const std::size_t found = result.out.find(piece, at);
      EXPECT_NE(found, std::string::npos) << piece;
      at = found == std::string::npos ? at : found + piece.size();
    }
    if (c.outBytes != 0) {
      EXPECT_EQ(result.outBytes, c.outBytes);
      EXPECT_EQ(at, result.out.size());  // the summary ends the listing
    }
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, c.status);
  }
}

}  // namespace
