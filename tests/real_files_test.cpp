// What real run files do to the program: length words that point past the
// block. (A file past 4 GiB: known_answers_test.cpp.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <thread>

#include "block_builder.h"
#include "run_program.h"

namespace {

// A dump line of eight all-ones payload words; the space before the newline is part of the output.
const std::string OnesDumpLine =
    "0xffffffff 0xffffffff 0xffffffff 0xffffffff 0xffffffff 0xffffffff 0xffffffff 0xffffffff \n";
// An all-ones item fills its fields: 12 bits of data print as 0x0fff, 6 bits of module as 63, 28
// bits of time as 0x0fffffff.
const std::string WidestAdcLine =
    "adc data: 0x0fff hit=1 module=63 asic=15 channel=127: H=0xffffffff L=0xffffffff: TS=0x000000000fffffff\n";

struct PastTheBlockCase {
  std::int32_t dataLength;
  std::string dumpWord5;
  std::string lengthLines;
  // A block is 16,384 words; less 6 header words that is 16,378, and at two words an item, 8,189
  // items.
  int items;
};

// The length in words is cut to what the block holds: 65,536 / 4 = 16,384 becomes 16,378.
// INT32_MIN / 4 = -536,870,912 is under that limit, so it is printed as it is and no item is
// listed.
TEST(RealFiles, LengthWordPastTheBlockListsOnlyTheBlock) {
  const PastTheBlockCase cases[] = {
      {65536, "0x00010000", "data length = 65536 bytes\nBlock received length 16378\n", 8189},
      {INT32_MAX, "0x7fffffff", "data length = 2147483647 bytes\nBlock received length 16378\n", 8189},
      {INT32_MIN, "0x80000000", "data length = -2147483648 bytes\nBlock received length -536870912\n", 0},
  };
  for (const PastTheBlockCase &c : cases) {
    SCOPED_TRACE(c.dataLength);
    TempDir dir;
    // Header words 0-4 are 0; every payload word is all ones.
    dir.write("run.dat", blockBytes({{}, c.dataLength, {}, 0xffffffff}));
    std::string expected = "reading from run.dat\nbuffer len=65536 bytes\n>\n"
                           "0x00000000 0x00000000 0x00000000 0x00000000 0x00000000 " + c.dumpWord5 +
                           " 0xffffffff 0xffffffff \n";
    // The dump has 16 lines; the first, with the header words, is spelled out above.
    for (int i = 1; i < 16; ++i) expected += OnesDumpLine;
    expected += c.lengthLines;
    for (int i = 0; i < c.items; ++i) expected += WidestAdcLine;
    expected += "reading data file terminated after 1 blocks with bytes = 0\n";
    const ProgramResult result = runProgram({.args = {"-f", "run.dat"}, .workDir = dir.path()});
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
}

}  // namespace
