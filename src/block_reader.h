// The block reader: the command line, the data file, the block loop, the head
// dump of each block and the run summary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "block_format.h"
#include "block_loop.h"

// Exit statuses.
inline constexpr int ExitOk = 0;
inline constexpr int ExitUsage = 1;           // malformed command line
inline constexpr int ExitReadFailed = 16;     // the data file could not be opened or read
inline constexpr int ExitWriteFailed = 17;    // the listing could not be written

// The run's state.
extern const char *FileName;                  // path of the data file, "OXEL.dat" by default
extern std::FILE *InStream;                   // the open data file
extern std::uint32_t DataBuffer[BlockWords];  // one block, reused for every block
extern const std::size_t count;               // bytes asked for by each read: one block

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

/// True if `stream` is open on a regular file.
bool isRegularFile(std::FILE *stream);

/// The size of the regular file open as `stream`; 0 for anything else
/// (a pipe, a FIFO, a device), whose size is not known before reading.
std::uint64_t fileSize(std::FILE *stream);

/// The whole program: parses the command line, lists FileName and returns
/// the exit status.
int runOxelcheck(int argc, char **argv);
