#include "io/block_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/errors.h"
#include "io/exit_status.h"
#include "io/follow.h"
#include "format/item_decoder.h"
#include "listing/listing.h"
#include "io/output_buffer.h"
#include "io/progress.h"

static const char DefaultFileName[] = "OXEL.dat";
// The size a pipe that the run comes through is given, where it is smaller:
// 1 MiB, the most the system lets a user ask for by default.
static constexpr int InputPipeSize = 1024 * 1024;

const char *FileName = DefaultFileName;
std::FILE *InStream = nullptr;
alignas(8) std::uint32_t DataBuffer[BlockWords];
const std::size_t count = BlockSize;

int Usage(const char *name) {
  static const char Head[] = "Usage\n";
  static const char Tail[] = " -f [file path name]\n\tfile path name is file name used to read data\n";
  // Nothing more can be done if standard error is gone: the status says it.
  (void)(writeAll(STDERR_FILENO, Head, sizeof Head - 1) && writeAll(STDERR_FILENO, name, std::strlen(name)) &&
         writeAll(STDERR_FILENO, Tail, sizeof Tail - 1));
  return ExitUsage;
}

void printbufferL(const std::uint32_t *words, std::int32_t bytes) {
  listBufferLength(bytes);
  listDumpStart();
  for (std::size_t i = 0; i < DumpWords; i += DumpWordsPerLine) listDumpLine(words + i);
}

int openRun(RunInput &input) {
  input = RunInput{};
  InStream = std::fopen(FileName, "r");
  if (InStream == nullptr) return errno;
  // Whole-block reads go straight into DataBuffer, with no stream buffer in between.
  std::setvbuf(InStream, nullptr, _IONBF, 0);
  if (fstat(fileno(InStream), &input.status) != 0) {
    const int error = errno;
    closeRun();
    return error;
  }
  input.regular = S_ISREG(input.status.st_mode);
  // A larger pipe lets the writer at the other end run further ahead of the
  // reads; where the system does not allow it, the pipe stays as it is.
  if (S_ISFIFO(input.status.st_mode)) {
    const int size = fcntl(fileno(InStream), F_GETPIPE_SZ);
    if (size >= 0 && size < InputPipeSize) (void)fcntl(fileno(InStream), F_SETPIPE_SZ, InputPipeSize);
  }
  input.size = input.regular ? static_cast<std::uint64_t>(input.status.st_size) : 0;
  return 0;
}

void closeRun() {
  if (InStream != nullptr) std::fclose(InStream);
  InStream = nullptr;
}

RangeExtent extentOf(std::uint64_t size, BlockRange range) {
  RangeExtent extent;
  const std::int64_t whole = static_cast<std::int64_t>(size / BlockSize);
  const std::int64_t last = std::min(range.last, whole);
  extent.blocks = last >= range.first ? last - range.first + 1 : 0;
  // The partial block, if any, is block whole + 1.
  if (range.first <= whole + 1 && range.last >= whole + 1) extent.partialBytes = size % BlockSize;
  extent.start = std::min(blockOffset(range.first), size);
  extent.end = extent.start + static_cast<std::uint64_t>(extent.blocks) * BlockSize + extent.partialBytes;
  return extent;
}

std::uint64_t sizeRead(const BlockLoopEnd &end, BlockRange range, bool regular) {
  if (!regular) return end.skipped + static_cast<std::uint64_t>(end.blocks) * BlockSize + end.lastRead;
  struct stat now;
  if (!end.shortRead && fstat(fileno(InStream), &now) == 0) return static_cast<std::uint64_t>(now.st_size);
  return blockOffset(range.first + end.blocks) + end.lastRead;
}

bool shrankWhileRead(std::int64_t blocks, std::uint64_t partialBytes, BlockRange range, std::uint64_t size) {
  const RangeExtent extent = extentOf(size, range);
  return static_cast<std::uint64_t>(blocks) * BlockSize + partialBytes <
         static_cast<std::uint64_t>(extent.blocks) * BlockSize + extent.partialBytes;
}

int readBlockAt(int fd, std::int64_t number, std::uint32_t *into) {
  std::size_t got = 0;
  while (got < BlockSize) {
    const ssize_t n = pread(fd, reinterpret_cast<char *>(into) + got, BlockSize - got,
                            static_cast<off_t>(blockOffset(number) + got));
    if (n < 0 && errno == EINTR) continue;
    // At 0 the file was shorter than its size said: it shrank while it was read.
    if (n <= 0) return n < 0 ? errno : ShrankWhileRead;
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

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

/// The listing of one whole block: head dump, length, items.
static bool listBlock(const std::uint32_t *block, std::int64_t) {
  printbufferL(block, static_cast<std::int32_t>(count));
  const std::int32_t DataLength = dataLength(block);
  listDataLength(DataLength);
  checkDATAbuffer(payload(block), DataLength);
  return !outputFailed();
}

int listBlocks(BlockRange range, bool follow) {
  const BlockLoopEnd end = readBlocks(listBlock, range, follow);
  if (end.stopped) return ExitWriteFailed;
  listSummary(end.blocks, static_cast<std::int64_t>(end.lastRead));
  if (end.readError != 0) {
    listReadFailed(FileName);
    return ExitReadFailed;
  }
  if (const char *failure = followFailure(end.followEnd)) {
    flushOutput();
    reportFailure(FileName, failure);
    return ExitReadFailed;
  }
  return ExitOk;
}
