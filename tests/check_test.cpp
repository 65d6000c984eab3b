// oxelcheck --check on small damaged files: the report's exact text, which
// findings it names and where, and the exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block_builder.h"
#include "run_program.h"

namespace {

// Builds small run files in memory, one fault or oddity at a time, runs the oxelcheck program on
// them and compares what it prints with literal text. Most tests go through check(), which writes
// the bytes as run.dat in a temporary directory and returns the program's output, error text and
// status. The first test walks a table of single findings and cuts each report down with
// findings() and verdict(); the later ones compare a whole report or look for particular lines in
// it. The expected offsets, counts and line numbers follow from the block contents, so changing a
// block means working them out again.
const std::uint32_t Adc = adcWord(1, 1, 2, 3, 5);

/// The report's findings section: from its head to the verdict repeated at the end.
std::string findings(const std::string &report) {
  // The leading newline in the search makes the head match only as a line of its own. The end is
  // searched from the back because the section has a blank line inside it, before "To see the
  // first place". The length end - at, counted from at + 1, keeps the newline that closes the last
  // line, so the expected texts end in one too.
  const std::size_t at = report.find("\nFindings\n");
  const std::size_t end = report.rfind("\n\n");
  return at == std::string::npos || end < at ? "(no findings section)" : report.substr(at + 1, end - at);
}

/// The report's first line: the verdict.
std::string verdict(const std::string &report) { return report.substr(0, report.find('\n') + 1); }

// The program runs inside the temporary directory, so reports and the commands they suggest say
// plain run.dat whatever the directory is called. The directory object lives until runProgram has
// returned, so the file is there for the whole run. `extra` goes after the fixed arguments.
ProgramResult check(const std::string &bytes, std::vector<std::string> extra = {}) {
  TempDir dir;
  dir.write("run.dat", bytes);
  std::vector<std::string> args = {"--check", "-f", "run.dat"};
  args.insert(args.end(), extra.begin(), extra.end());
  return runProgram({.args = args, .workDir = dir.path()});
}

// One row of the table: the bytes of a file and what its report must say. `verdict` includes its
// newline, and `findings` runs from the word Findings to the newline before the closing blank
// line, as the two helpers cut them.
struct FindingCase {
  const char *name;
  std::string file;
  const char *verdict;
  const char *findings;
  int status;
};

// Each block holds a good ADC item, then an all-zero item, which the check counts as bad. The
// finding is thus at item 2 of every block, and twelve of them exceed the ten places a report
// lists, leaving "and 2 more".
std::string twelveBadBlocks() {
  std::string bytes;
  for (int i = 0; i < 12; ++i) bytes += blockBytes({{}, {}, {{Adc, 0}, {0, 0}}});
  return bytes;
}

// Blocks are 0x10000 bytes, with the length word at 0x14 and 8-byte items from 0x18, so item N of
// block B is at (B - 1) * 0x10000 + 0x18 + 8 * (N - 1): item 2 of block 2 gives 0x10020. At most
// 65,512 bytes of items fit, so 65,513 is the smallest length past the block. Problems give status
// 2; notes alone leave the file sound with status 0. In the SYNC100 row module 1 goes 5, 5, 4, 3:
// the repeat is no finding, the two falls are. The rows use Adc, so it must stay defined above
// them.
const FindingCase FindingCases[] = {
    {"a whole, sound block", blockBytes({{}, {}, {{infoWord(1, 4, 1), 0}, {Adc, 0}}}),
     "run.dat: sound: no problems, no notes\n", "Findings\n  none\n", 0},
    {"a negative length word", blockBytes({{}, -8, {{Adc, 0}}}), "run.dat: DAMAGED: 1 problem, no notes\n",
     R"(Findings
  problem  negative length word                     1
           block 1, offset 0x14

To see the first place (the length word of block 1):
  oxelcheck --blocks 1 -f run.dat | sed -n 20p
Line 20 of a block's listing is its length word; line 21 + N, its item N.
)",
     2},
    {"a length word past the block", blockBytes({{}, 65513, {}, Adc}), "run.dat: DAMAGED: 1 problem, no notes\n",
     R"(Findings
  problem  length word past the block               1
           block 1, offset 0x14

To see the first place (the length word of block 1):
  oxelcheck --blocks 1 -f run.dat | sed -n 20p
Line 20 of a block's listing is its length word; line 21 + N, its item N.
)",
     2},
    {"a length of 12 bytes: one item and a word", blockBytes({{}, 12, {{Adc, 0}, {Adc, 0}}}),
     "run.dat: DAMAGED: 1 problem, no notes\n",
     R"(Findings
  problem  length not whole items                   1
           block 1, offset 0x14

To see the first place (the length word of block 1):
  oxelcheck --blocks 1 -f run.dat | sed -n 20p
Line 20 of a block's listing is its length word; line 21 + N, its item N.
)",
     2},
    {"a bad item in the second block", blockBytes({}) + blockBytes({{}, {}, {{Adc, 0}, {0x3fffffff, 0}, {Adc, 0}}}),
     "run.dat: DAMAGED: 1 problem, no notes\n",
     R"(Findings
  problem  bad item                                 1
           block 2, item 2, offset 0x10020

To see the first place (item 2 of block 2):
  oxelcheck --blocks 2 -f run.dat | sed -n 23p
Line 20 of a block's listing is its length word; line 21 + N, its item N.
)",
     2},
    {"a partial final block", blockBytes({}) + std::string(100, 'x'), "run.dat: DAMAGED: 1 problem, no notes\n",
     R"(Findings
  problem  partial final block                      1
           block 2, 100 of 65,536 bytes, offset 0x10000

To see the first place (the partial block at offset 0x10000):
  xxd -s 0x10000 run.dat
)",
     2},
    {"a wave-form item is a note", blockBytes({{}, {}, {{Adc, 0}, {0x40000000, 0}, {Adc, 0}}}),
     "run.dat: sound: no problems, 1 note\n",
     R"(Findings
  note     wave-form item                           1
           block 1, item 2, offset 0x20

To see the first place (item 2 of block 1):
  oxelcheck --blocks 1 -f run.dat | sed -n 23p
Line 20 of a block's listing is its length word; line 21 + N, its item N.
)",
     0},
    {"undefined codes are notes", blockBytes({{}, {}, {{infoWord(1, 0, 0), 0}, {infoWord(1, 15, 0), 0}}}),
     "run.dat: sound: no problems, 2 notes\n",
     R"(Findings
  note     undefined information code               2
           block 1, item 1, offset 0x18
           block 1, item 2, offset 0x20

To see the first place (item 1 of block 1):
  oxelcheck --blocks 1 -f run.dat | sed -n 22p
Line 20 of a block's listing is its length word; line 21 + N, its item N.
)",
     0},
    {"SYNC100 time going back, within a block and across blocks, per module",
     blockBytes({{}, {}, {{infoWord(1, 4, 5), 0}, {infoWord(2, 4, 1), 0}, {infoWord(1, 4, 5), 0}, {infoWord(1, 4, 4), 9}}}) +
         blockBytes({{}, {}, {{infoWord(2, 4, 2), 0}, {infoWord(1, 4, 3), 0}}}),
     "run.dat: sound: no problems, 2 notes\n",
     R"(Findings
  note     SYNC100 time went back                   2
           block 1, item 4, module 1, offset 0x30
           block 2, item 2, module 1, offset 0x10020

To see the first place (item 4 of block 1):
  oxelcheck --blocks 1 -f run.dat | sed -n 25p
Line 20 of a block's listing is its length word; line 21 + N, its item N.
)",
     0},
    {"the last PAUSE of a module with no RESUME after it",
     blockBytes({{}, {}, {{infoWord(2, 2, 0), 0}, {infoWord(1, 2, 0), 0}, {infoWord(1, 3, 0), 0}}}) +
         blockBytes({{}, {}, {{infoWord(1, 2, 0), 0}, {infoWord(3, 3, 0), 0}}}),
     "run.dat: sound: no problems, 2 notes\n",
     R"(Findings
  note     PAUSE without RESUME                     2
           block 1, item 1, module 2, offset 0x18
           block 2, item 1, module 1, offset 0x10018

To see the first place (item 1 of block 1):
  oxelcheck --blocks 1 -f run.dat | sed -n 22p
Line 20 of a block's listing is its length word; line 21 + N, its item N.
)",
     0},
    {"twelve bad items: the first ten places", twelveBadBlocks(), "run.dat: DAMAGED: 12 problems, no notes\n",
     R"(Findings
  problem  bad item                                12
           block 1, item 2, offset 0x20
           block 2, item 2, offset 0x10020
           block 3, item 2, offset 0x20020
           block 4, item 2, offset 0x30020
           block 5, item 2, offset 0x40020
           block 6, item 2, offset 0x50020
           block 7, item 2, offset 0x60020
           block 8, item 2, offset 0x70020
           block 9, item 2, offset 0x80020
           block 10, item 2, offset 0x90020
           and 2 more

To see the first place (item 2 of block 1):
  oxelcheck --blocks 1 -f run.dat | sed -n 23p
Line 20 of a block's listing is its length word; line 21 + N, its item N.
)",
     2},
};

