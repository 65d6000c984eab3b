// Fuzzes the whole listing of an arbitrary byte string read as a data file:
// the block loop, the item decoder and the output buffer, writing to
// /dev/null. Anything read outside a block or the buffer, any crash or
// undefined behaviour ends the run.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "io/block_source.h"
#include "listing/listing_run.h"
#include "io/exit_status.h"
#include "io/output_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const int devNull = open("/dev/null", O_WRONLY);
  const int input = memfd_create("run", 0);
  if (input < 0 || devNull < 0) std::abort();
  if (size > 0 && write(input, data, size) != static_cast<ssize_t>(size)) std::abort();
  lseek(input, 0, SEEK_SET);

  setOutputFd(devNull);
  BlockSource source;
  if (source.adopt(fdopen(input, "r"), "run") != 0) std::abort();
  const int status = listBlocks(source);
  flushOutput();
  source.closeRun();
  // A memory file reads to its end without error, and /dev/null takes everything.
  if (status != ExitOk || outputFailed()) std::abort();
  return 0;
}
