// The check's text report of a run of many modules: its short form, one
// screen, with the modules summarised and those that stand out named, and
// --modules, which gives every module's tables whatever the modules.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "block_builder.h"
#include "reference_checksums.h"
#include "report/report_text.h"
#include "run_program.h"

namespace {

/// How one module of a made run differs from a sound one.
enum class Odd { None, NoAdc, OneAsic, Many, Few, Strays, Pauses, NoSync };

/// Two blocks of modules 0 to `modules` - 1, `odd(m)` saying how module m
/// differs. A sound module has, in each block, a SYNC100 item at the time
/// all modules share (its own number in the lowest bits), then 8 ADC items
/// over ASICs 0-3, half of them hits, of values 100 + m to 170 + m.
std::string madeRun(std::uint32_t modules, Odd (*odd)(std::uint32_t m)) {
  // Items are laid down module by module within each block, so the place of an item follows from
  // the items of the modules before it. The expected item numbers and offsets in the tests rest on
  // this order.
  std::string run;
  // The number of a block also sets its times: block 1 starts at 0x1000000 and block 2 at
  // 0x2000000. The 16,777,216 steps between them, at 10 ns each, are 0.168 s, which the expected
  // reports print as 0.17 s whatever the number of modules.
  for (std::uint32_t b = 1; b <= 2; ++b) {
    BlockContent block{{0x0000aa01, b, 0, 0, 0}, {}, {}, 0};
    for (std::uint32_t m = 0; m < modules; ++m) {
      const Odd how = odd(m);
      // A module that strays does so in block 2 alone, so its first time still agrees with the
      // others and just its last one is out. For module 15 that is 0x2000000 + 0x100000 + 0xf =
      // 0x210000f, the highest last SYNC100 time expected below.
      const std::uint32_t t = b * 0x1000000 + m + (how == Odd::Strays && b == 2 ? 0x100000 : 0);
      // The SYNC100 goes in ahead of the module's ADC items. Module 0's then opens the block, and
      // the report counts no ADC item as coming before the block's first SYNC100, even if a later
      // module has none. With no SYNC100 at all, every ADC item is counted: 320 for 20 modules.
      if (how != Odd::NoSync) block.items.push_back({infoWord(m, 4, 0), t});
      // Block 2 is the last, so nothing can resume after this PAUSE. It has a time one step after
      // the module's own SYNC100 and stands directly behind it.
      if (how == Odd::Pauses && b == 2) block.items.push_back({infoWord(m, 2, 0), t + 1});
      // Over both blocks a sound module has 16 ADC items, Many has 80 and Few has 4. Against a
      // median of 16 these fall clearly outside the limits of 2 times (32) and 1/2 (8) that the
      // report prints.
      const std::uint32_t items = how == Odd::NoAdc ? 0 : how == Odd::Many ? 40 : how == Odd::Few ? (b == 1 ? 4 : 0) : 8;
      // The counter picks everything: odd items are the hits, the ASIC cycles through 0-3 and the
      // channel through 0-7, so 8 items touch 8 channels. Values depend on i % 8, so the 40 items
      // of Many repeat the same eight values, whereas the 4 items of Few stop at 130 + m, which is
      // 142 for module 12. OneAsic changes the ASIC and keeps the 8 channels.
      for (std::uint32_t i = 0; i < items; ++i)
        block.items.push_back({adcWord(i % 2, m, how == Odd::OneAsic ? 0 : i % 4, i % 8, 100 + 10 * (i % 8) + m), 0});
    }
    // The size of the run depends on the number of blocks and not on their items: the cases below
    // expect 131,072 bytes, 2 times 65,536, from full and sparse runs alike.
    run += blockBytes(block);
  }
  return run;
}

/// `text` with ADLER and CRC replaced by the checksums of `run`, as the report writes them.
std::string withChecksums(std::string text, const std::string &run) {
  // Eight hex digits and the terminating null; %08x keeps leading zeros, so the width of the line
  // in the report does not vary.
  char adler[9], crc[9];
  std::snprintf(adler, sizeof adler, "%08x", zlibAdler32(run.data(), run.size()));
  std::snprintf(crc, sizeof crc, "%08x", referenceCrc32c(run.data(), run.size()));
  // The search is case-sensitive, so it passes over the report's own "adler32" and "crc32c" and
  // finds the capitals. Both words must be in the text: with no match, find gives npos and replace
  // throws. Just the first match is replaced.
  text.replace(text.find("ADLER"), 5, adler);
  text.replace(text.find("CRC"), 3, crc);
  return text;
}

/// The lines of `text` that head a part of the report: those not indented.
std::vector<std::string> heads(const std::string &text) {
  std::vector<std::string> lines;
  // Each line must end in a newline, since the next one is taken to start right after it.
  for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    // The second condition drops blank lines. The verdict lines at the top and the bottom are not
    // indented either, so they count as heads too.
    if (text[at] != ' ' && end != at) lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

// Compares the whole output, byte for byte, for three runs of 20 modules: all sound, seven of them
// odd, and none with a SYNC100. A change to any wording, column or count of the short form has to
// be made in these texts too.
TEST(ShortReport, OfManyModules) {
  TempDir dir;
  const struct {
    const char *name;
    std::uint32_t modules;
    Odd (*odd)(std::uint32_t m);
    // Zero in all three cases, the one with a note included: a note does not change the exit
    // status.
    int status;
    // Medians are taken over the modules that have the value, and of an even number the lower
    // middle one counts. Smallest values 100 to 119 of 20 modules give the 10th, 109; without
    // module 3, which has no ADC item, the 10th of the remaining 19 is 110.
    std::string expected;
  } cases[] = {
      {"20 sound modules",
       20,
       [](std::uint32_t) { return Odd::None; },
       0,
       R"(run.dat: sound: no problems, no notes

File
  path                    run.dat
  size                            131,072 bytes
  whole blocks                          2
  partial block                         0 bytes
  checksums               adler32 0xADLER  crc32c 0xCRC

Items
  ADC                                 320
  information                          40
    PAUSE                               0
    RESUME                              0
    SYNC100                            40
    WR High                             0
    Disc                                0
  wave-form                             0
  bad                                   0
  items not walked                      0  after a bad or wave-form item
  words not walked                      0  past the end of a clamped block

Modules: 20 with items, 0-19
  of each module                    lowest             median            highest
  ADC items                             16                 16                 16
  hit ADC items                          8                  8                  8
  ASICs with ADC items                   4                  4                  4
  channels with items                    8                  8                  8
  smallest ADC value                   100                109                119
  largest ADC value                    170                179                189
  SYNC100 items                          2                  2                  2
  first SYNC100 time    0x0000000001000000 0x0000000001000009 0x0000000001000013
  last SYNC100 time     0x0000000002000000 0x0000000002000009 0x0000000002000013
  PAUSE items                            0                  0                  0
  ADC and Disc items before their block's first SYNC100: 0
  every module's tables:
    oxelcheck --check --modules -f run.dat

Modules that stand out
  none

ADC rate: items per block over the run, 1 character = 1 block, @ = 160
  |@@|

Good time 0.17 s of 0.17 s in 1 interval

Findings
  none

run.dat: sound: no problems, no notes
)"},
      {"20 modules, 7 of them odd",
       20,
       [](std::uint32_t m) {
         switch (m) {
           case 3: return Odd::NoAdc;
           case 7: return Odd::OneAsic;
           case 11: return Odd::Many;
           case 12: return Odd::Few;
           case 15: return Odd::Strays;
           case 18: return Odd::Pauses;
           case 19: return Odd::NoSync;
           default: return Odd::None;
         }
       },
       0,
       R"(run.dat: sound: no problems, 1 note

File
  path                    run.dat
  size                            131,072 bytes
  whole blocks                          2
  partial block                         0 bytes
  checksums               adler32 0xADLER  crc32c 0xCRC

Items
  ADC                                 356
  information                          39
    PAUSE                               1
    RESUME                              0
    SYNC100                            38
    WR High                             0
    Disc                                0
  wave-form                             0
  bad                                   0
  items not walked                      0  after a bad or wave-form item
  words not walked                      0  past the end of a clamped block

Modules: 20 with items, 0-19
  of each module                    lowest             median            highest
  ADC items                              0                 16                 80
  hit ADC items                          0                  8                 40
  ASICs with ADC items                   0                  4                  4
  channels with items                    0                  8                  8
  smallest ADC value                   100                110                119
  largest ADC value                    142                179                189
  SYNC100 items                          0                  2                  2
  first SYNC100 time    0x0000000001000000 0x0000000001000009 0x0000000001000012
  last SYNC100 time     0x0000000002000000 0x0000000002000009 0x000000000210000f
  PAUSE items                            0                  0                  1
  ADC and Disc items before their block's first SYNC100: 0
  every module's tables:
    oxelcheck --check --modules -f run.dat

Modules that stand out
  no ADC item                       3
  fewer ASICs than the median 4     7
  ADC items under 1/2 of the median 12
  ADC items over 2 times the median 11
  no SYNC100 item                   19
  SYNC100 out of step               15
  PAUSE without RESUME              18

ADC rate: items per block over the run, 1 character = 1 block, @ = 180
  |@@|

Good time 0.17 s of 0.18 s in 1 interval

Findings
  note     PAUSE without RESUME                     1
           block 2, item 180, module 18, offset 0x105b0

To see the first place (item 180 of block 2):
  oxelcheck --blocks 2 -f run.dat | sed -n 201p
Line 20 of a block's listing is its length word; line 21 + N, its item N.

run.dat: sound: no problems, 1 note
)"},
      // Where no module has a SYNC100, each one lacks it: all are named.
      {"20 modules, none with a SYNC100",
       20,
       [](std::uint32_t) { return Odd::NoSync; },
       0,
       R"(run.dat: sound: no problems, no notes

File
  path                    run.dat
  size                            131,072 bytes
  whole blocks                          2
  partial block                         0 bytes
  checksums               adler32 0xADLER  crc32c 0xCRC

Items
  ADC                                 320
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

Modules: 20 with items, 0-19
  of each module                    lowest             median            highest
  ADC items                             16                 16                 16
  hit ADC items                          8                  8                  8
  ASICs with ADC items                   4                  4                  4
  channels with items                    8                  8                  8
  smallest ADC value                   100                109                119
  largest ADC value                    170                179                189
  SYNC100 items                          0                  0                  0
  first SYNC100 time                     -                  -                  -
  last SYNC100 time                      -                  -                  -
  PAUSE items                            0                  0                  0
  ADC and Disc items before their block's first SYNC100: 320
  every module's tables:
    oxelcheck --check --modules -f run.dat

Modules that stand out
  no SYNC100 item                   0-19

ADC rate: items per block over the run, 1 character = 1 block, @ = 160
  |@@|

Findings
  none

run.dat: sound: no problems, no notes
)"},
  };
  // The cases share one folder and one file name, so run.dat is written again before each run of
  // the program.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Kept in a variable because the expected checksums are computed from the same bytes that go
    // to the file.
    const std::string run = madeRun(c.modules, c.odd);
    dir.write("run.dat", run);
    // Running inside the folder lets the file be given by its bare name, so the report shows
    // "run.dat" and not the path of a temporary folder, which the expected text could not know.
    const ProgramResult result = runProgram({.args = {"--check", "-f", "run.dat"}, .workDir = dir.path()});
    EXPECT_EQ(result.out, withChecksums(c.expected, run));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, c.status);
  }
}

