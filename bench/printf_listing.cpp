// The listing of a data file through snprintf, line by line: what the
// benchmark measures oxelcheck against.
//   printf_listing FILE > /dev/null
#include <cstdio>

#include "reference_listing.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fputs("usage: printf_listing FILE\n", stderr);
    return 1;
  }
  std::FILE *in = std::fopen(argv[1], "r");
  if (in == nullptr) {
    std::fprintf(stderr, "printf_listing: cannot open %s\n", argv[1]);
    return 16;
  }
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  const int status = writeReferenceListing(in, argv[1], stdout);
  std::fclose(in);
  return std::fflush(stdout) == 0 ? status : 17;
}
