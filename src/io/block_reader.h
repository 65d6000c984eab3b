// The block reader: everything about reading a run file, in one place. The
// run's state (the path, the stream, the block buffer and the read size);
// opening the run; the one block loop, which reads the stream in whole
// blocks (seeking or skipping to a range, following a file that grows);
// the positional read of one block that the check's threads use; and the
// listing's frame around the items: the usage text, the head dump of each
// block and the summary.
//
// The end of the input, stated once: a read that brings fewer bytes than a
// block ends the blocks, whether the file ended or the read failed (a
// failure is told apart afterwards); the bytes of such a partial block are
// never handed on, only counted.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "format/block_format.h"
#include "io/follow.h"

// The run's state.
extern const char *FileName;                  // path of the data file, "OXEL.dat" by default
extern std::FILE *InStream;                   // the open data file
extern std::uint32_t DataBuffer[BlockWords];  // one block, reused for every block
extern const std::size_t count;               // bytes asked for by each read: one block

// What the run file is, learnt once when it is opened.
struct RunInput {
  struct stat status = {};  // to tell an output apart from it
  bool regular = false;     // a regular file: its size is known; it can be sought, read in parallel and followed
  std::uint64_t size = 0;   // a regular file's size when opened; 0 for a pipe, a FIFO, a device
};

/// Opens FileName as InStream for whole-block reads and describes it in
/// `input`; 0, or the errno of what failed.
int openRun(RunInput &input);

/// Closes InStream.
void closeRun();

// What a range holds of a regular file of known size.
struct RangeExtent {
  std::int64_t blocks = 0;         // whole blocks
  std::uint64_t partialBytes = 0;  // of the partial final block, where the range takes it in
  std::uint64_t start = 0, end = 0;  // the bytes from start to end are read
};

/// The blocks of `range` that a file of `size` bytes holds.
RangeExtent extentOf(std::uint64_t size, BlockRange range);

/// Called with each whole block, numbered from 1; returns false to end the
/// loop (the output is lost).
using BlockHandler = bool (*)(const std::uint32_t *block, std::int64_t number);

struct BlockLoopEnd {
  std::uint64_t skipped = 0;  // bytes read and dropped before the range, where it could not seek
  std::int64_t blocks = 0;    // whole blocks handed over
  std::size_t lastRead = 0;   // bytes of the last read: a partial block at the end, or 0
  int readError = 0;          // errno of a failed read, 0 at the end of the input
  bool stopped = false;       // the handler ended the loop
  bool shortRead = false;     // the last read came short: the input ended there (or failed)
  FollowWait followEnd = FollowWait::Grew;  // following: Interrupted, Truncated or Replaced ended it
};

/// Reads the blocks of `range` from InStream, one at a time, to the end of
/// the input or of the range. Following (`follow`, on a file that
/// followStart watches), the end of the input is only where the writer has
/// got to: the loop waits for more until followWait says otherwise.
BlockLoopEnd readBlocks(BlockHandler handle, BlockRange range = {}, bool follow = false);

/// The size a pass of readBlocks over `range` counted its blocks against.
/// A regular file's: where the reads came short, it ended there; where the
/// range ended first, its size now. A pipe's: the bytes read.
std::uint64_t sizeRead(const BlockLoopEnd &end, BlockRange range, bool regular);

// What readBlockAt returns when the file ended before its size said.
inline constexpr int ShrankWhileRead = -1;

/// True if `blocks` whole blocks and then `partialBytes`, read in order to
/// the end of the input or of `range`, are less than the range holds of a
/// regular file that had `size` bytes when it was opened: the file shrank
/// while it was read, and what was read is only a part of the run.
bool shrankWhileRead(std::int64_t blocks, std::uint64_t partialBytes, BlockRange range, std::uint64_t size);

/// Reads block `number` of the regular file `fd` whole into `into`: 0, the
/// errno of a failed read, or ShrankWhileRead.
int readBlockAt(int fd, std::int64_t number, std::uint32_t *into);

/// Writes the usage text for `name`, the program's invocation name, to
/// standard error; returns ExitUsage.
int Usage(const char *name);

/// The head dump: "buffer len=%d bytes" with `bytes`, ">", then words 0 to
/// 127 of the block, eight to a line.
void printbufferL(const std::uint32_t *words, std::int32_t bytes);

/// Lists the whole blocks of `range` of InStream (following it, if
/// followStart watches it), then the summary line. Returns ExitOk at the end
/// of the input, ExitReadFailed after a read error (reported after the
/// summary) or when a followed file is truncated or replaced,
/// ExitWriteFailed as soon as the listing cannot be written.
int listBlocks(BlockRange range = {}, bool follow = false);
