#include "export/column_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "io/block_source.h"
#include "io/parallel.h"

int RunSource::open(const char *path, BlockRange range) {
  range_ = range;
  next_ = range.first;
  ended_ = false;
  if (const int error = source_.open(path)) return error;
  if (S_ISDIR(source_.input().status.st_mode)) return EISDIR;
  return 0;
}

int RunSource::adopt(std::FILE *stream, const char *path, BlockRange range) {
  range_ = range;
  next_ = range.first;
  ended_ = false;
  return source_.adopt(stream, path);
}

void RunSource::follow() {
  if (regular()) source_.follow();
}

namespace {

// Whole blocks read in order, appended, up to a count, unless told to stop.
struct Appender {
  std::vector<std::uint32_t> &blocks;
  std::int64_t count;
  const std::atomic<bool> &stop;
  std::int64_t read = 0;
  bool takeBlock(const std::uint32_t *block, std::int64_t) {
    blocks.insert(blocks.end(), block, block + BlockWords);
    return ++read < count && !stop.load(std::memory_order_relaxed);
  }
};

// Whole blocks of a followed file, appended up to a count, unless told to
// stop, or until the next block is not yet whole in the file: the writer's
// end, where a step ends rather than wait.
struct FollowedAppender {
  std::vector<std::uint32_t> &blocks;
  std::int64_t count;
  const std::atomic<bool> &stop;
  int fd;
  std::int64_t read = 0;
  bool takeBlock(const std::uint32_t *block, std::int64_t number) {
    blocks.insert(blocks.end(), block, block + BlockWords);
    if (++read >= count || stop.load(std::memory_order_relaxed)) return false;
    struct stat now;
    return fstat(fd, &now) == 0 && static_cast<std::uint64_t>(now.st_size) >= blockOffset(number + 2);
  }
};

// Whole blocks read in order and dropped, unless told to stop.
struct Dropper {
  const std::atomic<bool> &stop;
  bool takeBlock(const std::uint32_t *, std::int64_t) { return !stop.load(std::memory_order_relaxed); }
};

}  // namespace

std::int64_t RunSource::readBlocks(std::int64_t count, std::vector<std::uint32_t> &blocks, int &error,
                                   const std::atomic<bool> &stop) {
  if (stop.load(std::memory_order_relaxed)) {
    error = ReadStopped;
    return 0;
  }
  if (ended_ || count <= 0 || next_ > range_.last) return 0;
  if (followed()) return readFollowed(count, blocks, error, stop);
  std::int64_t read = 0;
  if (regular()) {
    // A regular file's blocks end where its size did when it was opened.
    std::vector<std::uint32_t> block(BlockWords);
    for (; read < count && next_ <= range_.last && blockOffset(next_ + 1) <= size(); ++next_, ++read) {
      if (stop.load(std::memory_order_relaxed)) {
        error = ReadStopped;
        return read;
      }
      if ((error = source_.readAt(next_, block.data())) != 0) break;
      blocks.insert(blocks.end(), block.begin(), block.end());
    }
    if (error != 0 || next_ > range_.last || blockOffset(next_ + 1) > size()) ended_ = true;
    return read;
  }
  // A stream, read in order from its start: the blocks before the range are
  // read and dropped, a block at a time (a device is not sought), then each
  // step goes on from where the last stopped.
  std::vector<std::uint32_t> buffer(BlockWords);
  if (next_ == range_.first && range_.first > 1) {
    Dropper dropper{stop};
    const BlockLoopEnd skipped = source_.readInOrder(BlockTaker::of(dropper), {1, range_.first - 1}, buffer.data());
    if (skipped.readError != 0) error = skipped.readError;
    if (skipped.stopped) error = ReadStopped;
    if (error != 0 || skipped.blocks < range_.first - 1) {
      ended_ = true;
      return 0;
    }
  }
  Appender appender{blocks, count, stop};
  const BlockLoopEnd end = source_.readInOrder(BlockTaker::of(appender), {1, range_.last - next_ + 1}, buffer.data());
  next_ += appender.read;
  if (end.readError != 0) error = end.readError;
  if (end.stopped && stop.load(std::memory_order_relaxed) && appender.read < count) error = ReadStopped;
  if (!end.stopped || next_ > range_.last) ended_ = true;
  return appender.read;
}

std::int64_t RunSource::readFollowed(std::int64_t count, std::vector<std::uint32_t> &blocks, int &error,
                                     const std::atomic<bool> &stop) {
  // Each step goes on from block next_, found by a seek; a range that starts
  // past the end waits for the file to reach it.
  std::vector<std::uint32_t> buffer(BlockWords);
  FollowedAppender appender{blocks, count, stop, fd()};
  source_.followStoppedBy(&stop);
  const BlockLoopEnd end = source_.readInOrder(BlockTaker::of(appender), {next_, range_.last}, buffer.data());
  source_.followStoppedBy(nullptr);
  next_ += appender.read;
  if (end.readError != 0)
    error = end.readError;
  else if (end.followEnd == FollowWait::Truncated)
    error = FollowTruncated;
  else if (end.followEnd == FollowWait::Replaced)
    error = FollowReplaced;
  else if (end.followEnd == FollowWait::Deleted)
    error = FollowDeleted;
  else if (stop.load(std::memory_order_relaxed) && (end.followEnd == FollowWait::Interrupted || appender.read < count))
    error = ReadStopped;
  if (error != 0 || !end.stopped || next_ > range_.last) ended_ = true;
  return appender.read;
}

namespace {

/// Runs `work(t)` for t = 0 to parts - 1, on threads where they can be
/// had and on the calling thread where not; returns when all are done.
template <typename Work>
void inParallel(unsigned parts, Work work) {
  std::vector<std::thread> running;
  std::vector<unsigned> here;
  for (unsigned t = 1; t < parts; ++t) {
    try {
      running.emplace_back(work, t);
    } catch (const std::system_error &) {
      here.push_back(t);
    }
  }
  work(0u);
  for (unsigned t : here) work(t);
  for (std::thread &r : running) r.join();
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
  inParallel(parts, [&](unsigned t) {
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
  inParallel(parts, [&](unsigned t) {
    const bool whole = fillRows(arrays, starts[t], plus(starts[t], plan.counts[t]),
                                [&](auto &fill) { errors[t] = walkPart(plan, t, fill, stop); });
    if (errors[t] == 0 && !whole) errors[t] = ChangedWhileRead;
  });
  return firstError(errors);
}

