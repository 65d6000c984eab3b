// The facts of a check as they are collected: the parts that threads count
// into, the chunks whose order matters, and the merges of both into the
// facts, all held by one CheckState per check. check_threads.cpp hands out
// the chunks; check.cpp starts a check, feeds it, snapshots and finishes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>

#include "check/check_facts.h"
#include "check/check_part.h"

// At most this many parts, so that memory stays flat on a machine of many cores.
inline constexpr unsigned MaxParts = 16;
// Chunks that may be done ahead of the merge, waiting for one before them.
inline constexpr std::size_t ChunkSlots = 64;
// A snapshot lets a chunk a thread start beyond those started: never past the slots.
static_assert(MaxParts <= ChunkSlots);
// A chunk of a stream is at most this many blocks (512 KiB), so that the
// blocks read ahead for its walkers take little memory.
inline constexpr std::int64_t StreamChunkBlocks = 8;

// What the merge has seen so far, beside the facts: the modules with a
// SYNC100 item, and the ADC values seen, by valueIndex, over all parts.
struct MergeState {
  bool syncMerged[ModuleCount];
  std::uint64_t valueSeen[ValueIndexCount / 64];
  std::int64_t mergedTo;  // the block after the last one merged
};

// Where the chunks stand while a snapshot is asked for: the hand-out pauses
// at it, the chunks handed out before are finished and merged, the snapshot
// is taken, and the hand-out resumes. Chunks are numbered from 0 in the
// order they are handed out.
struct SnapshotGate {
  std::mutex lock;
  std::condition_variable changed;
  bool paused = false;         // a snapshot is being taken: no chunk from `limit` on may start
  std::int64_t limit = 0;
  std::int64_t startedEnd = 0;  // one past the highest chunk started
  // Chunks that a snapshot lets start beyond those started, and the number
  // of chunks there are (INT64_MAX where it is not known, as for a stream,
  // whose chunks come only as it is read): enough that the threads keep
  // busy while the last ones started finish.
  std::int64_t ahead = 0, chunks = INT64_MAX;
  std::int64_t left = 0;        // chunks done
  unsigned busy = 0;            // chunks started and not done
  unsigned partsStarted = 0;    // bit t: part t is cleared and counts
};

// Everything one check holds while it runs, and the facts it ends with:
// megabytes, on pages of their own that are mapped only as they are first
// written. The facts and the parts are made where they are started.
struct CheckState {
  alignas(CheckFacts) unsigned char factsBytes[sizeof(CheckFacts)];
  alignas(CheckPart) unsigned char partBytes[MaxParts][sizeof(CheckPart)];
  MergeState merge;  // set by startCheck
  // Set by the merge once the facts keep all the places of a kind that they
  // can: a chunk then keeps none, so that memory stays flat on a damaged run.
  std::atomic<bool> placesFull[FindingKindCount] = {};
  alignas(CheckChunk) unsigned char chunkBytes[ChunkSlots][sizeof(CheckChunk)];
  bool chunkMade[ChunkSlots] = {};
  SnapshotGate gate;
  bool started = false, finished = false;  // guarded by gate.lock
  bool ending = false;                     // the pass is over and its parts are being added: no snapshot
  bool inOrder = false;  // the calling thread checks the blocks in order: one part, one open chunk
  std::int64_t inOrderBlocks = 0;
  bool sizeKnown = false;
  bool windowed = false;  // the next check keeps the run's window
  std::uint64_t windowBinSteps = WindowBinSteps;  // of SYNC100 steps, its bins
  std::uint64_t tick = DefaultTick;  // nanoseconds a SYNC100 step lasts, for the timeline's run time
  bool noChecksums = false;  // RunCheck::computeChecksums(false): kept from one check to the next
  MergeState snapshotMerge;  // a snapshot's copy
  // The blocks a stream's reader hands to its walkers (4 MiB), taken from
  // the heap the first time a stream is walked so, and kept for the next.
  std::uint32_t (*streamBlocks)[BlockWords] = nullptr;
  alignas(64) std::uint32_t block[BlockWords];  // a block read in order

  ~CheckState();
  CheckFacts &facts() { return *std::launder(reinterpret_cast<CheckFacts *>(factsBytes)); }
  CheckPart &part(unsigned t) { return *std::launder(reinterpret_cast<CheckPart *>(partBytes[t])); }
  /// Chunk slot `slot`, made the first time it is used.
  CheckChunk &chunk(std::size_t slot);
  /// Makes the slots of the first `chunks` chunks, with room for their
  /// timelines, from the calling thread before the walkers start: a walker
  /// whose thread asked the heap for memory would get an arena of its own,
  /// mapped and faulted in for each check.
  void makeChunks(std::int64_t chunks);
};

/// Starts a check of the file `path` into `state`, which is cleared: its
/// facts and parts must be made by default (all zero, as the state's fresh
/// pages are) or left by an earlier check, whose note of the modules it
/// wrote says what to clear (CheckFacts::modulesTouched).
/// `firstBlock` is the number of the first block that will be checked;
/// `expectedBlocks` how many are expected (0 if unknown), so that the slices
/// can be as wide as the run needs from the start. All is set before a
/// snapshot can see the check started.
void startCheck(CheckState &state, const char *path, std::int64_t firstBlock, std::int64_t expectedBlocks,
                bool blocksGiven, bool sizeKnown);

/// Merges the chunk that follows those merged so far into `facts`.
/// `placesFull`, if given, is told which kinds' places are all kept.
void mergeChunk(CheckFacts &facts, MergeState &merge, const CheckChunk &chunk, std::atomic<bool> *placesFull);

/// Adds what `part` counted into `facts`, in any order of the parts, once
/// no part is counting: a counter that wraps carries into the same totals.
/// The part is left as it is, so that it can count on after a snapshot.
void addPart(CheckFacts &facts, MergeState &merge, const CheckPart &part);

/// Completes `facts` once every block is checked and every part added:
/// `blocks` whole blocks were checked, then `partialBytes` of a partial
/// final block were left, at `partial`: nullptr where the blocks checked
/// stopped before the end (a range, a snapshot), and the checksums are not
/// the file's. `size` is the file's size, or the bytes read where it is not
/// known.
void finishCheck(CheckFacts &facts, const MergeState &merge, std::int64_t blocks, std::uint64_t partialBytes,
                 const void *partial, std::uint64_t size, bool sizeKnown);

/// The blocks of a followed or piped run's chunk that starts `sliceBlock`
/// blocks after the first: never past the end of its sync slice, so that its
/// SYNC100 times fall in one, whatever the run's final length; as the run
/// grows, its slices widen, and its chunks with them.
std::int64_t streamChunkBlocks(std::int64_t sliceBlock);

/// Before chunk `c` starts: waits while a snapshot is taken that does not cover it.
void enterChunk(SnapshotGate &gate, std::int64_t c);
/// The same, unless it would wait: false, and the chunk is not started.
bool tryEnterChunk(SnapshotGate &gate, std::int64_t c);
/// After a chunk is done and merged as far as it can be.
void leaveChunk(SnapshotGate &gate);
/// Part `t` is cleared: from now on a snapshot adds it.
void partStarted(SnapshotGate &gate, unsigned t);
