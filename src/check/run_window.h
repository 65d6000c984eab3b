// Each module's ADC items over the latest stretch of the run's own time (the
// SYNC100 time), in bins: what the alarms and the live page read to tell
// that a module went quiet or its rate fell. The bins are kept by absolute
// number, the latest WindowBins of them, so that chunks merged in block
// order give the same bins as one pass: an item too old for the bins of the
// chunk it is in is too old for the run's. A bin is the same run time at
// any length of a SYNC100 step: its steps are fixed by the step's length
// before the check starts, the same for every thread and every chunk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/block_format.h"

// The file does not say how long a step of the SYNC100 time is: 10 ns, a
// 100 MHz clock, unless the caller says otherwise (--tick); at most a second.
inline constexpr std::uint64_t DefaultTick = 10, MaxTick = 1000000000;

// A bin is 10.7 s of run time: 2^30 SYNC100 steps at the usual 10 ns a
// step. The latest 64 bins are kept, 11 minutes and a half.
inline constexpr std::uint64_t WindowBinNanoseconds = (std::uint64_t{1} << 30) * 10;
inline constexpr std::size_t WindowBins = 64;

/// The SYNC100 steps of a bin where a step is `tick` ns: WindowBinNanoseconds
/// of run time, to the nearest step, at least one.
constexpr std::uint64_t windowBinSteps(std::uint64_t tick) {
  const std::uint64_t steps = (WindowBinNanoseconds + tick / 2) / tick;
  return steps == 0 ? 1 : steps;
}
inline constexpr std::uint64_t WindowBinSteps = windowBinSteps(10);  // at the usual 10 ns

// A window with no bin started holds only zeros.
struct RunWindow {
  static constexpr std::size_t Modules = valuesOf(AdcModuleBits);
  // SYNC100 steps a bin, bin b starting at step b * binSteps: set before
  // anything is added (0 in a window made by default, all zero bytes).
  std::uint64_t binSteps = 0;
  bool any = false;             // a bin has been started
  std::uint64_t latestBin = 0;  // the latest bin started
  std::uint64_t latestTime = 0; // the latest SYNC100 time in it
  // Bin b of module m is adc[m][b % WindowBins], for latestBin - WindowBins < b <= latestBin.
  std::uint64_t adc[Modules][WindowBins] = {};
};

/// Adds `items` ADC items of module `m` at SYNC100 time `time`; items of a
/// bin already dropped are not counted.
void addToWindow(RunWindow &window, std::uint32_t m, std::uint64_t time, std::uint64_t items);

/// Adds all of `from`, of blocks after those of `into` and of bins as wide, into `into`.
void mergeWindow(RunWindow &into, const RunWindow &from);

/// Module `m`'s ADC items in the latest `bins` bins (at most WindowBins).
std::uint64_t windowItems(const RunWindow &window, std::uint32_t m, std::size_t bins);

/// The SYNC100 steps the latest `bins` bins cover: from the start of the
/// oldest of them to the latest time, or from 0 where the run is younger.
std::uint64_t windowSpan(const RunWindow &window, std::size_t bins);

// Where a chunk keeps the window of its blocks, and what it cannot time
// yet: ADC items of blocks before its first SYNC100, which take the time of
// the blocks before it when it is merged.
//
// A block's ADC items all go to one bin: that of its last SYNC100 time, or
// of the latest block's before it in the chunk (untimed before the chunk's
// first SYNC100). Items are not counted by module one by one: consecutive
// blocks whose items go to one bin stay open, and are closed with their
// modules' items taken from the counters the check keeps anyway, as the
// difference of the modules' counts at the close and at the close before.
struct ChunkWindow {
  bool touched = false;  // a block has been added: the chunk's next start clears it
  // The modules and the bins (by bin % WindowBins) that items were added
  // to: a chunk of one block clears those, not the whole window.
  std::uint64_t addedModules = 0;
  std::uint64_t addedBins = 0;
  std::uint64_t untimed[RunWindow::Modules] = {};
  bool timed = false;
  std::uint64_t lastTime = 0;  // the latest block's SYNC100 time
  // Blocks with ADC items whose items are not added yet: they go to the bin
  // of openTime if openTimed, else they are untimed.
  bool open = false, openTimed = false;
  std::uint64_t openTime = 0;
  RunWindow window;
};

/// Whether the block just walked, with `adcItems` ADC items and whose last
/// SYNC100 time was `time` if `synced`, puts its items in another bin than
/// the chunk's open blocks: then they are closed before it is opened, with
/// the counts before the block's own items.
bool windowBlockMoves(const ChunkWindow &chunk, bool synced, std::uint64_t time, std::uint64_t adcItems);

/// Opens the block just walked (as for windowBlockMoves) in the chunk's
/// window, of bins of `binSteps` steps (the run's), beside the open blocks
/// of the same bin.
void openWindowBlock(ChunkWindow &chunk, bool synced, std::uint64_t time, std::uint64_t binSteps, std::uint64_t adcItems);

/// Adds the items of the chunk's open blocks, those of module m being
/// `counted[m] - mark[m]`, where `counted` is the ADC items of each module
/// counted up to the end of the open blocks and `mark` the same at their
/// start; then `mark` is `counted` and no block is open.
void closeWindowBlocks(ChunkWindow &chunk, std::uint64_t (&mark)[RunWindow::Modules],
                       const std::uint64_t (&counted)[RunWindow::Modules]);

/// Empties the chunk's window for its next blocks, as a new ChunkWindow is
/// (its bins' width aside).
void clearChunkWindow(ChunkWindow &chunk);

/// The chunk's window into the run's, whose blocks so far last had
/// SYNC100 time `lastTime` if `timed`; then the run's last time is the chunk's.
/// The chunk has no open blocks.
void mergeChunkWindow(RunWindow &into, bool &timed, std::uint64_t &lastTime, const ChunkWindow &chunk);
