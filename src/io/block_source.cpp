#include "io/block_source.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/follow.h"

// The size a pipe that the run comes through is given, where it is smaller:
// 1 MiB, the most the system lets a user ask for by default.
static constexpr int InputPipeSize = 1024 * 1024;

// Past this block no file can reach: its offset would not fit in off_t.
static constexpr std::int64_t LastSeekableBlock = INT64_MAX / static_cast<std::int64_t>(BlockSize);

int BlockSource::open(const char *path) {
  closeRun();
  if (isRunUrl(path)) return openRemote(path);
  // Not handed to a program the caller may start (the Python module's).
  std::FILE *stream = std::fopen(path, "re");
  if (stream == nullptr) return errno;
  return adopt(stream, path);
}

int BlockSource::adopt(std::FILE *stream, const char *path) {
  closeRun();
  stream_ = stream;
  path_ = path;
  // Whole-block reads go straight into the caller's buffer, with no stream
  // buffer in between. A memory stream (fmemopen, fopencookie) has no
  // descriptor to read from straight: unbuffered, it would be read a byte at
  // a time; it is given a block's buffer.
  if (fileno(stream_) < 0) {
    if (!memoryBuffer_) memoryBuffer_ = std::make_unique_for_overwrite<char[]>(BlockSize);
    std::setvbuf(stream_, memoryBuffer_.get(), _IOFBF, BlockSize);
  } else
    std::setvbuf(stream_, nullptr, _IONBF, 0);
  if (const int error = describe()) {
    closeRun();
    return error;
  }
  return 0;
}

int BlockSource::describe() {
  input_ = RunInput{};
  // A memory stream has no descriptor: it is read in order, as a pipe is.
  if (fileno(stream_) < 0) return 0;
  if (fstat(fileno(stream_), &input_.status) != 0) return errno;
  input_.regular = S_ISREG(input_.status.st_mode);
  // A larger pipe lets the writer at the other end run further ahead of the
  // reads; where the system does not allow it, the pipe stays as it is.
  if (S_ISFIFO(input_.status.st_mode)) {
    const int size = fcntl(fileno(stream_), F_GETPIPE_SZ);
    if (size >= 0 && size < InputPipeSize) (void)fcntl(fileno(stream_), F_SETPIPE_SZ, InputPipeSize);
  }
  input_.size = input_.regular ? static_cast<std::uint64_t>(input_.status.st_size) : 0;
  return 0;
}

void BlockSource::closeRun() {
  watch_.stop();
  remote_.reset();
  pieces_.clear();
  remoteStopped_.store(false);
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
  follow_ = false;
}

void BlockSource::follow() {
  if (remote_ == nullptr) watch_.start(fileno(stream_), path_);
  follow_ = true;
}

RangeExtent extentOf(std::uint64_t size, BlockRange range) {
  RangeExtent extent;
  const std::int64_t whole = static_cast<std::int64_t>(size / BlockSize);
  const std::int64_t last = std::min(range.last, whole);
  extent.blocks = last >= range.first ? last - range.first + 1 : 0;
  // The partial block, if any, is block whole + 1.
  if (range.first <= whole + 1 && range.last >= whole + 1) extent.partialBytes = size % BlockSize;
  extent.start = std::min(blockOffset(range.first), size);
  extent.end = extent.start + static_cast<std::uint64_t>(extent.blocks) * BlockSize + extent.partialBytes;
  return extent;
}

std::uint64_t BlockSource::sizeRead(const BlockLoopEnd &end, BlockRange range) const {
  if (!input_.regular) return end.skipped + static_cast<std::uint64_t>(end.blocks) * BlockSize + end.lastRead;
  std::uint64_t size = 0;
  if (remote_ != nullptr && !end.shortRead && remote_->sizeNow(size) == 0) return size;
  struct stat now;
  if (remote_ != nullptr) return blockOffset(range.first + end.blocks) + end.lastRead;
  if (!end.shortRead && fstat(fileno(stream_), &now) == 0) return static_cast<std::uint64_t>(now.st_size);
  return blockOffset(range.first + end.blocks) + end.lastRead;
}

bool BlockSource::shrankWhileRead(std::int64_t blocks, std::uint64_t partialBytes, BlockRange range) const {
  if (!input_.regular || follow_) return false;
  const RangeExtent extent = extentOf(input_.size, range);
  return static_cast<std::uint64_t>(blocks) * BlockSize + partialBytes <
         static_cast<std::uint64_t>(extent.blocks) * BlockSize + extent.partialBytes;
}

