// Where the blocks of a run come from, for every face (the listing, the
// check, the export, the Python module): a regular file, read by position
// or in order; a stream (a pipe, a FIFO, a device), read in order; a
// followed file, read in order while it grows. A source is an object its
// caller holds: two can be open at once.
//
// The end of the input, stated once: a read that brings fewer bytes than a
// block ends the blocks, whether the file ended or the read failed (a
// failure is told apart afterwards); the bytes of such a partial block are
// never handed on, only counted.
//
// A URL (remote_run.h) is a regular file of the size the storage gives:
// read by position in large pieces, in order through them, and followed by
// asking its size again.
//
// The follow rule, stated once: following, the end of the input is only
// where the writer has got to; a read that comes short waits for the rest of
// the block (FileWatch::wait) and never hands on half of one, until a signal
// ends the run in order or the file is truncated or replaced.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "format/block_format.h"
#include "io/follow.h"
#include "io/remote_run.h"

// What a pass of in-order reads tells its caller and asks of it, on the
// thread that reads: how far it has read, and whether to end in order now
// (the command line's progress line and signal handling; a test's own).
class ReadObserver {
 public:
  /// The input is read up to byte `offset` (or, waiting, wants it).
  virtual void reached(std::uint64_t offset) = 0;
  /// True once the pass is to end where it is, in order.
  virtual bool stopAsked() = 0;

 protected:
  ~ReadObserver() = default;
};

// What the run file is, learnt once when it is opened.
struct RunInput {
  struct stat status = {};  // to tell an output apart from it
  bool regular = false;     // a regular file: its size is known; it can be sought, read in parallel and followed
  std::uint64_t size = 0;   // a regular file's size when opened; 0 for a pipe, a FIFO, a device
};

// What a range holds of a regular file of known size.
struct RangeExtent {
  std::int64_t blocks = 0;         // whole blocks
  std::uint64_t partialBytes = 0;  // of the partial final block, where the range takes it in
  std::uint64_t start = 0, end = 0;  // the bytes from start to end are read
};

/// The blocks of `range` that a file of `size` bytes holds.
RangeExtent extentOf(std::uint64_t size, BlockRange range);

/// Takes each whole block read in order, numbered from 1; returns false to
/// end the pass. A function and the state it works on, so that two passes
/// can run at once.
struct BlockTaker {
  bool (*take)(void *state, const std::uint32_t *block, std::int64_t number);
  void *state;
  // Where set, called before a followed input waits to grow: a taker that
  // holds blocks back to hand them on together hands them on now.
  void (*waiting)(void *state) = nullptr;

  /// A taker calling `object.takeBlock(block, number)`, and
  /// `object.inputWaits()` where it has one.
  template <typename T>
  static BlockTaker of(T &object) {
    BlockTaker taker{[](void *s, const std::uint32_t *block, std::int64_t number) {
                       return static_cast<T *>(s)->takeBlock(block, number);
                     },
                     &object};
    if constexpr (requires { object.inputWaits(); })
      taker.waiting = [](void *s) { static_cast<T *>(s)->inputWaits(); };
    return taker;
  }
  bool operator()(const std::uint32_t *block, std::int64_t number) const { return take(state, block, number); }
};

struct BlockLoopEnd {
  std::uint64_t skipped = 0;  // bytes read and dropped before the range, where it could not seek
  std::int64_t blocks = 0;    // whole blocks handed over
  std::size_t lastRead = 0;   // bytes of the last read: a partial block at the end, or 0
  int readError = 0;          // errno of a failed read, 0 at the end of the input
  bool stopped = false;       // the taker ended the pass
  bool shortRead = false;     // the last read came short: the input ended there (or failed)
  FollowWait followEnd = FollowWait::Grew;  // following: Interrupted, Truncated or Replaced ended it
};

// What readAt returns when the file ended before its size said.
inline constexpr int ShrankWhileRead = -1;

class BlockSource {
 public:
  BlockSource() = default;
  BlockSource(const BlockSource &) = delete;
  BlockSource &operator=(const BlockSource &) = delete;
  ~BlockSource() { closeRun(); }

  /// Opens `path` for whole-block reads and learns what it is; 0, or the
  /// errno of what failed. A pipe is enlarged, where the system allows it.
  int open(const char *path);

  /// Reads from `stream`, already open, as `path` (a memory stream, a test's
  /// descriptor); the source closes it. 0, or the errno of what failed.
  int adopt(std::FILE *stream, const char *path);

  void closeRun();

