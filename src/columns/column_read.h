// The reader of a run's columns as arrays (the Python module's numpy arrays),
// without Python: the two passes over an open run (io/run_source.h) that is
// a regular file, or over blocks in memory, by threads over
// neighbouring ranges of blocks: one counts each range's rows, the other
// fills arrays made at their final size, each range from where the ranges
// before it end. The file may change between the passes: the second never
// writes past the rows the first counted, and refuses a range whose rows
// came out otherwise.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "format/block_format.h"
#include "format/column_table.h"
#include "format/run_columns.h"
#include "io/block_source.h"
#include "io/run_source.h"
#include "io/parallel.h"

// What the passes return besides 0, an errno and the reads' own (io/run_source.h).
inline constexpr int ChangedWhileRead = -2;  // a range's rows differ between the two passes

/// The rows of the three tables: counted, or where a range's rows start.
struct RowCounts {
  std::size_t adc = 0, info = 0, blocks = 0;
  void adcRow(const AdcRow &) { ++adc; }
  void infoRow(const InfoRow &) { ++info; }
  void blockRow(const BlockRow &) { ++blocks; }
  bool operator==(const RowCounts &) const = default;
};

/// The columns of the table of columns (format/column_table.h), each an
/// array the caller owns of the rows given to fillColumns, of its column's
/// type and width: column[g][c] for column c of group g; null for a column
/// left out, whose values are then not stored.
struct ColumnArrays {
  void *column[Groups][MaxColumns] = {};

  /// How many of group `g`'s columns have an array.
  std::size_t chosen(Group g) const {
    std::size_t n = 0;
    for (std::size_t c = 0; c < GroupSpecs[g].columns.size(); ++c) n += column[g][c] != nullptr;
    return n;
  }

  /// Column `name` of group `g`, as an array of `T`.
  template <typename T>
  T *of(Group g, std::string_view name) const {
    return static_cast<T *>(column[g][columnIndex(GroupSpecs[g], name)]);
  }
};

/// The two passes over a regular file's range, or over blocks in memory:
/// part t walks blocks from[t] up to from[t + 1].
struct ColumnPlan {
  const BlockSource *source = nullptr;   // read block by block
  const std::uint32_t *blocks = nullptr;  // or in memory, block from[0] first
  std::vector<std::int64_t> from;
  std::vector<RowCounts> counts;  // each part's rows, from the first pass
  RowCounts total;
  ThreadPool *pool = nullptr;  // lends the passes their threads; none: each pass starts its own
};

/// The plan for the whole blocks of `range` in `run` (regular), in at most
/// `threads` parts.
ColumnPlan planColumns(const RunSource &run, unsigned threads);

/// The first pass: counts each part's rows into plan.counts and plan.total.
/// 0, an errno, ShrankWhileRead or ReadStopped.
int countColumns(ColumnPlan &plan, const std::atomic<bool> &stop);

/// The second pass: fills `arrays`, of plan.total rows, never past them.
/// 0, an errno, ShrankWhileRead, ReadStopped, or ChangedWhileRead where a
/// part's rows differ from its count.
int fillColumns(const ColumnPlan &plan, const ColumnArrays &arrays, const std::atomic<bool> &stop);

/// The plan for `n` whole blocks in memory, numbered from `first` (a
/// stream's, read once), in at most `threads` parts; the passes over them
/// give 0, or ReadStopped.
ColumnPlan planColumns(const std::uint32_t *blocks, std::size_t n, std::int64_t first, unsigned threads);
