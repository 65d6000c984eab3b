// The export's byte shuffle of rows into a file chunk's columns, by whatever
// path the processor takes (16 rows at a time where it can, one by one for
// the rest), against the shuffle filter's rule written out plainly: byte j
// of value i of a column at j * values + i.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "export/column_rows.h"

namespace {

/// Every byte of `count` rows of group `g` as the shuffle filter lays them
/// out in column `c`'s chunk, rows `to` onwards, the rest of `into` kept.
void plainShuffle(const unsigned char *rows, std::size_t rowSize, std::size_t count, const ColumnSpec &c,
                  std::size_t to, std::vector<unsigned char> &into) {
  const std::size_t values = ChunkRows * c.width;
  for (std::size_t r = 0; r < count; ++r)
    for (std::size_t k = 0; k < c.width; ++k)
      for (std::size_t j = 0; j < c.size; ++j)
        into[j * values + (to + r) * c.width + k] = rows[r * rowSize + c.offset + k * c.size + j];
}

template <typename Row>
void fillRandom(std::vector<Row> &rows, std::size_t count, std::mt19937_64 &random) {
  rows.resize(count);
  auto *bytes = reinterpret_cast<unsigned char *>(rows.data());
  for (std::size_t i = 0; i < count * sizeof(Row); ++i) bytes[i] = static_cast<unsigned char>(random());
}

TEST(ColumnRows, ShuffledAsTheFilterWouldWhateverTheCountAndThePlace) {
  struct Case {
    std::size_t count, to;
  } const cases[] = {{0, 0}, {1, 0}, {15, 0}, {16, 0}, {17, 3}, {31, 100}, {32, 1}, {100, 65536 - 100}, {1000, 777}};
  std::mt19937_64 random(5);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " rows at " << c.to);
    WalkedRows rows;
    fillRandom(rows.adc, c.count, random);
    fillRandom(rows.info, c.count, random);
    fillRandom(rows.blocks, c.count, random);
    for (std::size_t g = 0; g < Groups; ++g) {
      const GroupSpec &group = GroupSpecs[g];
      SCOPED_TRACE(group.name);
      const unsigned char *bytes = g == AdcGroup    ? reinterpret_cast<const unsigned char *>(rows.adc.data())
                                   : g == InfoGroup ? reinterpret_cast<const unsigned char *>(rows.info.data())
                                                    : reinterpret_cast<const unsigned char *>(rows.blocks.data());
      std::vector<Bytes> chunk(group.columns.size());
      std::vector<std::vector<unsigned char>> expected(group.columns.size());
      for (std::size_t i = 0; i < group.columns.size(); ++i) {
        // Whatever was there before the rows stays as it was.
        chunk[i].resize(chunkBytes(group.columns[i]));
        std::memset(chunk[i].data(), 0xA5, chunk[i].size());
        expected[i].assign(chunk[i].size(), 0xA5);
        plainShuffle(bytes, group.rowSize, c.count, group.columns[i], c.to, expected[i]);
      }
      copyRows(rows, g, 0, c.count, chunk.data(), c.to, true);
      for (std::size_t i = 0; i < group.columns.size(); ++i)
        EXPECT_TRUE(std::memcmp(chunk[i].data(), expected[i].data(), expected[i].size()) == 0)
            << "column " << group.columns[i].name;
    }
  }
}

}  // namespace
