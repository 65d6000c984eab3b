// The listing's frame around the items: its run's state under the names the
// listing has always documented, the head dump of each block, the loop over
// the blocks and the summary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "format/block_format.h"
#include "io/block_source.h"

// The listing's run, set by listBlocks for the pass it makes.
extern const char *FileName;                  // path of the data file, "OXEL.dat" by default
extern std::FILE *InStream;                   // the open data file
extern std::uint32_t DataBuffer[BlockWords];  // one block, reused for every block
extern const std::size_t count;               // bytes asked for by each read: one block

/// The data file read when no -f is given.
inline constexpr char DefaultFileName[] = "OXEL.dat";

/// The head dump: "buffer len=%d bytes" with `bytes`, ">", then words 0 to
/// 127 of the block, eight to a line.
void printbufferL(const std::uint32_t *words, std::int32_t bytes);

/// Lists the whole blocks of `range` of `source` (following it, if it is
/// followed), then the summary line. Returns ExitOk at the end of the input,
/// ExitReadFailed after a read error (reported after the summary) or when a
/// followed file is truncated or replaced, ExitWriteFailed as soon as the
/// listing cannot be written.
int listBlocks(BlockSource &source, BlockRange range = {});
