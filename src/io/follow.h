// Following a run file that is still being written: waiting at its end for
// it to grow, until the reader's observer asks it to stop (the command
// line's at a signal), or until it is truncated, rewritten, replaced or
// deleted.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

class ReadObserver;

enum class FollowWait { Grew, Interrupted, Truncated, Replaced, Deleted };

// One file watched for growth.
class FileWatch {
 public:
  FileWatch() = default;
  FileWatch(const FileWatch &) = delete;
  FileWatch &operator=(const FileWatch &) = delete;
  ~FileWatch() { stop(); }

  /// Watches `fd`, open as `path` (kept, not copied).
  void start(int fd, const char *path);
  void stop();

  /// Tells `observer` how far the reader wants to read while it waits, and
  /// ends a wait as a signal does once it asks (null: no one).
  void observeWith(ReadObserver *observer) { observer_ = observer; }

  /// Makes a wait end as a signal does once `*stop` is set (null: never).
  void stopWhen(const std::atomic<bool> *stop) { stop_ = stop; }

  /// The reader has read the file up to `offset`, the block `block` (of
  /// BlockSize bytes) last: the file had that many bytes, and is truncated
  /// if it comes to have fewer, or if the first or the last bytes read are
  /// no longer there (a file cut and written anew while the reader was
  /// stopped, which has grown past what was read).
  void reached(std::uint64_t offset, const char *block);

  /// Waits until the file has more than `wanted` bytes (the offset of the next
  /// byte the reader wants), or the run is to end. `readTo` is the end of what
  /// was read so far; a file shorter than that, or than it was seen before,
  /// was truncated. A reader that starts past the end waits for the file to
  /// reach it.
  FollowWait wait(std::uint64_t wanted, std::uint64_t readTo);

  /// True if the first or the last bytes read are no longer where they
  /// were read: the file was cut and written anew.
  bool rewritten() const;

  /// The reader has just read up to `offset`, before handing the bytes on.
  /// Bytes past the size last seen came after the last look at the file,
  /// perhaps from another run written over this one while the reader was
  /// stopped (Ctrl-Z between a look and a read): false if so, and they are
  /// not this run's. Within the size seen, true without a look.
  bool stillTheRun(std::uint64_t offset);

 private:
  int fd_ = -1;
  const char *path_ = nullptr;
  int watch_ = -1;          // inotify, or -1 where it does not work: then a short poll
  std::uint64_t seen_ = 0;  // the largest size the file was seen to have
  // The first bytes of the first block read and the last bytes of the last,
  // with where they are in the file: still there, or the file was rewritten.
  static constexpr std::size_t Witness = 64;
  char head_[Witness] = {}, tail_[Witness] = {};
  std::uint64_t headAt_ = 0, tailAt_ = 0;
  bool headKept_ = false;
  const std::atomic<bool> *stop_ = nullptr;
  ReadObserver *observer_ = nullptr;
};
