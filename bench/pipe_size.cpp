// Runs a command with its standard output pipe enlarged, so that the
// benchmark can push bytes through the same kind of pipe oxelcheck writes to.
//   pipe_size BYTES COMMAND [ARG...]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fputs("usage: pipe_size BYTES COMMAND [ARG...]\n", stderr);
    return 1;
  }
  if (fcntl(STDOUT_FILENO, F_SETPIPE_SZ, std::atoi(argv[1])) < 0) std::perror("pipe_size: F_SETPIPE_SZ");
  execvp(argv[2], argv + 2);
  std::perror("pipe_size: exec");
  return 127;
}
