#include "columns/column_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "io/block_source.h"
#include "io/parallel.h"


namespace {

/// Runs `work(t)` for t = 0 to parts - 1, on threads of `pool` where one
/// is given, else of a pool of this pass's own, and on the calling thread
/// where none can be had; returns when all are done.
template <typename Work>
void inParallel(ThreadPool *pool, unsigned parts, Work work) {
  if (pool != nullptr) {
    runShares(*pool, parts, work);
    return;
  }
  ThreadPool own;
  runShares(own, parts, work);
}

/// How much of a group's row is stored: all its columns, some, or none.
enum class Stored : unsigned char { None, Some, All };

Stored storedOf(const ColumnArrays &c, Group g) {
  const std::size_t n = c.chosen(g);
  return n == 0 ? Stored::None : n == GroupSpecs[g].columns.size() ? Stored::All : Stored::Some;
}

/// True if every column of every group has an array.
bool everyColumn(const ColumnArrays &c) {
  for (std::size_t g = 0; g < Groups; ++g)
    if (storedOf(c, static_cast<Group>(g)) != Stored::All) return false;
  return true;
}

/// The sink of the second pass over one part: writes the rows from `at` and
/// drops, noting it, any row past `end`, the first pass's count for the part.
/// `Every`: every column has an array; else a row of a group left out is
/// counted, not stored, and only the columns with an array are stored.
template <bool Every>
struct BoundedFill {
  const ColumnArrays &c;
  RowCounts at, end;
  bool over = false;
  Stored stored[Groups] = {storedOf(c, AdcGroup), storedOf(c, InfoGroup), storedOf(c, BlockGroup)};

  template <const auto &Columns, typename Row>
  void store(Group g, std::size_t &row, std::size_t last, const Row &r) {
    if (row == last) {
      over = true;
      return;
    }
    if (Every || stored[g] == Stored::All)
      storeRow<Columns>(c.column[g], row, r);
    else if (stored[g] == Stored::Some)
      storeChosen<Columns>(c.column[g], row, r);
    ++row;
  }
  void adcRow(const AdcRow &r) { store<AdcColumns>(AdcGroup, at.adc, end.adc, r); }
  void infoRow(const InfoRow &r) { store<InfoColumns>(InfoGroup, at.info, end.info, r); }
  void blockRow(const BlockRow &r) { store<BlockColumns>(BlockGroup, at.blocks, end.blocks, r); }
  /// The part came out as the first pass counted it.
  bool whole() const { return !over && at == end; }
};

RowCounts plus(RowCounts a, const RowCounts &b) {
  a.adc += b.adc;
  a.info += b.info;
  a.blocks += b.blocks;
  return a;
}

/// Walks part t's blocks into `sink`: 0, an errno, ShrankWhileRead or ReadStopped.
template <typename Sink>
int walkPart(const ColumnPlan &plan, unsigned t, Sink &sink, const std::atomic<bool> &stop) {
  if (plan.blocks != nullptr) {
    for (std::int64_t b = plan.from[t]; b < plan.from[t + 1]; ++b) {
      if (stop.load(std::memory_order_relaxed)) return ReadStopped;
      walkColumns(sink, plan.blocks + static_cast<std::size_t>(b - plan.from[0]) * BlockWords, b);
    }
    return 0;
  }
  std::vector<std::uint32_t> block(BlockWords);
  for (std::int64_t b = plan.from[t]; b < plan.from[t + 1]; ++b) {
    if (stop.load(std::memory_order_relaxed)) return ReadStopped;
    if (const int error = plan.source->readAt(b, block.data())) return error;
    walkColumns(sink, block.data(), b);
  }
  return 0;
}

/// Runs `walk(fill)` with the fill of the rows from `at` to `end` of
/// `arrays`: true if they came out as counted.
template <typename Walk>
bool fillRows(const ColumnArrays &arrays, RowCounts at, RowCounts end, Walk walk) {
  if (everyColumn(arrays)) {
    BoundedFill<true> fill{arrays, at, end};
    walk(fill);
    return fill.whole();
  }
  BoundedFill<false> fill{arrays, at, end};
  walk(fill);
  return fill.whole();
}

/// The first failure of the parts, in part order.
int firstError(const std::vector<int> &errors) {
  for (int e : errors)
    if (e != 0) return e;
  return 0;
}

/// `whole` blocks from block `first` in `threads` parts; 0: as many as
/// help, a part of 64 blocks at least, on 16 cores at most.
ColumnPlan planParts(std::int64_t first, std::int64_t whole, unsigned threads) {
  if (threads == 0) threads = static_cast<unsigned>(std::clamp<std::int64_t>(whole / 64, 1, std::min(usableCores(), 16u)));
  ColumnPlan plan;
  for (unsigned t = 0; t <= threads; ++t) plan.from.push_back(first + whole * t / threads);
  plan.counts.resize(threads);
  return plan;
}

}  // namespace

ColumnPlan planColumns(const RunSource &run, unsigned threads) {
  const BlockRange range = run.range();
  const std::int64_t last = std::min<std::int64_t>(range.last, static_cast<std::int64_t>(run.size() / BlockSize));
  ColumnPlan plan = planParts(range.first, last >= range.first ? last - range.first + 1 : 0, threads);
  plan.source = &run.source();
  return plan;
}

ColumnPlan planColumns(const std::uint32_t *blocks, std::size_t n, std::int64_t first, unsigned threads) {
  ColumnPlan plan = planParts(first, static_cast<std::int64_t>(n), threads);
  plan.blocks = blocks;
  return plan;
}

int countColumns(ColumnPlan &plan, const std::atomic<bool> &stop) {
  const unsigned parts = static_cast<unsigned>(plan.counts.size());
  std::vector<int> errors(parts);
  inParallel(plan.pool, parts, [&](unsigned t) {
    plan.counts[t] = {};
    errors[t] = walkPart(plan, t, plan.counts[t], stop);
  });
  plan.total = {};
  for (const RowCounts &c : plan.counts) plan.total = plus(plan.total, c);
  return firstError(errors);
}

int fillColumns(const ColumnPlan &plan, const ColumnArrays &arrays, const std::atomic<bool> &stop) {
  const unsigned parts = static_cast<unsigned>(plan.counts.size());
  std::vector<int> errors(parts);
  std::vector<RowCounts> starts(parts);
  for (unsigned t = 1; t < parts; ++t) starts[t] = plus(starts[t - 1], plan.counts[t - 1]);
  inParallel(plan.pool, parts, [&](unsigned t) {
    const bool whole = fillRows(arrays, starts[t], plus(starts[t], plan.counts[t]),
                                [&](auto &fill) { errors[t] = walkPart(plan, t, fill, stop); });
    if (errors[t] == 0 && !whole) errors[t] = ChangedWhileRead;
  });
  return firstError(errors);
}

