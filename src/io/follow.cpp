#include "io/follow.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "format/block_format.h"
#include "io/block_source.h"

// However the file is watched, look again this often: inotify says nothing of
// a file that another machine writes over a network file system.
static constexpr int PollMilliseconds = 200;

void FileWatch::start(int fd, const char *path) {
  stop();
  fd_ = fd;
  path_ = path;
  headKept_ = false;
  struct stat status;
  seen_ = fstat(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
  watch_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch_ >= 0 && inotify_add_watch(watch_, path, IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF) < 0) {
    close(watch_);
    watch_ = -1;
  }
}

void FileWatch::reached(std::uint64_t offset, const char *block) {
  if (offset > seen_) seen_ = offset;
  if (!headKept_) {
    std::memcpy(head_, block, Witness);
    headAt_ = offset - BlockSize;
    headKept_ = true;
  }
  std::memcpy(tail_, block + BlockSize - Witness, Witness);
  tailAt_ = offset - Witness;
}

/// True if `bytes` are no longer at `at` in the file open as `fd`.
static bool changedAt(int fd, std::uint64_t at, const char *bytes, std::size_t n) {
  char now[64];
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = pread(fd, now + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r == 0;  // short: the file was cut; an error: said by the next read
    got += static_cast<std::size_t>(r);
  }
  return std::memcmp(now, bytes, n) != 0;
}

bool FileWatch::rewritten() const {
  return headKept_ && (changedAt(fd_, headAt_, head_, Witness) || changedAt(fd_, tailAt_, tail_, Witness));
}

bool FileWatch::stillTheRun(std::uint64_t offset) {
  if (offset <= seen_) return true;
  struct stat open;
  if (fstat(fd_, &open) != 0) return true;  // an error: said by the next read
  if (rewritten()) return false;
  const std::uint64_t size = static_cast<std::uint64_t>(open.st_size);
  if (size > seen_) seen_ = size;
  return true;
}

void FileWatch::stop() {
  if (watch_ >= 0) close(watch_);
  watch_ = -1;
}

FollowWait FileWatch::wait(std::uint64_t wanted, std::uint64_t readTo) {
  for (;;) {
    if ((observer_ != nullptr && observer_->stopAsked()) || (stop_ != nullptr && stop_->load(std::memory_order_relaxed)))
      return FollowWait::Interrupted;
    struct stat open, named;
    if (fstat(fd_, &open) == 0) {
      const std::uint64_t size = static_cast<std::uint64_t>(open.st_size);
      if (size < readTo || size < seen_ || rewritten()) return FollowWait::Truncated;
      seen_ = size;
      if (size > wanted) return FollowWait::Grew;
      // A new file under the same name (a writer that starts again, a log
      // rotation): what we follow is no longer the run. No file under the
      // name, and none anywhere: the run was deleted, and will not grow.
      if (stat(path_, &named) == 0) {
        if (named.st_ino != open.st_ino || named.st_dev != open.st_dev) return FollowWait::Replaced;
      } else if (errno == ENOENT && open.st_nlink == 0) {
        return FollowWait::Deleted;
      }
    }
    // The line says how far the run has got while it waits for more.
    if (observer_ != nullptr) observer_->reached(wanted);
    pollfd ready = {watch_, POLLIN, 0};
    if (poll(&ready, watch_ >= 0 ? 1 : 0, PollMilliseconds) > 0) {
      char events[4096];
      while (read(watch_, events, sizeof events) > 0) {
      }
    }
  }
}