// A list of modules wraps within 80 columns, each line indented to where it began.
TEST(ShortReport, LongListsOfModulesWrap) {
  TempDir dir;
  // Every second module is odd because neighbours would be joined into a range such as 17-19, and
  // the list would be too short to wrap.
  dir.write("run.dat", madeRun(64, [](std::uint32_t m) { return m % 2 == 0 ? Odd::NoAdc : Odd::None; }));
  const std::string out = runProgram({.args = {"--check", "-f", "run.dat"}, .workDir = dir.path()}).out;
  const std::size_t from = out.find("Modules that stand out\n");
  // Stops here if the heading is missing, as substr cannot start at npos.
  ASSERT_NE(from, std::string::npos);
  // The length runs up to the blank line that ends the section, and the + 1 keeps the newline of
  // its last row. The list starts at column 36; up to "22," the first row is 78 characters long,
  // and " 24," would make it 82.
  EXPECT_EQ(out.substr(from, out.find("\n\n", from) - from + 1), R"(Modules that stand out
  no ADC item                       0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22,
                                    24, 26, 28, 30, 32, 34, 36, 38, 40, 42, 44,
                                    46, 48, 50, 52, 54, 56, 58, 60, 62
)");
}

// Up to 16 modules the report has every module's tables and the grid, as
// it has with --modules for any number; past 16, the short form.
TEST(ShortReport, FromSeventeenModulesOn) {
  TempDir dir;
  // Heads of the full form for 17 modules; the 136 is 17 * 8 and is adapted to the other numbers
  // of modules in the loop. The "@ = 4" of the grid stays, since each ASIC of a sound module gets
  // 16 / 4 = 4 items however many modules there are.
  const std::vector<std::string> full = {"run.dat: sound: no problems, no notes",
                                         "File",
                                         "Items",
                                         "Modules: ADC items",
                                         "Modules: information items",
                                         "Time",
                                         "ADC rate: items per block over the run, 1 character = 1 block, @ = 136",
                                         "Good time 0.17 s of 0.17 s in 1 interval",
                                         "ADC items by module and ASIC, @ = 4",
                                         "Findings",
                                         "run.dat: sound: no problems, no notes"};
  // Has the summary and the modules that stand out in place of the two module tables and the time
  // section, and no grid of modules and ASICs.
  std::vector<std::string> short17 = {"run.dat: sound: no problems, no notes",
                                      "File",
                                      "Items",
                                      "Modules: 17 with items, 0-16",
                                      "Modules that stand out",
                                      "ADC rate: items per block over the run, 1 character = 1 block, @ = 136",
                                      "Good time 0.17 s of 0.17 s in 1 interval",
                                      "Findings",
                                      "run.dat: sound: no problems, no notes"};
  // 16 and 17 modules without an option sit on either side of the limit; the rows with --modules
  // show that the option brings back the full form past it and changes nothing below it.
  const struct {
    std::uint32_t modules;
    std::vector<std::string> args;
    std::vector<std::string> heads;
  } cases[] = {
      {16, {}, full},
      {16, {"--modules"}, full},
      {17, {}, short17},
      {17, {"--modules"}, full},
      {64, {"--modules"}, full},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.modules) + " modules " + (c.args.empty() ? "" : c.args[0]));
    dir.write("run.dat", madeRun(c.modules, [](std::uint32_t) { return Odd::None; }));
    std::vector<std::string> args = {"--check", "-f", "run.dat"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramResult result = runProgram({.args = args, .workDir = dir.path()});
    // A copy, because its rate line is edited for this case: 128 for 16 modules, 136 for 17 and
    // 512 for 64.
    std::vector<std::string> expected = c.heads;
    // The busiest block has 8 ADC items a module.
    for (std::string &line : expected)
      if (line.find("@ = 136") != std::string::npos) line.replace(line.find("136"), 3, std::to_string(8 * c.modules));
    EXPECT_EQ(heads(result.out), expected);
    EXPECT_EQ(result.status, 0);
  }
}

