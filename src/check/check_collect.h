// The facts of a check as they are collected: the parts that threads count
// into, the chunks whose order matters, and the merges of both into the
// facts. check_threads.cpp hands out the chunks; check.cpp starts a check and
// finishes it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "check/check_facts.h"
#include "check/check_part.h"

// At most this many parts, so that memory stays flat on a machine of many cores.
inline constexpr unsigned MaxParts = 16;
// Chunks that may be done ahead of the merge, waiting for one before them.
inline constexpr std::size_t ChunkSlots = 64;
// A chunk of a stream is at most this many blocks (512 KiB), so that the
// blocks read ahead for its walkers take little memory.
inline constexpr std::int64_t StreamChunkBlocks = 8;

extern CheckPart Parts[MaxParts];
extern CheckChunk Chunks[ChunkSlots];
extern CheckFacts *Collecting;  // the facts of the check started last

/// Starts a check of the file `path` into `facts`, which is cleared: they
/// must be made by default or left by an earlier check, whose note of the
/// modules it wrote says what to clear (CheckFacts::modulesTouched).
/// `firstBlock` is the number of the first block that will be checked;
/// `expectedBlocks` how many are expected (0 if unknown), so that the slices
/// can be as wide as the run needs from the start.
void startCheck(CheckFacts &facts, const char *path, std::int64_t firstBlock, std::int64_t expectedBlocks);

/// Merges the chunk that follows those merged so far into the facts.
void mergeChunk(CheckFacts &facts, const CheckChunk &chunk);

/// Adds what `part` counted into the facts, in any order of the parts, once
/// no part is counting: a counter that wraps carries into the same totals.
void addPart(CheckFacts &facts, CheckPart &part);

/// Completes the facts once every block is checked and every part added:
/// `blocks` whole blocks were checked, then `partialBytes` of a partial
/// final block were left, at `partial`; nullptr where the blocks checked
/// stopped before the end (a range), and the checksums are not the file's.
/// `size` is the file's size, or the bytes read where it is not known.
void finishCheck(CheckFacts &facts, std::int64_t blocks, std::uint64_t partialBytes, const void *partial,
                 std::uint64_t size, bool sizeKnown);

/// The blocks of a followed or piped run's chunk that starts `sliceBlock`
/// blocks after the first: never past the end of its sync slice, so that its
/// SYNC100 times fall in one, whatever the run's final length; as the run
/// grows, its slices widen, and its chunks with them.
std::int64_t streamChunkBlocks(std::int64_t sliceBlock);