// The verdict is compared at both ends of the report, the findings between them, then the error
// text and status. The checks are EXPECTs, so one wrong row does not hide the rows after it, and
// the trace names the row that failed.
TEST(CheckFindings, NamesEachFindingWithItsPlaces) {
  for (const FindingCase &c : FindingCases) {
    SCOPED_TRACE(c.name);
    const ProgramResult result = check(c.file);
    EXPECT_EQ(verdict(result.out), c.verdict);
    EXPECT_EQ(findings(result.out), c.findings);
    // The verdict again at the end, where a long report leaves the terminal.
    EXPECT_EQ(result.out.substr(result.out.rfind("\n\n") + 2), c.verdict);
    // Damage is reported on standard output, so even a DAMAGED file must leave the error output
    // empty.
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, c.status);
  }
}

// One block of each finding, and a partial block after them.
std::string everyFinding() {
  // The blocks are numbered as the report names them: 1 negative length, 2 length past the block,
  // 3 length of 12 bytes, 4 bad item, 5 wave-form item, 6 undefined code and an earlier SYNC100
  // time, 7 PAUSE. The time in block 6 is a step back from block 3, so those two must keep their
  // order. No RESUME follows the PAUSE. The 10 stray bytes start at 7 * 0x10000 = 0x70000.
  return blockBytes({{}, -8, {{Adc, 0}}}) + blockBytes({{}, 65536, {}, Adc}) +
         blockBytes({{}, 12, {{infoWord(1, 4, 5), 0}, {Adc, 1}}}) +
         blockBytes({{}, {}, {{Adc, 2}, {0x12345678, 0x9abcdef0}, {Adc, 3}}}) +
         blockBytes({{}, {}, {{0x40000000, 0}, {Adc, 4}}}) +
         blockBytes({{}, {}, {{infoWord(1, 9, 0), 0}, {infoWord(1, 4, 3), 0}, {Adc, 5}}}) +
         blockBytes({{}, {}, {{infoWord(1, 2, 3), 0x10}}}) + std::string(10, 'x');
}

