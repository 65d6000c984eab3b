// The rows of a few blocks as the walk makes them, a struct a row; and how
// each column's values are taken from them, by the table of columns, into
// a chunk of the file, shuffled as HDF5's shuffle filter would have them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <immintrin.h>
#include <utility>
#include <vector>

#include "export/bytes.h"
#include "export/hdf5_layout.h"
#include "format/column_table.h"
#include "format/run_columns.h"

/// The rows of a batch of blocks, in their groups.
struct WalkedRows {
  std::vector<AdcRow> adc;
  std::vector<InfoRow> info;
  std::vector<BlockRow> blocks;
  std::size_t count[Groups] = {};
};

/// The walk's sink that stores rows into a WalkedRows; the caller makes
/// room for a block's rows before its walk (reserveBlock).
struct WalkedRowsSink {
  WalkedRows &rows;

  /// Room for every ADC row one block can give (an item is two words at
  /// least) and its block row; information items are few, and make room
  /// for themselves. The arrays only grow, so that rows used again
  /// allocate nothing.
  void reserveBlock() {
    if (rows.adc.size() < rows.count[AdcGroup] + PayloadCapacityWords / 2)
      rows.adc.resize(rows.count[AdcGroup] + PayloadCapacityWords / 2);
    if (rows.blocks.size() < rows.count[BlockGroup] + 1) rows.blocks.resize(rows.count[BlockGroup] + 1);
  }
  void adcRow(const AdcRow &r) { rows.adc[rows.count[AdcGroup]++] = r; }
  void infoRow(const InfoRow &r) {
    if (rows.info.size() == rows.count[InfoGroup]) rows.info.resize(rows.info.size() + 256);
    rows.info[rows.count[InfoGroup]++] = r;
  }
  void blockRow(const BlockRow &r) { rows.blocks[rows.count[BlockGroup]++] = r; }
};

/// The rows of `count` whole blocks at `blocks`, numbered from `first`, into `rows` (emptied first).
inline void walkBatchRows(WalkedRows &rows, const std::uint32_t *blocks, std::int64_t first, std::int64_t count) {
  for (std::size_t &n : rows.count) n = 0;
  WalkedRowsSink sink{rows};
  for (std::int64_t b = 0; b < count; ++b) {
    sink.reserveBlock();
    walkColumns(sink, blocks + static_cast<std::size_t>(b) * BlockWords, first + b);
  }
}

namespace rows_detail {
/// One column's values of `count` rows of `RowSize` bytes at `rows` into a
/// chunk of `plane` values, from value `first`: byte j of value i at
/// j * plane + i when `shuffled`, else value i at i * Size. Every size and
/// offset a constant, so that each byte is one load and one store.
template <std::size_t RowSize, std::size_t Offset, std::size_t Size, std::size_t Width>
void gather(const unsigned char *rows, std::size_t count, unsigned char *chunk, std::size_t first, std::size_t plane,
            bool shuffled) {
  if (shuffled) {
    for (std::size_t r = 0; r < count; ++r)
      for (std::size_t k = 0; k < Width; ++k)
        for (std::size_t j = 0; j < Size; ++j)
          chunk[j * plane + first + r * Width + k] = rows[r * RowSize + Offset + k * Size + j];
  } else {
    for (std::size_t r = 0; r < count; ++r)
      std::memcpy(chunk + (first + r * Width) * Size, rows + r * RowSize + Offset, Width * Size);
  }
}

// Rows of 32 bytes are shuffled TransposeRows at a time: transposed, so that
// each byte of the row has the 16 rows' bytes side by side, each then one
// store into its plane.
constexpr std::size_t TransposeRows = 16, TransposedRowBytes = 32;

/// The bytes of 16 rows of 32 bytes at `rows`, transposed into `out`: byte
/// o of row r at transposedAt(out, o)[r]. Four rounds of interleaving
/// bytes, pairs, quads and eights of rows, within each half of the rows.
__attribute__((target("avx2"))) inline void transposeRows(const unsigned char *rows, __m256i (&out)[16]) {
  __m256i a[16], b[16];
  for (std::size_t r = 0; r < 16; ++r) a[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rows + 32 * r));
  // b[i]: rows 2i, 2i+1 side by side, bytes 0-7; b[8 + i] bytes 8-15.
  for (std::size_t i = 0; i < 8; ++i) {
    b[i] = _mm256_unpacklo_epi8(a[2 * i], a[2 * i + 1]);
    b[8 + i] = _mm256_unpackhi_epi8(a[2 * i], a[2 * i + 1]);
  }
  // a[4g + q]: rows 4q to 4q+3, bytes 4g to 4g+3.
  for (std::size_t i = 0; i < 4; ++i) {
    a[i] = _mm256_unpacklo_epi16(b[2 * i], b[2 * i + 1]);
    a[4 + i] = _mm256_unpackhi_epi16(b[2 * i], b[2 * i + 1]);
    a[8 + i] = _mm256_unpacklo_epi16(b[8 + 2 * i], b[9 + 2 * i]);
    a[12 + i] = _mm256_unpackhi_epi16(b[8 + 2 * i], b[9 + 2 * i]);
  }
  // b[4g]: rows 0-7, bytes 4g, 4g+1; b[4g+1] bytes 4g+2, 4g+3; b[4g+2], b[4g+3] the same of rows 8-15.
  for (std::size_t g = 0; g < 4; ++g) {
    b[4 * g] = _mm256_unpacklo_epi32(a[4 * g], a[4 * g + 1]);
    b[4 * g + 1] = _mm256_unpackhi_epi32(a[4 * g], a[4 * g + 1]);
    b[4 * g + 2] = _mm256_unpacklo_epi32(a[4 * g + 2], a[4 * g + 3]);
    b[4 * g + 3] = _mm256_unpackhi_epi32(a[4 * g + 2], a[4 * g + 3]);
  }
  // out[o]: byte o of the 16 rows, and byte 16 + o in its upper half.
  for (std::size_t g = 0; g < 4; ++g) {
    out[4 * g] = _mm256_unpacklo_epi64(b[4 * g], b[4 * g + 2]);
    out[4 * g + 1] = _mm256_unpackhi_epi64(b[4 * g], b[4 * g + 2]);
    out[4 * g + 2] = _mm256_unpacklo_epi64(b[4 * g + 1], b[4 * g + 3]);
    out[4 * g + 3] = _mm256_unpackhi_epi64(b[4 * g + 1], b[4 * g + 3]);
  }
}

