/*
 * Collects what a body writes through the program's output buffer: the buffer is pointed at an
 * in-memory file, flushed, and set back to standard output before the file is read.
 */
#include "capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

#include "io/output_buffer.h"

std::string captureListing(const std::function<void()> &body) {
  const int fd = memfd_create("listing", 0);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  setOutputFd(fd);
  body();
  flushOutput();
  const bool failed = outputFailed();
  setOutputFd(STDOUT_FILENO);
  std::string text;
  char piece[65536];
  ssize_t got = 0;
  // Writing left the offset at the end, where a read would find nothing.
  lseek(fd, 0, SEEK_SET);
  while ((got = read(fd, piece, sizeof piece)) > 0) text.append(piece, static_cast<std::size_t>(got));
  close(fd);
  if (failed) throw std::runtime_error("listing write failed");
  return text;
}