// Against a reference, the short form names the flagged modules among those
// that stand out and counts them, without a row for each; --modules has the rows.
TEST(ShortReport, AgainstAReference) {
  // The reference is the program's own JSON report of a sound run of 17 modules. The run checked
  // against it has 20, so modules 17-19 are unknown to the reference and get a warning, while the
  // 17 shared ones are equal and good.
  TempDir dir;
  const auto sound = [](std::uint32_t) { return Odd::None; };
  dir.write("good.dat", madeRun(17, sound));
  const ProgramResult good = runProgram({.args = {"--check", "--json", "-f", "good.dat"}, .workDir = dir.path()});
  // The output becomes the reference file, so there is no point in going on if this run failed.
  ASSERT_EQ(good.status, 0);
  dir.write("good.json", good.out);
  dir.write("run.dat", madeRun(20, sound));
  const ProgramResult result =
      runProgram({.args = {"--check", "--reference=good.json", "-f", "run.dat"}, .workDir = dir.path()});
  // Taken to the end of the output, so that the counts, the findings and the final verdict are
  // compared as well as the section itself.
  EXPECT_EQ(result.out.substr(result.out.find("Modules that stand out\n")), R"(Modules that stand out
  warn against the reference        17-19

ADC rate: items per block over the run, 1 character = 1 block, @ = 160
  |@@|

Good time 0.17 s of 0.17 s in 1 interval

Against the reference good.json (a SYNC100 step taken as 10 ns)
  modules: 17 good, 3 warn, 0 bad

Findings
  note     module warn against reference            3

run.dat: sound: no problems, 3 notes
)");
  // Each module with a warning counts as a note, and notes leave the status at 0.
  EXPECT_EQ(result.status, 0);
  const ProgramResult full = runProgram(
      {.args = {"--check", "--modules", "--reference=good.json", "-f", "run.dat"}, .workDir = dir.path()});
  // The text searched for begins with a newline, which ties "Findings" to the start of a line, and
  // its three rows must follow each other directly.
  EXPECT_NE(full.out.find(R"(
Findings
  note     module warn against reference            3
           module 17: in the run, not in the reference
           module 18: in the run, not in the reference
           module 19: in the run, not in the reference
)"),
            std::string::npos);
}