TEST(CheckReport, EveryFindingInOneFile) {
  // The ADC count is 8,189 from the clamped block 2 plus one each from blocks 4 and 6: 8,191.
  // Block 3's 12 bytes hold one whole item, its SYNC100, so its ADC word is not counted. The
  // length of 65,536 bytes is 16,384 words where 16,378 fit, hence 6 words not walked. The 2 items
  // not walked follow the bad and the wave-form item. The checksums depend on the file's bytes, so
  // they change with any edit to the blocks.
  const ProgramResult result = check(everyFinding());
  EXPECT_EQ(result.out, R"(run.dat: DAMAGED: 5 problems, 4 notes

File
  path                    run.dat
  size                            458,762 bytes
  whole blocks                          7
  partial block                        10 bytes
  checksums               adler32 0xdd3a56f8  crc32c 0x9e46c125

Items
  ADC                               8,191
  information                           4
    PAUSE                               1
    RESUME                              0
    SYNC100                             2
    WR High                             0
    Disc                                0
    undefined code 9                    1
  wave-form                             1
  bad                                   1
  items not walked                      2  after a bad or wave-form item
  words not walked                      6  past the end of a clamped block

Modules: ADC items
  module          ADC          hit ASICs channels  min  max      at 0   at 4095
       1        8,191        8,191     1        1    5    5         0         0

Modules: information items
  module       PAUSE      RESUME     SYNC100     WR High        Disc   undefined
       1           1           0           2           0           0           1

Time
  module      SYNC100  first SYNC100 time  last SYNC100 time     went back
       1            2  0x0000000050000000  0x0000000030000000            1
  ADC and Disc items before their block's first SYNC100: 8,190

ADC rate: items per block over the run, 1 character = 1 block, @ = 8,189
  | @ . . |

ADC items by module and ASIC, @ = 8,191
  ASIC         0123456789abcdef
  module  1   |  @             |

Findings
  problem  negative length word                     1
           block 1, offset 0x14
  problem  length word past the block               1
           block 2, offset 0x10014
  problem  length not whole items                   1
           block 3, offset 0x20014
  problem  bad item                                 1
           block 4, item 2, offset 0x30020
  problem  partial final block                      1
           block 8, 10 of 65,536 bytes, offset 0x70000
  note     wave-form item                           1
           block 5, item 1, offset 0x40018
  note     undefined information code               1
           block 6, item 1, offset 0x50018
  note     SYNC100 time went back                   1
           block 6, item 2, module 1, offset 0x50020
  note     PAUSE without RESUME                     1
           block 7, item 1, module 1, offset 0x60018

To see the first place (the length word of block 1):
  oxelcheck --blocks 1 -f run.dat | sed -n 20p
Line 20 of a block's listing is its length word; line 21 + N, its item N.

run.dat: DAMAGED: 5 problems, 4 notes
)");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 2);
}

