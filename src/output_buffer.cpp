/*
 * Gathers output in one static buffer and writes it to a descriptor in large pieces. Bytes enter
 * through outputBytes or by moving OutputPos directly; flushOutput empties the buffer, and the
 * first write error is kept until setOutputFd clears it.
 */
#include "output_buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

static char OutputBuffer[OutputChunk];
static int OutputFd = STDOUT_FILENO;
static int OutputErrno = 0;

char *OutputPos = OutputBuffer;
// With OutputPos at or below this mark, at least MaxLineLength bytes are still free.
char *const OutputFlushMark = OutputBuffer + OutputChunk - MaxLineLength;

bool writeAll(int fd, const char *data, std::size_t length) {
  while (length > 0) {
    const ssize_t written = write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {  // no progress and no reason given: do not spin
      errno = EIO;
      return false;
    }
    // A write may take only part: 10 bytes with 4 written leaves 6 for the next round.
    data += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

void flushOutput() {
  const std::size_t length = static_cast<std::size_t>(OutputPos - OutputBuffer);
  // Once a write has failed the listing is lost; the rest is dropped.
  if (OutputErrno == 0 && !writeAll(OutputFd, OutputBuffer, length)) OutputErrno = errno;
  // Rewound even after a failure, so callers always regain a whole buffer.
  OutputPos = OutputBuffer;
}

void outputBytes(const char *data, std::size_t length) {
  while (length > 0) {
    std::size_t room = static_cast<std::size_t>(OutputBuffer + OutputChunk - OutputPos);
    if (room == 0) {
      flushOutput();
      room = OutputChunk;
    }
    const std::size_t piece = length < room ? length : room;
    std::memcpy(OutputPos, data, piece);
    OutputPos += piece;
    data += piece;
    length -= piece;
  }
}

void widenOutputPipe() {
  struct stat status;
  if (fstat(OutputFd, &status) != 0 || !S_ISFIFO(status.st_mode)) return;
  const int size = fcntl(OutputFd, F_GETPIPE_SZ);
  // Only ever enlarges the pipe; if refused, the old size stays.
  if (size >= 0 && size < OutputPipeSize) (void)fcntl(OutputFd, F_SETPIPE_SZ, OutputPipeSize);
}

bool outputFailed() { return OutputErrno != 0; }

int outputError() { return OutputErrno; }

// Drops bytes not yet flushed, so call flushOutput first to keep them.
void setOutputFd(int fd) {
  OutputFd = fd;
  OutputErrno = 0;
  OutputPos = OutputBuffer;
}
