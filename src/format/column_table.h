// Every column of the data for analysis, once: its group, name, type, the
// words that say what it holds, and where its value sits in the walk's row
// (run_columns.h). The HDF5 datasets, the numpy arrays and the tables of
// doc/hdf5-format.md (which a test compares) are all made from it; adding a
// field is one line here and one member of its row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "format/run_columns.h"

struct ColumnSpec {
  const char *name;     // the dataset's and the array's name: the row's member of that name
  char kind;            // 'u' unsigned or 'i' signed integer, numpy's kind; stored little-endian
  std::uint8_t size;    // bytes of one value
  std::uint8_t width;   // values a row: 5 for the header words, else 1
  std::uint16_t offset; // of the value in the row struct
  const char *doc;      // what it holds, in words: the dataset's doc attribute
};

struct GroupSpec {
  const char *name;  // the HDF5 group's, the dict's key
  std::span<const ColumnSpec> columns;
  std::size_t rowSize;  // of the row struct the columns are taken from
};

namespace column_detail {
template <typename T>
using Value = std::remove_all_extents_t<T>;
template <typename T>
using Number = typename std::conditional_t<std::is_enum_v<Value<T>>, std::underlying_type<Value<T>>,
                                           std::type_identity<Value<T>>>::type;
template <typename T>
constexpr ColumnSpec column(const char *name, std::size_t offset, const char *doc) {
  static_assert(std::is_integral_v<Number<T>>);
  return {name, std::is_signed_v<Number<T>> ? 'i' : 'u', sizeof(Value<T>), sizeof(T) / sizeof(Value<T>),
          static_cast<std::uint16_t>(offset), doc};
}
}  // namespace column_detail

// One column: the row's member `field`, under its own name.
#define OXEL_COLUMN(Row, field, doc) \
  column_detail::column<decltype(Row::field)>(#field, offsetof(Row, field), doc)

inline constexpr ColumnSpec AdcColumns[] = {
    OXEL_COLUMN(AdcRow, block, "the block, numbered from 1 as the check and --blocks number it"),
    OXEL_COLUMN(AdcRow, item, "the item within its block, from 1, every walked item counted"),
    OXEL_COLUMN(AdcRow, module, "the module, H bits 28-23"),
    OXEL_COLUMN(AdcRow, asic, "the ASIC, H bits 22-19"),
    OXEL_COLUMN(AdcRow, channel, "the channel, H bits 18-12"),
    OXEL_COLUMN(AdcRow, adc, "the ADC value, H bits 11-0"),
    OXEL_COLUMN(AdcRow, hit, "the hit bit, H bit 29"),
    OXEL_COLUMN(AdcRow, ts, "the timestamp the listing shows after TS="),
    OXEL_COLUMN(AdcRow, synced, "1 when a SYNC100 item came earlier in the same block, else the high bits of ts are 0"),
};

inline constexpr ColumnSpec InfoColumns[] = {
    OXEL_COLUMN(InfoRow, block, "the block, numbered from 1"),
    OXEL_COLUMN(InfoRow, item, "the item within its block, from 1, every walked item counted"),
    OXEL_COLUMN(InfoRow, module, "the module m, H bits 29-24"),
    OXEL_COLUMN(InfoRow, code,
                "the information code, H bits 23-20: 2 PAUSE, 3 RESUME, 4 SYNC100, 5 WR High, 6 Disc, "
                "others undefined"),
    OXEL_COLUMN(InfoRow, ifield, "ifield, H bits 19-0"),
    OXEL_COLUMN(InfoRow, l, "the whole L word"),
    OXEL_COLUMN(InfoRow, ts, "the value the listing shows after TS= (after WR= for WR High), 0 for an undefined code"),
    OXEL_COLUMN(InfoRow, synced, "1 when a SYNC100 item came earlier in the same block"),
};

inline constexpr ColumnSpec BlockColumns[] = {
    OXEL_COLUMN(BlockRow, offset, "the block's byte offset in the file"),
    OXEL_COLUMN(BlockRow, length, "the header's length word as stored, in bytes"),
    OXEL_COLUMN(BlockRow, words, "the payload words the walk starts from: after the clamp, 0 for a negative length"),
    OXEL_COLUMN(BlockRow, header, "words 0 to 4 of the header"),
    OXEL_COLUMN(BlockRow, adc, "ADC items walked in the block"),
    OXEL_COLUMN(BlockRow, info, "information items walked in the block"),
    OXEL_COLUMN(BlockRow, end, "how the walk ended: 0 its length ran out, 1 a bad item, 2 a wave-form item"),
};

#undef OXEL_COLUMN

// The groups, in the order the file and the dict have them.
enum Group : std::size_t { AdcGroup, InfoGroup, BlockGroup, Groups };

inline constexpr GroupSpec GroupSpecs[Groups] = {
    {"adc", AdcColumns, sizeof(AdcRow)},
    {"info", InfoColumns, sizeof(InfoRow)},
    {"blocks", BlockColumns, sizeof(BlockRow)},
};

/// The most columns a group has.
inline constexpr std::size_t MaxColumns = std::size(AdcColumns);
static_assert(std::size(InfoColumns) <= MaxColumns && std::size(BlockColumns) <= MaxColumns);

/// Bytes of a row of `c`.
constexpr std::size_t rowBytes(const ColumnSpec &c) { return std::size_t{c.size} * c.width; }

namespace column_detail {
template <const auto &Columns, typename Row, std::size_t... I>
[[gnu::always_inline]] inline void storeRow(void *const *to, std::size_t i, const Row &row, std::index_sequence<I...>) {
  const auto *from = reinterpret_cast<const unsigned char *>(&row);
  (std::memcpy(static_cast<unsigned char *>(to[I]) + i * rowBytes(Columns[I]), from + Columns[I].offset,
               rowBytes(Columns[I])),
   ...);
}
}  // namespace column_detail

/// Copies each value of `row` into row `i` of its column's array, `to[c]`
/// for column c of `Columns` (one of the tables above): the sizes and
/// offsets are constants, so that each copy is one store.
template <const auto &Columns, typename Row>
[[gnu::always_inline]] inline void storeRow(void *const *to, std::size_t i, const Row &row) {
  column_detail::storeRow<Columns>(to, i, row, std::make_index_sequence<std::size(Columns)>());
}

namespace column_detail {
template <const auto &Columns, typename Row, std::size_t... I>
[[gnu::always_inline]] inline void storeChosen(void *const *to, std::size_t i, const Row &row,
                                               std::index_sequence<I...>) {
  const auto *from = reinterpret_cast<const unsigned char *>(&row);
  ((to[I] != nullptr ? (void)std::memcpy(static_cast<unsigned char *>(to[I]) + i * rowBytes(Columns[I]),
                                         from + Columns[I].offset, rowBytes(Columns[I]))
                     : (void)0),
   ...);
}
}  // namespace column_detail

/// As storeRow, for the columns that have an array: `to[c]` is null for a
/// column left out.
template <const auto &Columns, typename Row>
[[gnu::always_inline]] inline void storeChosen(void *const *to, std::size_t i, const Row &row) {
  column_detail::storeChosen<Columns>(to, i, row, std::make_index_sequence<std::size(Columns)>());
}

/// The index of column `name` in group `g`, or g.columns.size() if it has none.
constexpr std::size_t columnIndex(const GroupSpec &g, std::string_view name) {
  std::size_t c = 0;
  while (c < g.columns.size() && g.columns[c].name != name) ++c;
  return c;
}
