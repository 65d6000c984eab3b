#include "io/run_source.h"

#include <sys/stat.h>

#include <cerrno>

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