// Module 5 has 2 + 20 = 22 ADC items, 1 + 10 = 11 of them with the hit bit, on ASICs 0 and 15 and
// channels 0, 1 and 127. Module 9 has no ADC items, so its min and max print as dashes, yet it
// keeps a row in the ADC table and the picture.
TEST(CheckReport, ModulesTimeAndPictures) {
  // Module 5: two ASICs, values 0 to 4095 with the hit bit on some; module
  // 9: information items only. The second block is busier than the first.
  std::vector<DataItem> first = {{infoWord(9, 4, 0x10), 0x100},
                                 {adcWord(1, 5, 0, 0, 0), 0},
                                 {adcWord(0, 5, 0, 1, 4095), 0},
                                 {infoWord(9, 6, 0), 0},
                                 {infoWord(9, 5, 0), 0}};
  std::vector<DataItem> second;
  // The values 100 to 119 stay clear of 0 and 4095, so the last two columns of the ADC table count
  // just the two items of the first block.
  for (int i = 0; i < 20; ++i) second.push_back({adcWord(i % 2, 5, 15, 127, 100 + i), 0});
  // The SYNC100 comes last on purpose: the 20 ADC items before it are the ones counted as before
  // their block's first SYNC100. Its time is 0x20 << 28 plus 0x100, which is 0x200000100. That is
  // 2^32 above the first block's, and at 10 ns a step it makes the 42.95 s of good time.
  second.push_back({infoWord(9, 4, 0x20), 0x100});
  const ProgramResult result = check(blockBytes({{}, {}, first}) + blockBytes({{}, {}, second}));
  const std::string out = result.out;
  // The comparison starts at the first table of modules, leaving out the file and item sections
  // that the whole-report test covers. The newline at the start of the search text matches the one
  // that opens the raw string.
  EXPECT_EQ(out.substr(out.find("\nModules")), R"(
Modules: ADC items
  module          ADC          hit ASICs channels  min  max      at 0   at 4095
       5           22           11     2        3    0 4095         1         1
       9            0            0     0        0    -    -         0         0

Modules: information items
  module       PAUSE      RESUME     SYNC100     WR High        Disc   undefined
       5           0           0           0           0           0           0
       9           0           0           2           1           1           0

Time
  module      SYNC100  first SYNC100 time  last SYNC100 time     went back
       9            2  0x0000000100000100  0x0000000200000100            0
  ADC and Disc items before their block's first SYNC100: 20

ADC rate: items per block over the run, 1 character = 1 block, @ = 20
  |.@|

Good time 42.95 s of 42.95 s in 1 interval

ADC items by module and ASIC, @ = 20
  ASIC         0123456789abcdef
  module  5   |.              @|
  module  9   |                |

Findings
  none

run.dat: sound: no problems, no notes
)");
  EXPECT_EQ(result.status, 0);
}

