// The progress line on a terminal: cut to the terminal's width, so that
// "\r" and "\033[K" redraw it in place, and the rate of a followed run that
// has stopped growing held at what it was read at.
#include <gtest/gtest.h>

#include <string>

#include "format/block_format.h"
#include "cli/progress.h"

namespace {

std::string lineOf(const ProgressState &state, std::uint64_t bytesRead, double t, int columns) {
  char line[320];
  return std::string(line, progressLine(state, bytesRead, t, columns, line));
}

TEST(ProgressLine, CutToTheTerminalsWidth) {
  const std::string alarm = "module 52 silent: no ADC item in the latest minute of run time, 13,104 items a second before";
  ProgressState followed{.following = true, .startTime = 100, .grewAt = 102, .status = alarm.c_str()};
  const std::uint64_t blocks = 6000 * BlockSize;
  const struct {
    const char *name;
    ProgressState state;
    std::uint64_t read;
    double t;
    int columns;
    std::string expected;
  } cases[] = {
      {"a followed run with an alarm, 80 columns", followed, blocks, 103, 80,
       "\roxelcheck: following, 6,000 blocks so far, 197 MB/s, module 52 silent: no ADC i\033[K"},
      {"the same, 200 columns: whole", followed, blocks, 103, 200,
       "\roxelcheck: following, 6,000 blocks so far, 197 MB/s, " + alarm + "\033[K"},
      {"a run that stopped growing 60 s ago keeps its rate", followed, blocks, 162, 200,
       "\roxelcheck: following, 6,000 blocks so far, 197 MB/s, " + alarm + "\033[K"},
      {"one column: nothing but the redraw", followed, blocks, 103, 1, "\ro\033[K"},
      {"a file read, 40 columns",
       ProgressState{.end = 1000000000, .startTime = 10, .status = ""},
       250000000, 12, 40, "\roxelcheck:  25% of 1.0 GB, 125 MB/s, 0:\033[K"},
      {"a file read, its rate over all the time it has taken",
       ProgressState{.end = 1000000000, .startTime = 10, .status = ""},
       250000000, 15, 80, "\roxelcheck:  25% of 1.0 GB, 50 MB/s, 0:15 left\033[K"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lineOf(c.state, c.read, c.t, c.columns), c.expected);
  }
}

// A character of UTF-8 is kept whole where the line is cut.
TEST(ProgressLine, CutKeepsACharacterWhole) {
  const std::string status = "r\xc3\xa9sum\xc3\xa9 \xc3\xa9t\xc3\xa9";
  const ProgressState state{.following = true, .startTime = 1, .grewAt = 1, .status = status.c_str()};
  // "oxelcheck: following, 0 blocks so far, " is 39 characters; 4 more fit in 44 columns.
  EXPECT_EQ(lineOf(state, 0, 2, 44), "\roxelcheck: following, 0 blocks so far, r\xc3\xa9su\033[K");
}

}  // namespace