int BlockSource::readBytesAt(std::uint64_t offset, void *into, std::size_t n) const {
  if (remote_ != nullptr) return remoteStopped_.load() ? EINTR : remote_->readAt(offset, into, n);
  const int fd = fileno(stream_);
  for (std::size_t got = 0; got < n;) {
    const ssize_t r = pread(fd, static_cast<char *>(into) + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    // At 0 the file was shorter than its size said: it shrank while it was read.
    if (r <= 0) return r < 0 ? errno : ShrankWhileRead;
    got += static_cast<std::size_t>(r);
  }
  return 0;
}

int BlockSource::readAt(std::int64_t number, std::uint32_t *into) const {
  if (remote_ != nullptr && !remoteStopped_.load()) return pieces_.readBlock(*remote_, number, into);
  return readBlocksAt(number, 1, into);
}

int BlockSource::readBlocksAt(std::int64_t number, std::int64_t count, std::uint32_t *into) const {
  if (remote_ != nullptr && remoteStopped_.load()) return EINTR;
  return readBytesAt(blockOffset(number), into, static_cast<std::size_t>(count) * BlockSize);
}

// fread returns a short count only at the end of the input or on an error,
// so a pipe that hands over a few bytes at a time still fills whole blocks.
// A signal that breaks a read (a handler of the caller's, as Python's are)
// is not the end of the input: the read goes on.
std::size_t BlockSource::readSome(char *into, std::size_t want) {
  std::size_t got = std::fread(into, 1, want, stream_);
  while (got < want && std::ferror(stream_) && errno == EINTR) {
    // Unless the run is to end: then what came is the input's last.
    if (observer_ != nullptr && observer_->stopAsked()) {
      std::clearerr(stream_);
      stopped_ = true;
      break;
    }
    std::clearerr(stream_);
    got += std::fread(into + got, 1, want - got, stream_);
  }
  return got;
}

/// Goes to the start of block `first`: by seeking where the input can, else
/// by reading and dropping the blocks before it. False if the input ended
/// (or failed) before; `end` then says how.
bool BlockSource::skipTo(std::int64_t first, std::uint32_t *buffer, BlockLoopEnd &end) {
  if (first == 1) return true;
  if (first > LastSeekableBlock) return false;
  if (fseeko(stream_, static_cast<off_t>(blockOffset(first)), SEEK_SET) == 0) return true;
  for (std::int64_t block = 1; block < first; ++block) {
    const std::size_t got = readSome(reinterpret_cast<char *>(buffer), BlockSize);
    end.skipped += got;
    if (got != BlockSize) {
      // A partial block before the range is not the range's.
      if (std::ferror(stream_)) end.readError = errno != 0 ? errno : EIO;
      return false;
    }
  }
  return true;
}

BlockLoopEnd BlockSource::readInOrder(BlockTaker take, BlockRange range, std::uint32_t *buffer) {
  if (remote_ != nullptr) return readRemoteInOrder(take, range, buffer);
  BlockLoopEnd end;
  errno = 0;
  stopped_ = false;
  // A pass that goes on from an earlier one (a step of the Python module's)
  // first makes sure the file is still the one read so far.
  if (follow_ && watch_.rewritten()) {
    end.followEnd = FollowWait::Truncated;
    return end;
  }
  if (!skipTo(range.first, buffer, end)) return end;
  const std::uint64_t start = blockOffset(range.first);
  char *const bytes = reinterpret_cast<char *>(buffer);
  for (std::int64_t number = range.first; number <= range.last; ++number) {
    std::size_t got = readSome(bytes, BlockSize);
    // The follow rule: wait for the rest of the block, never hand on half of one.
    while (follow_ && got < BlockSize && !std::ferror(stream_)) {
      // The taker hands on what it holds before the wait: a listing's reader
      // at the other end of a pipe sees each block as it comes, and a
      // snapshot of a check every block taken. Only the taker knows whether
      // the output buffer is its own: during a check the live view's thread
      // writes into it.
      if (take.waiting != nullptr) take.waiting(take.state);
      const std::uint64_t wanted = start + static_cast<std::uint64_t>(end.blocks) * BlockSize + got;
      const FollowWait wait = watch_.wait(wanted, end.blocks > 0 || got > 0 ? wanted : 0);
      if (wait != FollowWait::Grew) {
        end.followEnd = wait;
        break;
      }
      std::clearerr(stream_);
      got += readSome(bytes + got, BlockSize - got);
    }
    if (follow_ && got == BlockSize &&
        !watch_.stillTheRun(start + static_cast<std::uint64_t>(end.blocks + 1) * BlockSize)) {
      end.followEnd = FollowWait::Truncated;
      got = 0;
    }
    end.lastRead = got;
    if (got != BlockSize) {
      end.shortRead = true;
      if (stopped_) end.followEnd = FollowWait::Interrupted;
      break;
    }
    ++end.blocks;
    if (follow_) watch_.reached(start + static_cast<std::uint64_t>(end.blocks) * BlockSize, bytes);
    if (observer_ != nullptr) observer_->reached(start + static_cast<std::uint64_t>(end.blocks) * BlockSize);
    if (!take(buffer, number)) {
      end.stopped = true;
      return end;
    }
    // A range that ends before the file does: no partial block is the range's.
    end.lastRead = 0;
    if (observer_ != nullptr && observer_->stopAsked()) {
      end.followEnd = FollowWait::Interrupted;
      break;
    }
  }
  // A read error is not the end of the file: the run lost data.
  if (std::ferror(stream_)) end.readError = errno != 0 ? errno : EIO;
  return end;
}

// A URL's blocks read in order: a piece of this many blocks a request.
static constexpr std::int64_t PieceBlocks = 64;
// A followed URL is asked its size this often.
static constexpr auto RemotePollInterval = std::chrono::milliseconds(500);

int BlockSource::openRemote(const char *url) {
  int error = 0;
  remote_ = openRemoteRun(url, timeout_, error);
  if (remote_ == nullptr) return error;
  path_ = url;
  input_ = RunInput{};
  input_.regular = true;
  input_.status.st_mode = S_IFREG;
  input_.size = remote_->size();
  return 0;
}

/// Waits until the followed URL has more than `wanted` bytes, asking its
/// size now and then, into `size`; or a signal ends the run, or the storage
/// fails to answer (`error`).
FollowWait BlockSource::waitRemote(std::uint64_t wanted, std::uint64_t &size, int &error) {
  for (;;) {
    if (observer_ != nullptr && observer_->stopAsked()) return FollowWait::Interrupted;
    std::this_thread::sleep_for(RemotePollInterval);
    std::uint64_t now = 0;
    if ((error = remote_->sizeNow(now)) != 0) return FollowWait::Grew;
    if (now < size) return FollowWait::Truncated;
    size = now;
    if (size > wanted) return FollowWait::Grew;
  }
}

BlockLoopEnd BlockSource::readRemoteInOrder(BlockTaker take, BlockRange range, std::uint32_t *buffer) {
  BlockLoopEnd end;
  if (!piece_) piece_ = std::make_unique_for_overwrite<std::uint32_t[]>(PieceBlocks * BlockWords);
  std::uint64_t size = input_.size;
  if (range.first > LastSeekableBlock) return end;
  std::uint64_t at = blockOffset(range.first);
  for (std::int64_t number = range.first; number <= range.last;) {
    // The follow rule: wait for the rest of the block.
    while (follow_ && size < at + BlockSize) {
      if (take.waiting != nullptr) take.waiting(take.state);
      int error = 0;
      const FollowWait wait = waitRemote(at + (size > at ? size - at : 0), size, error);
      if (wait != FollowWait::Grew || error != 0) {
        end.followEnd = wait;
        end.readError = error;
        return end;
      }
    }
    if (size < at + BlockSize) {
      // The partial block, into the caller's buffer, where its bytes are taken.
      end.lastRead = size > at ? static_cast<std::size_t>(size - at) : 0;
      end.shortRead = true;
      if (end.lastRead != 0)
        if (const int error = remote_->readAt(at, buffer, end.lastRead)) end.readError = error;
      return end;
    }
    const std::int64_t blocks = std::min<std::int64_t>(
        {PieceBlocks, range.last - number + 1, static_cast<std::int64_t>((size - at) / BlockSize)});
    const std::size_t bytes = static_cast<std::size_t>(blocks) * BlockSize;
    if (const int error = remoteStopped_.load() ? EINTR : remote_->readAt(at, piece_.get(), bytes)) {
      end.readError = error;
      return end;
    }
    for (std::int64_t i = 0; i < blocks; ++i, ++number) {
      at += BlockSize;
      ++end.blocks;
      if (observer_ != nullptr) observer_->reached(at);
      if (!take(piece_.get() + static_cast<std::size_t>(i) * BlockWords, number)) {
        end.stopped = true;
        return end;
      }
    }
    if (observer_ != nullptr && observer_->stopAsked()) {
      end.followEnd = FollowWait::Interrupted;
      break;
    }
  }
  return end;
}
