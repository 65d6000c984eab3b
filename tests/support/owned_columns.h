// Arrays for the column reader, as the Python module makes them, each of
// exactly the rows asked for and followed by a sentinel, so that a write
// past its end shows (under AddressSanitizer it is also reported at once).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "columns/column_read.h"

class OwnedColumns {
 public:
  explicit OwnedColumns(const RowCounts &rows) {
    const std::size_t counts[Groups] = {rows.adc, rows.info, rows.blocks};
    for (std::size_t g = 0; g < Groups; ++g)
      for (std::size_t c = 0; c < GroupSpecs[g].columns.size(); ++c)
        arrays.column[g][c] = make(counts[g], rowBytes(GroupSpecs[g].columns[c]));
  }

  /// No array was written past its end.
  bool sentinelsIntact() const {
    for (const Sentinel &s : sentinels_)
      for (std::size_t k = 0; k < s.bytes; ++k)
        if (s.at[k] != SentinelByte) return false;
    return true;
  }

  ColumnArrays arrays;

 private:
  static constexpr unsigned char SentinelByte = 0xA5;
  struct Sentinel {
    const unsigned char *at;
    std::size_t bytes;
  };

  /// An array of `rows` rows of `bytes` bytes, and a sentinel row after it.
  unsigned char *make(std::size_t rows, std::size_t bytes) {
    auto &store = stores_.emplace_back(std::make_unique<unsigned char[]>((rows + 1) * bytes));
    unsigned char *at = store.get();
    for (std::size_t k = 0; k < bytes; ++k) at[rows * bytes + k] = SentinelByte;
    sentinels_.push_back({at + rows * bytes, bytes});
    return at;
  }

  std::vector<std::unique_ptr<unsigned char[]>> stores_;
  std::vector<Sentinel> sentinels_;
};