// A block gets 64 * (16 + 6) = 1,408 items, well under the 8,189 that fit. A thousand copies make
// 1,024,000 ADC items, enough to stretch the number columns.
TEST(CheckReport, EveryLineFitsEightyColumnsWithEveryModule) {
  // Every module, ASIC and information code, with counts in the millions.
  std::vector<DataItem> items;
  for (std::uint32_t m = 0; m < 64; ++m) {
    for (std::uint32_t a = 0; a < 16; ++a) items.push_back({adcWord(1, m, a, a * 8, 4095 - m), 0});
    // Each module's PAUSE (2) is followed by its RESUME (3), and its SYNC100 time is the same in
    // every block, so neither note arises. Code 9 fills the undefined column and gives notes,
    // which still leave the status at 0.
    for (std::uint32_t code : {2u, 3u, 4u, 5u, 6u, 9u}) items.push_back({infoWord(m, code, m), 0});
  }
  std::string one = blockBytes({{}, {}, items});
  std::string bytes;
  for (int b = 0; b < 1000; ++b) bytes += one;
  // In full (--modules), a row a module in each table; and in the short form.
  for (const auto &[args, moreLines] : {std::pair{std::vector<std::string>{"--modules"}, 64u * 3},
                                        std::pair{std::vector<std::string>{}, 40u}}) {
    SCOPED_TRACE(args.empty() ? "short" : args[0]);
    const ProgramResult result = check(bytes, args);
    ASSERT_EQ(result.status, 0);
    std::size_t lines = 0;
    // Walks the report line by line; `end` is the newline, so end - at is the line's length
    // without it, counted in bytes. Text after the last newline would not be measured.
    for (std::size_t at = 0, end; (end = result.out.find('\n', at)) != std::string::npos; at = end + 1, ++lines)
      EXPECT_LE(end - at, 80u) << result.out.substr(at, end - at);
    // Guards against passing on a report too short to test anything: the full form must have more
    // than 64 rows in each of three tables, 192 lines, and the short form more than 40.
    EXPECT_GT(lines, moreLines);
  }
}

