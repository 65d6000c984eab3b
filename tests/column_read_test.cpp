// The column reader's two passes over a run that changes between them (the
// Python module's read): the second pass never writes past the rows the
// first counted, and says the file changed or shrank; a run that grew is
// read as it was when opened.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "block_builder.h"
#include "export/column_read.h"
#include "io/block_source.h"
#include "owned_columns.h"

namespace {

constexpr int Blocks = 8;

/// Block `b` of the run: `adcs` ADC items of module b, then one SYNC100 item.
std::string runBlock(int b, int adcs, int infos = 1) {
  BlockContent content;
  for (int i = 0; i < adcs; ++i) content.items.push_back({adcWord(0, b, 1, 2, i), static_cast<std::uint32_t>(i)});
  for (int i = 0; i < infos; ++i) content.items.push_back({infoWord(b, 4, i), 7});
  return blockBytes(content);
}

/// A memory file of the run, and its name for open(2).
struct RunFile {
  int fd = memfd_create("run", MFD_CLOEXEC);
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  RunFile() {
    for (int b = 1; b <= Blocks; ++b) put(b, runBlock(b, 10 * b));
  }
  ~RunFile() { close(fd); }
  void put(int b, const std::string &bytes) const {
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(blockOffset(b))), static_cast<ssize_t>(bytes.size()));
  }
};

struct Change {
  const char *what;
  void (*between)(const RunFile &run);  // done between the passes
  int expected;                         // what the second pass returns
};

const Change Changes[] = {
    {"none", [](const RunFile &) {}, 0},
    {"a block with more ADC items", [](const RunFile &r) { r.put(5, runBlock(5, 2000)); }, ChangedWhileRead},
    {"a block with fewer ADC items", [](const RunFile &r) { r.put(2, runBlock(2, 1)); }, ChangedWhileRead},
    {"the last block's ADC items information items",
     [](const RunFile &r) { r.put(Blocks, runBlock(Blocks, 0, 10 * Blocks + 1)); }, ChangedWhileRead},
    {"the first block's length word past the block",
     [](const RunFile &r) {
       BlockContent content;
       content.dataLength = 0x7fffffff;
       content.items.assign(PayloadCapacity / 8, {adcWord(0, 1, 1, 1, 1), 0});
       r.put(1, blockBytes(content));
     },
     ChangedWhileRead},
    {"truncated to 6 blocks", [](const RunFile &r) { ASSERT_EQ(ftruncate(r.fd, 6 * BlockSize), 0); }, ShrankWhileRead},
    {"grown by 4 blocks", [](const RunFile &r) { r.put(Blocks + 4, runBlock(1, 4000)); }, 0},
};

TEST(ColumnRead, TheSecondPassStaysInTheArraysTheFirstCounted) {
  for (const Change &change : Changes) {
    for (unsigned parts : {1u, 3u, 8u}) {
      SCOPED_TRACE(std::string(change.what) + ", parts: " + std::to_string(parts));
      RunFile file;
      RunSource run;
      ASSERT_EQ(run.open(file.path.c_str(), {}), 0);
      ColumnPlan plan = planColumns(run, parts);
      const std::atomic<bool> stop{false};
      ASSERT_EQ(countColumns(plan, stop), 0);
      // Blocks of 10, 20, ... 80 ADC items and one information item each.
      EXPECT_EQ(plan.total, (RowCounts{360, Blocks, Blocks}));
      change.between(file);
      OwnedColumns columns(plan.total);
      EXPECT_EQ(fillColumns(plan, columns.arrays, stop), change.expected);
      EXPECT_TRUE(columns.sentinelsIntact());
      if (change.expected != 0) continue;
      for (int b = 0; b < Blocks; ++b) {
        EXPECT_EQ(columns.arrays.of<std::uint32_t>(InfoGroup, "block")[b], static_cast<std::uint32_t>(b + 1));
        EXPECT_EQ(columns.arrays.of<std::uint32_t>(BlockGroup, "adc")[b], static_cast<std::uint32_t>(10 * (b + 1)));
      }
      EXPECT_EQ(columns.arrays.of<std::uint8_t>(AdcGroup, "module")[359], Blocks);
    }
  }
}

TEST(ColumnRead, AStopFlagEndsEitherPass) {
  RunFile file;
  RunSource run;
  ASSERT_EQ(run.open(file.path.c_str(), {}), 0);
  ColumnPlan plan = planColumns(run, 2);
  const std::atomic<bool> stop{true};
  EXPECT_EQ(countColumns(plan, stop), ReadStopped);
  OwnedColumns columns(plan.total);
  EXPECT_EQ(fillColumns(plan, columns.arrays, stop), ReadStopped);
  std::vector<std::uint32_t> blocks;
  int error = 0;
  EXPECT_EQ(run.readBlocks(4, blocks, error, stop), 0);
  EXPECT_EQ(error, ReadStopped);
}

}  // namespace
