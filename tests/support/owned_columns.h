// Arrays for the column reader, as the Python module makes them, each of
// exactly the rows asked for and followed by a sentinel, so that a write
// past its end shows (under AddressSanitizer it is also reported at once).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "export/column_read.h"

class OwnedColumns {
 public:
  explicit OwnedColumns(const RowCounts &rows) {
    const std::size_t a = rows.adc, i = rows.info, b = rows.blocks;
    arrays = {make<std::uint32_t>(a), make<std::uint16_t>(a), make<std::uint8_t>(a),  make<std::uint8_t>(a),
              make<std::uint8_t>(a),  make<std::uint16_t>(a), make<std::uint8_t>(a),  make<std::uint64_t>(a),
              make<std::uint8_t>(a),  make<std::uint32_t>(i), make<std::uint16_t>(i), make<std::uint8_t>(i),
              make<std::uint8_t>(i),  make<std::uint32_t>(i), make<std::uint32_t>(i), make<std::uint64_t>(i),
              make<std::uint8_t>(i),  make<std::uint64_t>(b), make<std::int32_t>(b),  make<std::uint32_t>(b),
              make<std::uint32_t>(5 * b), make<std::uint32_t>(b), make<std::uint32_t>(b), make<std::uint8_t>(b)};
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

  template <typename T>
  T *make(std::size_t rows) {
    auto &store = stores_.emplace_back(std::make_unique<unsigned char[]>((rows + 1) * sizeof(T)));
    unsigned char *bytes = store.get();
    for (std::size_t k = 0; k < sizeof(T); ++k) bytes[rows * sizeof(T) + k] = SentinelByte;
    sentinels_.push_back({bytes + rows * sizeof(T), sizeof(T)});
    return reinterpret_cast<T *>(bytes);
  }

  std::vector<std::unique_ptr<unsigned char[]>> stores_;
  std::vector<Sentinel> sentinels_;
};
