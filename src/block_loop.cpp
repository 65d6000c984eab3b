#include "block_loop.h"

#include <cerrno>
#include <cstdio>

#include "block_reader.h"
#include "follow.h"
#include "output_buffer.h"
#include "progress.h"

// Past this block no file can reach: its offset would not fit in off_t.
static constexpr std::int64_t LastSeekableBlock = INT64_MAX / static_cast<std::int64_t>(BlockSize);

/// Reads up to `want` bytes into `into`; fread returns a short count only at
/// the end of the input or on an error, so a pipe that hands over a few
/// bytes at a time still fills whole blocks.
static std::size_t readSome(char *into, std::size_t want) { return std::fread(into, 1, want, InStream); }

/// Goes to the start of block `first`: by seeking where the input can, else
/// by reading and dropping the blocks before it. False if the input ended
/// (or failed) before; `end` then says how.
static bool skipTo(std::int64_t first, BlockLoopEnd &end) {
  if (first == 1) return true;
  if (first > LastSeekableBlock) return false;
  if (fseeko(InStream, static_cast<off_t>(blockOffset(first)), SEEK_SET) == 0) return true;
  for (std::int64_t block = 1; block < first; ++block) {
    const std::size_t got = readSome(reinterpret_cast<char *>(DataBuffer), count);
    end.skipped += got;
    if (got != count) {
      // A partial block before the range is not the range's.
      if (std::ferror(InStream)) end.readError = errno != 0 ? errno : EIO;
      return false;
    }
  }
  return true;
}

BlockLoopEnd readBlocks(BlockHandler handle, BlockRange range, bool follow) {
  BlockLoopEnd end;
  errno = 0;
  if (!skipTo(range.first, end)) return end;
  const std::uint64_t start = blockOffset(range.first);
  char *const buffer = reinterpret_cast<char *>(DataBuffer);
  for (std::int64_t number = range.first; number <= range.last; ++number) {
    std::size_t got = readSome(buffer, count);
    // Following a growing file, the end is only where the writer has got
    // to: wait for the rest of the block, never hand on half of one.
    while (follow && got < count && !std::ferror(InStream)) {
      // What is listed so far goes out before the wait: a reader at the
      // other end of a pipe sees each block as it comes.
      flushOutput();
      const std::uint64_t wanted = start + static_cast<std::uint64_t>(end.blocks) * count + got;
      const FollowWait wait = followWait(wanted, end.blocks > 0 || got > 0 ? wanted : 0);
      if (wait != FollowWait::Grew) {
        end.followEnd = wait;
        break;
      }
      std::clearerr(InStream);
      got += readSome(buffer + got, count - got);
    }
    end.lastRead = got;
    if (got != count) {
      end.shortRead = true;
      break;
    }
    ++end.blocks;
    if (ProgressShown) progressUpdate(start + static_cast<std::uint64_t>(end.blocks) * count);
    if (!handle(DataBuffer, number)) {
      end.stopped = true;
      return end;
    }
    // A range that ends before the file does: no partial block is the range's.
    end.lastRead = 0;
    if (follow && followInterrupted()) {
      end.followEnd = FollowWait::Interrupted;
      break;
    }
  }
  // A read error is not the end of the file: the run lost data.
  if (std::ferror(InStream)) end.readError = errno != 0 ? errno : EIO;
  return end;
}
