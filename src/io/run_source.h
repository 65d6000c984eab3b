// An open run read a step of blocks at a time, for the column reader and
// the Python module: a regular file read by position, anything else in
// order, a followed file in order as it grows; and where the steps of its
// range have got to.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "format/block_format.h"
#include "io/block_source.h"

// What the reads return besides 0 and an errno (ShrankWhileRead, -1, is the block source's).
inline constexpr int ReadStopped = -3;       // the caller's stop flag was set
inline constexpr int FollowTruncated = -4;   // a followed file became shorter than what was read of it
inline constexpr int FollowReplaced = -5;    // a followed file's name came to be another file's
inline constexpr int FollowDeleted = -6;     // a followed file was deleted

/// An open run, and where a pass of its range has got to.
class RunSource {
 public:
  /// Opens `path` for the blocks of `range`: 0 or the errno of what failed
  /// (EISDIR for a directory).
  int open(const char *path, BlockRange range);

  /// Reads the blocks of `range` from `stream`, already open as `path` (kept,
  /// not copied), in order; the source closes it. 0 or the errno of what failed.
  int adopt(std::FILE *stream, const char *path, BlockRange range);

  /// Makes readBlocks follow a regular file as it grows, by the follow rule
  /// (io/block_source.h); a stream is read as before.
  void follow();
  bool followed() const { return source_.followed(); }

  const BlockSource &source() const { return source_; }
  BlockSource &source() { return source_; }
  bool regular() const { return source_.regular(); }
  int fd() const { return source_.fd(); }
  std::uint64_t size() const { return source_.input().size; }  // a regular file's, when opened
  BlockRange range() const { return range_; }
  std::int64_t next() const { return next_; }  // the block readBlocks reads next

  /// Appends the next at most `count` whole blocks of the range to `blocks`
  /// and returns how many, 0 at the end; an error (an errno or
  /// ShrankWhileRead) or ReadStopped goes to `error`. Followed, it waits for
  /// the first block (until `stop`, ReadStopped) and returns early where the
  /// writer has got to, when the next block is not yet whole; a truncated or
  /// replaced file is FollowTruncated or FollowReplaced, a deleted one FollowDeleted.
  std::int64_t readBlocks(std::int64_t count, std::vector<std::uint32_t> &blocks, int &error,
                          const std::atomic<bool> &stop);

 private:
  BlockSource source_;
  BlockRange range_;
  std::int64_t next_ = 1;
  bool ended_ = false;

  std::int64_t readFollowed(std::int64_t count, std::vector<std::uint32_t> &blocks, int &error,
                            const std::atomic<bool> &stop);
};
