// The column reader's two passes over a run that changes between them (the
// Python module's read): the second pass never writes past the rows the
// first counted, and says the file changed or shrank; a run that grew is
// read as it was when opened. Columns left out are not stored, the others
// as in a whole read. A followed run read in steps as it grows, and how its
// reads end: truncated, replaced, stopped, at the end of the range.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "block_builder.h"
#include "columns/column_read.h"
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

/// The run file opened, planned in `parts` parts and its rows counted: the
/// first pass, which each case then changes the file after.
struct CountedRun {
  RunFile file;
  RunSource run;
  ColumnPlan plan;
  const std::atomic<bool> stop{false};
  int opened = 0, firstPass = 0;  // what the open and the first pass gave
  explicit CountedRun(unsigned parts) {
    opened = run.open(file.path.c_str(), {});
    if (opened != 0) return;
    plan = planColumns(run, parts);
    firstPass = countColumns(plan, stop);
  }
};

TEST(ColumnRead, TheSecondPassStaysInTheArraysTheFirstCounted) {
  for (const Change &change : Changes) {
    for (unsigned parts : {1u, 3u, 8u}) {
      SCOPED_TRACE(std::string(change.what) + ", parts: " + std::to_string(parts));
      CountedRun counted(parts);
      ASSERT_EQ(counted.opened, 0);
      ASSERT_EQ(counted.firstPass, 0);
      // Blocks of 10, 20, ... 80 ADC items and one information item each.
      EXPECT_EQ(counted.plan.total, (RowCounts{360, Blocks, Blocks}));
      change.between(counted.file);
      OwnedColumns columns(counted.plan.total);
      EXPECT_EQ(fillColumns(counted.plan, columns.arrays, counted.stop), change.expected);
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

/// Rows `rows` of column `c` of group `g` in `a`, as bytes.
std::string columnBytes(const ColumnArrays &a, Group g, std::size_t c, std::size_t rows) {
  return std::string(static_cast<const char *>(a.column[g][c]), rows * rowBytes(GroupSpecs[g].columns[c]));
}

TEST(ColumnRead, ColumnsLeftOutAreNotStoredTheOthersAsInAWholeRead) {
  // Each choice: the columns kept, by group; null arrays for the others,
  // which a store would fault on.
  const std::vector<std::vector<std::string_view>> Choices[] = {
      {{"adc"}, {}, {"offset"}},
      {{}, {"block", "item", "module", "code", "ifield", "l", "ts", "synced"}, {}},
      {{"ts", "synced", "block"}, {"l"}, {"header", "end"}},
      {{}, {}, {"words"}},
  };
  for (const auto &choice : Choices) {
    for (const Change &change : Changes) {
      for (unsigned parts : {1u, 3u}) {
        SCOPED_TRACE(std::string(change.what) + ", parts: " + std::to_string(parts) + ", adc columns kept: " +
                     std::to_string(choice[0].size()));
        CountedRun counted(parts);
        ASSERT_EQ(counted.opened, 0);
        ASSERT_EQ(counted.firstPass, 0);
        const ColumnPlan &plan = counted.plan;
        OwnedColumns whole(plan.total);
        ASSERT_EQ(fillColumns(plan, whole.arrays, counted.stop), 0);
        change.between(counted.file);
        OwnedColumns some(plan.total);
        for (std::size_t g = 0; g < Groups; ++g)
          for (std::size_t c = 0; c < GroupSpecs[g].columns.size(); ++c) {
            bool kept = false;
            for (std::string_view name : choice[g]) kept = kept || name == GroupSpecs[g].columns[c].name;
            if (!kept) some.arrays.column[g][c] = nullptr;
          }
        // A change is found whatever is kept: the rows of a group left out are counted all the same.
        EXPECT_EQ(fillColumns(plan, some.arrays, counted.stop), change.expected);
        EXPECT_TRUE(some.sentinelsIntact());
        if (change.expected != 0) continue;
        const std::size_t rows[Groups] = {plan.total.adc, plan.total.info, plan.total.blocks};
        for (std::size_t g = 0; g < Groups; ++g)
          for (std::size_t c = 0; c < GroupSpecs[g].columns.size(); ++c)
            if (some.arrays.column[g][c] != nullptr) {
              EXPECT_EQ(columnBytes(some.arrays, static_cast<Group>(g), c, rows[g]),
                        columnBytes(whole.arrays, static_cast<Group>(g), c, rows[g]))
                  << GroupSpecs[g].name << "/" << GroupSpecs[g].columns[c].name;
            }
      }
    }
  }
}

TEST(ColumnRead, BlocksInMemoryInAnyPartsGiveTheFilesColumns) {
  // A stream's blocks, read once into memory: in any number of parts, the
  // same bytes in every column as the file read in one part, and numbered
  // from the block they started at.
  CountedRun counted(1);
  ASSERT_EQ(counted.firstPass, 0);
  const RowCounts total = counted.plan.total;
  OwnedColumns file(total);
  ASSERT_EQ(fillColumns(counted.plan, file.arrays, counted.stop), 0);
  std::vector<std::uint32_t> blocks(Blocks * BlockWords);
  ASSERT_EQ(pread(counted.file.fd, blocks.data(), Blocks * BlockSize, 0), static_cast<ssize_t>(Blocks * BlockSize));
  const std::size_t rows[Groups] = {total.adc, total.info, total.blocks};
  for (unsigned parts : {1u, 2u, 3u, 7u, 8u, 11u, 0u}) {
    SCOPED_TRACE("parts: " + std::to_string(parts));
    ColumnPlan plan = planColumns(blocks.data(), Blocks, 1, parts);
    ASSERT_EQ(countColumns(plan, counted.stop), 0);
    ASSERT_EQ(plan.total, total);
    OwnedColumns memory(total);
    ASSERT_EQ(fillColumns(plan, memory.arrays, counted.stop), 0);
    EXPECT_TRUE(memory.sentinelsIntact());
    for (std::size_t g = 0; g < Groups; ++g)
      for (std::size_t c = 0; c < GroupSpecs[g].columns.size(); ++c)
        EXPECT_EQ(columnBytes(memory.arrays, static_cast<Group>(g), c, rows[g]),
                  columnBytes(file.arrays, static_cast<Group>(g), c, rows[g]))
            << GroupSpecs[g].name << "/" << GroupSpecs[g].columns[c].name;
  }
  // The last three blocks alone, as a step of a stream that began at block 6.
  ColumnPlan plan = planColumns(blocks.data() + 5 * BlockWords, 3, 6, 2);
  ASSERT_EQ(countColumns(plan, counted.stop), 0);
  EXPECT_EQ(plan.total, (RowCounts{60 + 70 + 80, 3, 3}));
  OwnedColumns step(plan.total);
  ASSERT_EQ(fillColumns(plan, step.arrays, counted.stop), 0);
  for (int b = 0; b < 3; ++b)
    EXPECT_EQ(step.arrays.of<std::uint32_t>(BlockGroup, "adc")[b], static_cast<std::uint32_t>(10 * (b + 6)));
  EXPECT_EQ(step.arrays.of<std::uint32_t>(InfoGroup, "block")[2], 8u);
}

/// A run file in a folder of its own, that a test appends to, truncates or replaces.
struct GrowingRun {
  std::string folder, path;
  GrowingRun() {
    char name[] = "/tmp/oxelcheck-follow-XXXXXX";
    folder = mkdtemp(name);
    path = folder + "/run.dat";
    growTo(0);
  }
  ~GrowingRun() {
    std::remove(path.c_str());
    std::remove((path + ".new").c_str());
    rmdir(folder.c_str());
  }
  /// Appends the run's bytes up to `blocks` blocks, runBlock(b, b) for block b.
  void growTo(double blocks) const {
    std::string bytes;
    for (int b = 1; b <= static_cast<int>(blocks) + 1; ++b) bytes += runBlock(b, b);
    bytes.resize(static_cast<std::size_t>(blocks * BlockSize));
    std::FILE *f = std::fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, 0, SEEK_END), 0);
    const std::size_t had = static_cast<std::size_t>(std::ftell(f));
    ASSERT_EQ(std::fwrite(bytes.data() + had, 1, bytes.size() - had, f), bytes.size() - had);
    ASSERT_EQ(std::fclose(f), 0);
  }
};

/// Reads at most `count` blocks of `run`: how many, and the error.
std::pair<std::int64_t, int> step(RunSource &run, std::int64_t count, const std::atomic<bool> &stop) {
  std::vector<std::uint32_t> blocks;
  int error = 0;
  const std::int64_t got = run.readBlocks(count, blocks, error, stop);
  EXPECT_EQ(blocks.size(), static_cast<std::size_t>(got) * BlockWords);
  // Each block is the run's block of its number: its module says which.
  for (std::int64_t k = 0; k < got; ++k) EXPECT_EQ(blocks[k * BlockWords + 6] >> 23 & 0x3f, (run.next() - got + k) % 64);
  return {got, error};
}

TEST(ColumnRead, AFollowedRunIsReadInStepsAsItGrowsUntilItsEnd) {
  struct End {
    const char *what;
    BlockRange range;
    void (*end)(const GrowingRun &run, std::atomic<bool> &stop);  // what ends the reads after block 5
    std::pair<std::int64_t, int> last;                             // the last step's blocks and error
  };
  const End Ends[] = {
      {"truncated", {}, [](const GrowingRun &r, std::atomic<bool> &) { ASSERT_EQ(truncate(r.path.c_str(), BlockSize), 0); },
       {0, FollowTruncated}},
      {"replaced",
       {},
       [](const GrowingRun &r, std::atomic<bool> &) {
         std::FILE *f = std::fopen((r.path + ".new").c_str(), "wb");
         ASSERT_NE(f, nullptr);
         std::fclose(f);
         ASSERT_EQ(std::rename((r.path + ".new").c_str(), r.path.c_str()), 0);
       },
       {0, FollowReplaced}},
      {"stopped", {}, [](const GrowingRun &, std::atomic<bool> &stop) { stop.store(true); }, {0, ReadStopped}},
      {"at the end of the range", {1, 6}, [](const GrowingRun &r, std::atomic<bool> &) { r.growTo(8); }, {1, 0}},
  };
  for (const End &end : Ends) {
    SCOPED_TRACE(end.what);
    GrowingRun file;
    file.growTo(2);
    RunSource run;
    ASSERT_EQ(run.open(file.path.c_str(), end.range), 0);
    run.follow();
    ASSERT_TRUE(run.followed());
    std::atomic<bool> stop{false};
    // A step ends where the writer has got to; half a block is held until it is whole.
    EXPECT_EQ(step(run, 100, stop), std::make_pair(std::int64_t{2}, 0));
    file.growTo(3.5);
    EXPECT_EQ(step(run, 100, stop), std::make_pair(std::int64_t{1}, 0));
    file.growTo(5);
    EXPECT_EQ(step(run, 1, stop), std::make_pair(std::int64_t{1}, 0));
    EXPECT_EQ(step(run, 100, stop), std::make_pair(std::int64_t{1}, 0));
    // Whatever the moment the end comes at, before the next step or while it waits.
    std::thread ending([&] { end.end(file, stop); });
    EXPECT_EQ(step(run, 100, stop), end.last);
    ending.join();
    EXPECT_EQ(step(run, 100, stop).first, 0);
  }
}

}  // namespace