// The modules a reference has and the run lacks are bad, and stand out as
// the others flagged bad do.
TEST(ShortReport, ModulesTheRunLacksStandOut) {
  // The reverse of the test before: the reference has 20 modules and the run 17, so 17-19 can be
  // named only from the reference.
  TempDir dir;
  const auto sound = [](std::uint32_t) { return Odd::None; };
  dir.write("good.dat", madeRun(20, sound));
  const ProgramResult good = runProgram({.args = {"--check", "--json", "-f", "good.dat"}, .workDir = dir.path()});
  ASSERT_EQ(good.status, 0);
  dir.write("good.json", good.out);
  dir.write("run.dat", madeRun(17, sound));
  const ProgramResult result =
      runProgram({.args = {"--check", "--reference=good.json", "-f", "run.dat"}, .workDir = dir.path()});
  const std::size_t from = result.out.find("Modules that stand out\n");
  ASSERT_NE(from, std::string::npos) << result.out;
  EXPECT_EQ(result.out.substr(from, result.out.find("\n\n", from) - from + 1), R"(Modules that stand out
  bad against the reference         17-19
)");
  // A module flagged bad makes the status 2, unlike one with a warning.
  EXPECT_EQ(result.status, 2);
}

// Every line of the short report fits 80 columns with a path of 25
// characters: a command goes on a line of its own.
TEST(ShortReport, EveryLineFitsWithALongPath) {
  TempDir dir;
  const std::string name = "a-run-of-many-modules.dat";
  // Guards the premise of the test: with another length of name, the 80 columns below would show
  // something else.
  ASSERT_EQ(name.size(), 25u);
  // One odd module puts a row under the modules that stand out, so that its width is checked too.
  dir.write(name, madeRun(20, [](std::uint32_t m) { return m == 3 ? Odd::NoAdc : Odd::None; }));
  const ProgramResult result = runProgram({.args = {"--check", "-f", name}, .workDir = dir.path()});
  ASSERT_EQ(result.status, 0);
  for (std::size_t at = 0, end; at < result.out.size(); at = end + 1) {
    end = result.out.find('\n', at);
    EXPECT_LE(end - at, 80u) << result.out.substr(at, end - at);
  }
  // On one line, the label (24 characters), a space, the command (31 with its last space) and the
  // path (25) would take 81 columns. On its own line, indented by 4, the command takes 60.
  EXPECT_NE(result.out.find("  every module's tables:\n    oxelcheck --check --modules -f " + name + "\n"), std::string::npos);
}