// Names are shown so that a shell can read them back. Spaces, quotes and valid UTF-8 letters are
// shown as they are, and quoted just in the command. Control characters, including the two-byte
// one \xc2\x9b, and bytes that are not UTF-8 turn both forms into $'...' with escapes.
TEST(CheckReport, ANameIsNeverWrittenRawToTheTerminal) {
  const struct {
    std::string name;
    std::string shown;    // in the verdict and the file section
    std::string command;  // in the command that shows a place
    int line = 22;        // of the block's listing, whose first line holds the name
  } cases[] = {
      {"run.dat", "run.dat", "run.dat"},
      {"my run.dat", "my run.dat", "'my run.dat'"},
      {"it's.dat", "it's.dat", "'it'\\''s.dat'"},
      {"donn\xc3\xa9" "es.dat", "donn\xc3\xa9" "es.dat", "'donn\xc3\xa9" "es.dat'"},
      {"a\nb.dat", "$'a\\nb.dat'", "$'a\\nb.dat'", 23},
      {"\x1b[31mred.dat", "$'\\033[31mred.dat'", "$'\\033[31mred.dat'"},
      {"tab\there's.dat", "$'tab\\there\\'s.dat'", "$'tab\\there\\'s.dat'"},
      {"bad\xff.dat", "$'bad\\377.dat'", "$'bad\\377.dat'"},
      {"c1\xc2\x9b.dat", "$'c1\\302\\233.dat'", "$'c1\\302\\233.dat'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.shown);
    TempDir dir;
    // The single all-zero item is bad, which gives each report one problem and so a suggested
    // command in which to check the quoting.
    dir.write(c.name, blockBytes({{}, {}, {{0, 0}}}));
    const ProgramResult result = runProgram({.args = {"--check", "-f", c.name}, .workDir = dir.path()});
    EXPECT_EQ(verdict(result.out), c.shown + ": DAMAGED: 1 problem, no notes\n");
    EXPECT_NE(result.out.find("\n  path                    " + c.shown + "\n"), std::string::npos);
    EXPECT_NE(result.out.find("\n  oxelcheck --blocks 1 -f " + c.command + " | sed -n " + std::to_string(c.line) + "p\n"),
              std::string::npos)
        << result.out.substr(result.out.find("To see"));
    // Searches the whole report, so an escape byte let through in some other section fails here
    // too.
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
  }
}

// Checks the suggested line numbers against the real listing, not just against the expected text
// of a report. Findings are grouped by kind, with negative lengths before bad items, but the
// suggested place is the first by position in the file: block 2 here, although block 3 is listed
// above it.
TEST(CheckReport, TheCommandOfAPlaceShowsThatItemsLine) {
  // A bad item as item 4 of block 2; a negative length in block 3. The
  // earliest place is the road's, though its kind is listed second.
  TempDir dir;
  dir.write("run.dat", blockBytes({}) + blockBytes({{}, {}, {{Adc, 0}, {Adc, 1}, {Adc, 2}, {0x12345678, 0x9abcdef0}}}) +
                           blockBytes({{}, -8, {}}));
  const ProgramResult report = runProgram({.args = {"--check", "-f", "run.dat"}, .workDir = dir.path()});
  // Block 3 starts at 0x20000 and its length word is 0x14 further on.
  EXPECT_NE(report.out.find("           block 3, offset 0x20014\n"), std::string::npos);
  EXPECT_NE(report.out.find("To see the first place (item 4 of block 2):\n  oxelcheck --blocks 2 -f run.dat | sed -n 25p\n"),
            std::string::npos)
      << report.out;
  // Runs the listing with the same block numbers the report uses, counted from 1.
  const std::string lengthBlock = runProgram({.args = {"--blocks", "3", "-f", "run.dat"}, .workDir = dir.path()}).out;
  const std::string badBlock = runProgram({.args = {"--blocks", "2", "-f", "run.dat"}, .workDir = dir.path()}).out;
  // Returns line n counted from 1, as sed -n does, by stepping over n - 1 newlines. The listing
  // must have at least n lines: a failed find plus 1 wraps to 0 and the count would start again
  // from the top.
  auto line = [](const std::string &listing, int n) {
    std::size_t at = 0;
    for (int i = 1; i < n; ++i) at = listing.find('\n', at) + 1;
    return listing.substr(at, listing.find('\n', at) - at);
  };
  EXPECT_EQ(line(lengthBlock, 20), "data length = -8 bytes");
  EXPECT_EQ(line(badBlock, 20), "data length = 32 bytes");
  EXPECT_EQ(line(badBlock, 25), "bad event data (8 0) - (0x12345678 0x9abcdef0)");
}

}  // namespace
