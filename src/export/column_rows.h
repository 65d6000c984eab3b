// The rows of a few blocks, column by column as the table of columns has
// them: what a thread makes of its chunk of blocks before the rows are
// laid into the file's chunks in order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "format/column_table.h"
#include "format/run_columns.h"

/// Rows of one group: one byte array a column, `rows` rows in each.
struct GroupRows {
  std::vector<unsigned char> column[MaxColumns];
  std::size_t rows = 0;
  std::size_t capacity = 0;  // rows each array has room for

  /// Makes room for `more` rows past those there: the arrays only grow, so
  /// that a store used again allocates nothing.
  void reserve(const GroupSpec &g, std::size_t more) {
    if (rows + more <= capacity) return;
    capacity = std::max(rows + more, 2 * capacity);
    for (std::size_t c = 0; c < g.columns.size(); ++c) column[c].resize(capacity * rowBytes(g.columns[c]));
  }
};

/// The rows of a chunk of blocks, in their groups.
struct WalkedRows {
  GroupRows group[Groups];
  void clear() {
    for (GroupRows &g : group) g.rows = 0;
  }
};

namespace rows_detail {
/// Copies each column's value of `row` into row `g.rows` of its array:
/// sizes and offsets are constants, so each copy is one store.
template <const auto &Columns, typename Row, std::size_t... I>
[[gnu::always_inline]] inline void store(GroupRows &g, const Row &row, std::index_sequence<I...>) {
  const auto *from = reinterpret_cast<const unsigned char *>(&row);
  (std::memcpy(g.column[I].data() + g.rows * rowBytes(Columns[I]), from + Columns[I].offset, rowBytes(Columns[I])), ...);
  ++g.rows;
}
template <const auto &Columns, typename Row>
[[gnu::always_inline]] inline void store(GroupRows &g, const Row &row) {
  store<Columns>(g, row, std::make_index_sequence<std::size(Columns)>());
}
}  // namespace rows_detail

/// The walk's sink that stores rows into a WalkedRows; the caller makes room
/// for a block's rows before its walk (WalkedRowsSink::reserveBlock).
struct WalkedRowsSink {
  WalkedRows &rows;

  /// Room for every ADC row one block can give (an item is two words at
  /// least) and its block row; information items are few, and make room
  /// for themselves.
  void reserveBlock() {
    rows.group[AdcGroup].reserve(GroupSpecs[AdcGroup], PayloadCapacityWords / 2);
    rows.group[BlockGroup].reserve(GroupSpecs[BlockGroup], 1);
  }
  void adcRow(const AdcRow &r) { rows_detail::store<AdcColumns>(rows.group[AdcGroup], r); }
  void infoRow(const InfoRow &r) {
    rows.group[InfoGroup].reserve(GroupSpecs[InfoGroup], 1);
    rows_detail::store<InfoColumns>(rows.group[InfoGroup], r);
  }
  void blockRow(const BlockRow &r) { rows_detail::store<BlockColumns>(rows.group[BlockGroup], r); }
};

/// The rows of `count` whole blocks at `blocks`, numbered from `first`, into `rows` (cleared first).
inline void walkChunkRows(WalkedRows &rows, const std::uint32_t *blocks, std::int64_t first, std::int64_t count) {
  rows.clear();
  WalkedRowsSink sink{rows};
  for (std::int64_t b = 0; b < count; ++b) {
    sink.reserveBlock();
    walkColumns(sink, blocks + static_cast<std::size_t>(b) * BlockWords, first + b);
  }
}