// The page names the modules that stand out as the text report does, way
// by way: both print the one judgement.
TEST(ShortReport, ThePageNamesTheSameModules) {
  TempDir dir;
  dir.write("run.dat", madeRun(20, [](std::uint32_t m) {
    return m == 3 ? Odd::NoAdc : m == 7 ? Odd::OneAsic : m == 11 ? Odd::Many : m == 15 ? Odd::Strays : Odd::None;
  }));
  // One run writes both the text and the page, so the two describe the same check.
  const ProgramResult result = runProgram({.args = {"--check", "--html=page.html", "-f", "run.dat"}, .workDir = dir.path()});
  ASSERT_EQ(result.status, 0);
  const std::size_t from = result.out.find("Modules that stand out\n");
  ASSERT_NE(from, std::string::npos);
  std::string text;
  // The heading with its newline is 23 characters long, and the blank line after the section ends
  // the loop. Each row is read as a way of its own, so the lists must be short enough not to wrap;
  // here each names a single module.
  for (std::size_t at = from + 23, end; at < result.out.size() && result.out[at] == ' '; at = end + 1) {
    end = result.out.find('\n', at);
    // A row has an indent of 2, the name padded to 34 characters and the list from column 36. With
    // the padding cut off, the row for module 3 becomes "no ADC item: 3", the form in which the
    // page lists it.
    std::string name = result.out.substr(at + 2, 34);
    name.erase(name.find_last_not_of(' ') + 1);
    text += name + ": " + result.out.substr(at + 36, end - at - 36) + "\n";
  }
  // Checked against fixed text first, so that the comparison with the page cannot pass with both
  // sides empty.
  EXPECT_EQ(text, "no ADC item: 3\nfewer ASICs than the median 4: 7\nADC items over 2 times the median: 11\n"
                  "SYNC100 out of step: 15\n");
  const std::string page = fileBytes(dir.path() + "/page.html");
  std::string listed;
  // Collects every list item of the page in order, not just those of one section, so a further
  // list anywhere on the page would make this comparison fail.
  for (std::size_t at = page.find("<li>"); at != std::string::npos; at = page.find("<li>", at + 1))
    listed += page.substr(at + 4, page.find("</li>", at) - at - 4) + "\n";
  EXPECT_EQ(listed, text);
}

}  // namespace