/// Where transposeRows put byte `o` of its 16 rows.
inline const unsigned char *transposedAt(const __m256i (&out)[16], std::size_t o) {
  return reinterpret_cast<const unsigned char *>(&out[o % 16]) + 16 * (o / 16);
}

/// Byte planes of one column of single values from 16 transposed rows, to
/// value `first` of each plane.
template <std::size_t Offset, std::size_t Size>
void storeTransposed(const __m256i (&t)[16], unsigned char *chunk, std::size_t first, std::size_t plane) {
  for (std::size_t j = 0; j < Size; ++j) std::memcpy(chunk + j * plane + first, transposedAt(t, Offset + j), 16);
}

template <const auto &Columns, std::size_t... I>
__attribute__((target("avx2"))) void gatherTransposed(const unsigned char *bytes, std::size_t count, Bytes *chunk,
                                                      std::size_t to, std::index_sequence<I...>) {
  for (std::size_t r = 0; r + TransposeRows <= count; r += TransposeRows) {
    __m256i t[16];
    transposeRows(bytes + r * TransposedRowBytes, t);
    (storeTransposed<Columns[I].offset, Columns[I].size>(t, chunk[I].data(), to + r, ChunkRows), ...);
  }
}

template <const auto &Columns, typename Row, std::size_t... I>
void gatherGroup(const Row *rows, std::size_t count, Bytes *chunk, std::size_t to, bool shuffled,
                 std::index_sequence<I...> columns) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(rows);
  // Rows of 32 bytes of single values go 16 at a time where the processor can.
  constexpr bool transposable = sizeof(Row) == TransposedRowBytes && ((Columns[I].width == 1) && ...);
  if constexpr (transposable) {
    if (shuffled && count >= TransposeRows && __builtin_cpu_supports("avx2")) {
      gatherTransposed<Columns>(bytes, count, chunk, to, columns);
      const std::size_t done = count - count % TransposeRows;
      bytes += done * sizeof(Row);
      count -= done;
      to += done;
    }
  }
  (gather<sizeof(Row), Columns[I].offset, Columns[I].size, Columns[I].width>(
       bytes, count, chunk[I].data(), to * Columns[I].width, ChunkRows * Columns[I].width, shuffled),
   ...);
}
}  // namespace rows_detail

/// Copies rows `from` to `from + count` of group `g` of `rows` into rows
/// `to` onwards of the chunk whose columns are `chunk`, shuffled or not.
inline void copyRows(const WalkedRows &rows, std::size_t g, std::size_t from, std::size_t count,
                     Bytes *chunk, std::size_t to, bool shuffled) {
  using rows_detail::gatherGroup;
  switch (g) {
    case AdcGroup:
      return gatherGroup<AdcColumns>(rows.adc.data() + from, count, chunk, to, shuffled,
                                     std::make_index_sequence<std::size(AdcColumns)>());
    case InfoGroup:
      return gatherGroup<InfoColumns>(rows.info.data() + from, count, chunk, to, shuffled,
                                      std::make_index_sequence<std::size(InfoColumns)>());
    default:
      return gatherGroup<BlockColumns>(rows.blocks.data() + from, count, chunk, to, shuffled,
                                       std::make_index_sequence<std::size(BlockColumns)>());
  }
}

/// Zeroes rows `first` onwards of column `c`'s chunk at `chunk`, shuffled or not.
inline void zeroRows(unsigned char *chunk, const ColumnSpec &c, std::size_t first, bool shuffled) {
  const std::size_t plane = ChunkRows * c.width, from = first * c.width;
  if (!shuffled || c.size == 1) {
    std::memset(chunk + from * c.size, 0, (plane - from) * c.size);
    return;
  }
  for (std::size_t j = 0; j < c.size; ++j) std::memset(chunk + j * plane + from, 0, plane - from);
}
