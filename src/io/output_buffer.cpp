#include "io/output_buffer.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// A whole FileChunk, and room for the line that crosses its end.
// Page-aligned, as the writes into a file are, so the kernel copies whole pages.
alignas(4096) static char OutputBuffer[FileChunk + MaxLineLength];
static int OutputFd = STDOUT_FILENO;
static int OutputErrno = 0;
static bool InFileChunks = false;
static int WholeLinesFd = -1;  // where wholeLinesOnly() writes: a non-blocking twin of a pipe, or -1

char *OutputPos = OutputBuffer;
char *OutputFlushMark = OutputBuffer + OutputChunk - MaxLineLength;

volatile sig_atomic_t OutputAbandoned = 0;
volatile sig_atomic_t OutputEnding = 0;

bool writeAll(int fd, const char *data, std::size_t length) {
  for (bool blocked = false; length > 0; blocked = true) {
    // A signal breaks a blocked write with EINTR or a short count; once the
    // output is given up, this is where the wait ends. A write that goes
    // through at once (a message on standard error) is always tried.
    if (blocked && OutputAbandoned) {
      errno = EINTR;
      return false;
    }
    const ssize_t written = write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Left non-blocking by whoever started us: wait until it takes more.
        pollfd ready = {fd, POLLOUT, 0};
        if (poll(&ready, 1, -1) < 0 && errno != EINTR) return false;
        continue;
      }
      return false;
    }
    if (written == 0) {  // no progress and no reason given: do not spin
      errno = EIO;
      return false;
    }
    data += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

/// Writes the first `length` bytes of the buffer and moves the rest to its front.
static void writeOut(std::size_t length) {
  // Once a write has failed the listing is lost; the rest is dropped.
  if (OutputErrno == 0 && !(WholeLinesFd >= 0 ? writeWithin(WholeLinesFd, OutputBuffer, length, nullptr, false)
                                              : writeAll(OutputFd, OutputBuffer, length)))
    OutputErrno = errno;
  const std::size_t rest = static_cast<std::size_t>(OutputPos - OutputBuffer) - length;
  std::memmove(OutputBuffer, OutputBuffer + length, rest);
  OutputPos = OutputBuffer + rest;
}

void flushOutput() { writeOut(static_cast<std::size_t>(OutputPos - OutputBuffer)); }

void drainOutput() {
  const std::size_t held = static_cast<std::size_t>(OutputPos - OutputBuffer);
  writeOut(InFileChunks && held >= FileChunk ? FileChunk : held);
}

void outputBytes(const char *data, std::size_t length) {
  const std::size_t capacity = InFileChunks ? FileChunk : OutputChunk;
  while (length > 0) {
    if (OutputPos >= OutputBuffer + capacity) drainOutput();
    const std::size_t room = static_cast<std::size_t>(OutputBuffer + capacity - OutputPos);
    const std::size_t piece = length < room ? length : room;
    std::memcpy(OutputPos, data, piece);
    OutputPos += piece;
    data += piece;
    length -= piece;
  }
}

/// Writes in FileChunk pieces (`file`) or in OutputChunk pieces.
static void useChunks(bool file) {
  InFileChunks = file;
  // In file chunks a line may start anywhere up to the chunk's end: the
  // buffer has a line's room past it.
  OutputFlushMark = file ? OutputBuffer + FileChunk : OutputBuffer + OutputChunk - MaxLineLength;
}

void prepareOutput() {
  struct stat status;
  if (fstat(OutputFd, &status) != 0) return;
  if (S_ISREG(status.st_mode)) {
    useChunks(true);
  } else if (S_ISFIFO(status.st_mode)) {
    const int size = fcntl(OutputFd, F_GETPIPE_SZ);
    if (size >= 0 && size < OutputPipeSize) (void)fcntl(OutputFd, F_SETPIPE_SZ, OutputPipeSize);
  }
}

bool outputFailed() { return OutputErrno != 0; }

int outputError() { return OutputErrno; }

void wholeLinesOnly() {
  if (WholeLinesFd < 0) WholeLinesFd = openNonBlockingTwin(OutputFd);
}

void setOutputFd(int fd) {
  if (WholeLinesFd >= 0) close(WholeLinesFd);
  WholeLinesFd = -1;
  OutputFd = fd;
  OutputErrno = 0;
  OutputPos = OutputBuffer;
  useChunks(false);
}

int outputFd() { return OutputFd; }

void noteOutputFailure(int error) {
  if (OutputErrno == 0) OutputErrno = error;
}

int openNonBlockingTwin(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) {
    errno = 0;
    return -1;
  }
  char name[40];
  std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
  return open(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

// A write that waits looks again this often: whether the output takes more,
// whether it is given up.
static constexpr int WaitSliceMilliseconds = 50;

// A pipe holds its bytes in pages, some of them partly read: this much of
// its size is left unused, so that bytes that fit are taken whole.
static constexpr std::size_t PipeSlack = 2 * 4096;

bool writeWithin(int fd, const char *data, std::size_t length, const std::atomic<bool> *giveUp, bool whole) {
  struct stat status;
  const bool pipe = fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode);
  const int pipeSize = pipe ? fcntl(fd, F_GETPIPE_SZ) : -1;
  while (length > 0) {
    if (OutputAbandoned || (giveUp != nullptr && giveUp->load())) {
      errno = EINTR;
      return false;
    }
    std::size_t piece = length;
    if (pipeSize > 0 && (whole || OutputEnding)) {
      int held = 0;
      if (ioctl(fd, FIONREAD, &held) != 0) held = 0;
      const std::size_t room = static_cast<std::size_t>(pipeSize) > static_cast<std::size_t>(held) + PipeSlack
                                   ? static_cast<std::size_t>(pipeSize) - static_cast<std::size_t>(held) - PipeSlack
                                   : 0;
      if (room < length && held != 0) {
        // The reader has not taken enough yet; a reader gone (POLLERR) is
        // told by the write, as a write tells it (SIGPIPE, EPIPE).
        pollfd ready = {fd, POLLOUT, 0};
        const bool gone = poll(&ready, 1, WaitSliceMilliseconds) > 0 && (ready.revents & POLLERR) != 0;
        if (!gone) {
          (void)poll(nullptr, 0, WaitSliceMilliseconds / 5);
          continue;
        }
      }
      if (room > 0 && piece > room) piece = room;
    }
    const ssize_t written = write(fd, data, piece);
    if (written < 0) {
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd ready = {fd, POLLOUT, 0};
      if (poll(&ready, 1, WaitSliceMilliseconds) < 0 && errno != EINTR) return false;
      continue;
    }
    if (written == 0) {
      errno = EIO;
      return false;
    }
    data += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}
