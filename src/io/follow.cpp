#include "io/follow.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "io/output_buffer.h"
#include "io/progress.h"

// Set by the handler of the signals that end the run: a signal handler
// can reach nothing else.
static volatile sig_atomic_t Interrupted = 0;

// However the file is watched, look again this often: inotify says nothing of
// a file that another machine writes over a network file system.
static constexpr int PollMilliseconds = 200;

// After the signal the output has this long to go out; then it is given
// up, and looked at again this often, so that a write that began just as
// the time ran out is broken too.
static constexpr long GraceMicroseconds = 1000000;
static constexpr long AgainMicroseconds = 200000;

static void onSignal(int) {
  if (Interrupted) {
    OutputAbandoned = 1;  // a second signal: at once
    return;
  }
  Interrupted = 1;
  const itimerval grace = {{0, AgainMicroseconds}, {GraceMicroseconds / 1000000, GraceMicroseconds % 1000000}};
  setitimer(ITIMER_REAL, &grace, nullptr);
}

static void onGraceOver(int) { OutputAbandoned = 1; }

void followStart() {
  Interrupted = 0;
  // No SA_RESTART: a wait or a write that a signal breaks returns at once.
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  action.sa_handler = onGraceOver;
  sigaction(SIGALRM, &action, nullptr);
}

bool followInterrupted() { return Interrupted != 0; }

void followEnd() {
  // What is left to write after the run (the summary, the report) has what
  // is left of the grace.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
}

void FileWatch::start(int fd, const char *path) {
  stop();
  fd_ = fd;
  path_ = path;
  struct stat status;
  seen_ = fstat(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
  watch_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch_ >= 0 && inotify_add_watch(watch_, path, IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF) < 0) {
    close(watch_);
    watch_ = -1;
  }
}

void FileWatch::stop() {
  if (watch_ >= 0) close(watch_);
  watch_ = -1;
}

FollowWait FileWatch::wait(std::uint64_t wanted, std::uint64_t readTo) {
  for (;;) {
    if (Interrupted || (stop_ != nullptr && stop_->load(std::memory_order_relaxed))) return FollowWait::Interrupted;
    struct stat open, named;
    if (fstat(fd_, &open) == 0) {
      const std::uint64_t size = static_cast<std::uint64_t>(open.st_size);
      if (size < readTo || size < seen_) return FollowWait::Truncated;
      seen_ = size;
      if (size > wanted) return FollowWait::Grew;
      // A new file under the same name (a writer that starts again, a log
      // rotation): what we follow is no longer the run.
      if (stat(path_, &named) == 0 && (named.st_ino != open.st_ino || named.st_dev != open.st_dev))
        return FollowWait::Replaced;
    }
    // The line says how far the run has got while it waits for more.
    progressUpdate(wanted);
    pollfd ready = {watch_, POLLIN, 0};
    if (poll(&ready, watch_ >= 0 ? 1 : 0, PollMilliseconds) > 0) {
      char events[4096];
      while (read(watch_, events, sizeof events) > 0) {
      }
    }
  }
}