  /// The timeout of each request to a storage, for a URL opened from now on.
  void setTimeout(unsigned seconds) { timeout_ = seconds; }
  /// True if the run is a URL, read where it is stored.
  bool remote() const { return remote_ != nullptr; }
  /// True if reads by position are best made a chunk of blocks at a time
  /// (a URL: each request costs a round trip), not a block at a time.
  bool readsInPieces() const { return remote_ != nullptr; }
  /// Makes every read of a URL from now on fail with EINTR, from any thread
  /// (an interrupt: a file is emptied under its reader instead).
  void stopRemoteReads() const { remoteStopped_.store(true); }
  /// The checksums the storage of a URL keeps of the run; of a file, none asked.
  StorageChecksums storageChecksums() const {
    return remote_ != nullptr ? remote_->storageChecksums() : StorageChecksums{};
  }

  const char *path() const { return path_; }
  int fd() const { return stream_ != nullptr ? fileno(stream_) : -1; }
  std::FILE *stream() const { return stream_; }
  const RunInput &input() const { return input_; }
  bool regular() const { return input_.regular; }

  /// Makes the in-order reads follow the regular file as it grows, by the
  /// follow rule above; the observer (observeWith) ends them in order.
  void follow();
  bool followed() const { return follow_; }

  /// Makes a wait of the followed reads end, as a signal does, once `*stop`
  /// is set (checked as often as the file is; null: only by a signal).
  void followStoppedBy(const std::atomic<bool> *stop) { watch_.stopWhen(stop); }

  /// Tells `observer` (kept, not copied; null: no one) how far the in-order
  /// reads have got, and ends them, in order, once it asks: after a whole
  /// block, in a wait of a followed file, or in a read from a pipe that a
  /// signal breaks (its bytes so far are the input's last).
  void observeWith(ReadObserver *observer) {
    observer_ = observer;
    watch_.observeWith(observer);
  }

  /// Reads block `number` of a regular file whole into `into` by its
  /// position, from any thread: 0, the errno of a failed read, or
  /// ShrankWhileRead. A URL's comes with the piece of blocks around it
  /// (RemotePieces), for the next blocks asked.
  int readAt(std::int64_t number, std::uint32_t *into) const;

  /// Reads the `count` whole blocks from block `number` of a regular file
  /// into `into` by their position, from any thread, as readAt does; of a
  /// URL, those blocks alone.
  int readBlocksAt(std::int64_t number, std::int64_t count, std::uint32_t *into) const;

  /// Reads the `n` bytes at `offset` of a regular file into `into`, from
  /// any thread: 0, the errno of a failed read, or ShrankWhileRead.
  int readBytesAt(std::uint64_t offset, void *into, std::size_t n) const;

  /// Reads the blocks of `range` in order into `buffer` (one block) and
  /// hands each to `take`, to the end of the input or of the range: a block
  /// before the range is reached by a seek where the input can, else read
  /// and dropped.
  BlockLoopEnd readInOrder(BlockTaker take, BlockRange range, std::uint32_t *buffer);

  /// The size a pass of readInOrder over `range` counted its blocks against.
  /// A regular file's: where the reads came short, it ended there; where the
  /// range ended first, its size now. A pipe's: the bytes read.
  std::uint64_t sizeRead(const BlockLoopEnd &end, BlockRange range) const;

  /// True if `blocks` whole blocks and then `partialBytes`, read in order to
  /// the end of the input or of `range`, are less than the range holds of
  /// the regular file as it was when opened: the file shrank while it was
  /// read, and what was read is only a part of the run. False for a pipe,
  /// whose size is what it gives, and for a followed file, which may end
  /// anywhere.
  bool shrankWhileRead(std::int64_t blocks, std::uint64_t partialBytes, BlockRange range) const;

 private:
  /// Up to `want` bytes into `into`: short only at the end of the input or on an error.
  std::size_t readSome(char *into, std::size_t want);
  bool skipTo(std::int64_t first, std::uint32_t *buffer, BlockLoopEnd &end);
  int describe();
  int openRemote(const char *url);
  BlockLoopEnd readRemoteInOrder(BlockTaker take, BlockRange range, std::uint32_t *buffer);
  FollowWait waitRemote(std::uint64_t wanted, std::uint64_t &size, int &error);

  std::FILE *stream_ = nullptr;
  std::unique_ptr<char[]> memoryBuffer_;  // a memory stream's, kept beyond it: closeRun closes the stream first
  const char *path_ = "";
  RunInput input_;
  bool follow_ = false;
  FileWatch watch_;
  ReadObserver *observer_ = nullptr;
  bool stopped_ = false;  // the observer asked a read to end
  std::unique_ptr<RemoteRun> remote_;
  std::unique_ptr<std::uint32_t[]> piece_;  // a URL's blocks read in order, a piece at a time
  mutable RemotePieces pieces_;             // a URL's blocks read by position one at a time
  mutable std::atomic<bool> remoteStopped_{false};
  unsigned timeout_ = DefaultRemoteTimeout;
};
