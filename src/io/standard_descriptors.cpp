#include "io/standard_descriptors.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

void holdStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The ones below are open: the stand-in takes the lowest free number, this one.
    const int standIn = fd == STDIN_FILENO ? socket(AF_UNIX, SOCK_STREAM, 0) : open("/dev/null", O_RDONLY);
    if (standIn < 0) continue;  // nothing to stand in: the descriptor stays closed
    if (standIn != fd) {
      dup2(standIn, fd);
      close(standIn);
    }
  }
}
