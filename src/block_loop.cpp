#include "block_loop.h"

#include <cerrno>
#include <cstdio>

#include "block_reader.h"
#include "progress.h"

BlockLoopEnd readBlocks(BlockHandler handle) {
  BlockLoopEnd end;
  // fread returns a short count only at the end of the input or on an
  // error: a pipe that hands over a few bytes at a time still fills whole
  // blocks. The bytes of a final partial block are counted, never handed on.
  errno = 0;
  while ((end.lastRead = std::fread(DataBuffer, 1, count, InStream)) == count) {
    ++end.blocks;
    if (ProgressShown) progressUpdate(static_cast<std::uint64_t>(end.blocks) * count);
    if (!handle(DataBuffer, end.blocks)) {
      end.stopped = true;
      return end;
    }
  }
  // A read error is not the end of the file: the run lost data.
  if (std::ferror(InStream)) end.readError = errno != 0 ? errno : EIO;
  return end;
}
