#include "check/run_window.h"

#include <algorithm>
#include <iterator>

/// Starts the bins up to `bin`, dropping those that fall out. A window's
/// first bin needs no clearing: it holds only zeros until then.
static void advanceTo(RunWindow &w, std::uint64_t bin) {
  if (w.any && bin <= w.latestBin) return;
  const std::uint64_t fresh = w.any ? std::min<std::uint64_t>(bin - w.latestBin, WindowBins) : 0;
  for (std::uint64_t k = 0; k < fresh; ++k)
    for (auto &module : w.adc) module[(bin - k) % WindowBins] = 0;
  w.any = true;
  w.latestBin = bin;
}

void addToWindow(RunWindow &w, std::uint32_t m, std::uint64_t time, std::uint64_t items) {
  const std::uint64_t bin = time / w.binSteps;
  if (!w.any || bin > w.latestBin) advanceTo(w, bin);
  if (bin == w.latestBin) w.latestTime = std::max(w.latestTime, time);
  if (bin + WindowBins <= w.latestBin) return;
  w.adc[m][bin % WindowBins] += items;
}

void mergeWindow(RunWindow &into, const RunWindow &from) {
  if (!from.any) return;
  advanceTo(into, from.latestBin);
  if (from.latestBin == into.latestBin) into.latestTime = std::max(into.latestTime, from.latestTime);
  for (std::uint64_t k = 0; k < WindowBins && k <= from.latestBin; ++k) {
    const std::uint64_t bin = from.latestBin - k;
    if (bin + WindowBins <= into.latestBin) break;
    for (std::size_t m = 0; m < RunWindow::Modules; ++m) into.adc[m][bin % WindowBins] += from.adc[m][bin % WindowBins];
  }
}

std::uint64_t windowItems(const RunWindow &w, std::uint32_t m, std::size_t bins) {
  if (!w.any) return 0;
  std::uint64_t n = 0;
  for (std::uint64_t k = 0; k < std::min(bins, WindowBins) && k <= w.latestBin; ++k)
    n += w.adc[m][(w.latestBin - k) % WindowBins];
  return n;
}

std::uint64_t windowSpan(const RunWindow &w, std::size_t bins) {
  if (!w.any) return 0;
  const std::uint64_t k = std::min<std::uint64_t>(std::min(bins, WindowBins) - 1, w.latestBin);
  return w.latestTime - (w.latestBin - k) * w.binSteps;
}

/// Whether the chunk's next block, whose last SYNC100 time was `time` if
/// `synced`, is timed, and by what time.
static bool blockTimed(const ChunkWindow &chunk, bool synced, std::uint64_t time, std::uint64_t &at) {
  at = synced ? time : chunk.lastTime;
  return synced || chunk.timed;
}

bool windowBlockMoves(const ChunkWindow &chunk, bool synced, std::uint64_t time, std::uint64_t adcItems) {
  if (adcItems == 0 || !chunk.open) return false;
  std::uint64_t at = 0;
  const bool timed = blockTimed(chunk, synced, time, at);
  if (timed != chunk.openTimed) return true;
  return timed && at / chunk.window.binSteps != chunk.openTime / chunk.window.binSteps;
}

void openWindowBlock(ChunkWindow &chunk, bool synced, std::uint64_t time, std::uint64_t binSteps, std::uint64_t adcItems) {
  chunk.touched = true;
  chunk.window.binSteps = binSteps;
  chunk.timed = blockTimed(chunk, synced, time, chunk.lastTime);
  // A block without ADC items leaves the window as it was, as adding none would.
  if (adcItems == 0) return;
  if (chunk.timed) {
    // Its bin is started and its time noted now, as if its items were added:
    // the open blocks share the bin, so that adding them at the close is the same.
    addToWindow(chunk.window, 0, chunk.lastTime, 0);
  }
  chunk.open = true;
  chunk.openTimed = chunk.timed;
  chunk.openTime = chunk.lastTime;
}

void closeWindowBlocks(ChunkWindow &chunk, std::uint64_t (&mark)[RunWindow::Modules],
                       const std::uint64_t (&counted)[RunWindow::Modules]) {
  for (std::uint32_t m = 0; m < RunWindow::Modules; ++m) {
    const std::uint64_t items = counted[m] - mark[m];
    mark[m] = counted[m];
    if (items == 0 || !chunk.open) continue;
    if (chunk.openTimed) {
      addToWindow(chunk.window, m, chunk.openTime, items);
      chunk.addedModules |= std::uint64_t{1} << m;
      chunk.addedBins |= std::uint64_t{1} << (chunk.openTime / chunk.window.binSteps % WindowBins);
    } else {
      chunk.untimed[m] += items;
    }
  }
  chunk.open = false;
}

void clearChunkWindow(ChunkWindow &chunk) {
  // Every bin an item went into is marked; the rest of the window is zero.
  for (std::uint64_t modules = chunk.addedModules; modules != 0; modules &= modules - 1) {
    std::uint64_t *bins = chunk.window.adc[__builtin_ctzll(modules)];
    for (std::uint64_t slots = chunk.addedBins; slots != 0; slots &= slots - 1) bins[__builtin_ctzll(slots)] = 0;
  }
  std::fill(std::begin(chunk.untimed), std::end(chunk.untimed), 0);
  chunk.window.any = false;
  chunk.window.latestBin = 0;
  chunk.window.latestTime = 0;
  chunk.touched = false;
  chunk.addedModules = 0;
  chunk.addedBins = 0;
  chunk.timed = false;
  chunk.lastTime = 0;
  chunk.open = chunk.openTimed = false;
  chunk.openTime = 0;
}

void mergeChunkWindow(RunWindow &into, bool &timed, std::uint64_t &lastTime, const ChunkWindow &chunk) {
  // Before the run's first SYNC100, an item has no time to be binned by.
  if (timed)
    for (std::uint32_t m = 0; m < RunWindow::Modules; ++m)
      if (chunk.untimed[m] != 0) addToWindow(into, m, lastTime, chunk.untimed[m]);
  mergeWindow(into, chunk.window);
  if (chunk.timed) {
    timed = true;
    lastTime = chunk.lastTime;
  }
}
