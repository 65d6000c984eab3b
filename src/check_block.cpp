// The check's count of one block: its consumer of the item walk, which
// counts every item into a part and notes where the block is damaged.
#include "check_part.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "block_format.h"
#include "item_walk.h"

// Adds to the facts the 256 items that a part's small counter held when it wrapped to 0. 600 items
// make two carries, 512, and leave 88 in the part. The add is atomic because parts on other
// threads may carry into the same total; relaxed order is enough for a plain sum.
static void addCarry(std::uint64_t &total) { std::atomic_ref<std::uint64_t>(total).fetch_add(256, std::memory_order_relaxed); }

/// Byte offset in the file of item `item` of block `block`: its word H.
static std::uint64_t itemOffset(std::int64_t block, std::int32_t item) {
  // Items are numbered from 1, so item 1 starts right at the payload and item 3 lies two DataItems
  // further on.
  return blockOffset(block) + PayloadOffset + static_cast<std::uint64_t>(item - 1) * sizeof(DataItem);
}

// `count` goes on rising once the places are full, so it can exceed `kept`; the earliest places
// are the ones that stay.
void addFinding(Finding &f, const Place &place) {
  ++f.count;
  if (f.kept < KeptPlaces) f.places[f.kept++] = place;
}

static void addFinding(CheckPart &part, FindingKind kind, const Place &place) {
  addFinding(part.findings[static_cast<std::size_t>(kind)], place);
}

/// The check's use of the walk, for one block: counts, and findings with their places.
namespace {

// Made afresh for each block, so syncSeen and the two counts start over. `part` takes nearly
// everything; `facts` is written only through addCarry.
struct BlockCheck {
  CheckPart &part;
  CheckFacts &facts;
  std::int64_t block;
  std::size_t syncSlice;
  bool syncSeen = false;
  std::uint64_t adcItems = 0;
  std::uint64_t beforeFirstSync = 0;

  /// Item `item`'s place; about `module` if given.
  Place at(std::int32_t item) const { return {block, item, 0, itemOffset(block, item)}; }
  // The module is stored plus one, since 0 stands for a place that is about no module.
  Place at(std::int32_t item, std::uint32_t module) const { return {block, item, module + 1, itemOffset(block, item)}; }

  void blockLength(std::int32_t DataLength, std::int32_t words) {
    const Place lengthWord = {block, 0, 0, blockOffset(block) + DataLengthOffset};
    // The sign is tested first: cast to size_t, a negative length would become a huge one and be
    // taken for a length past the block. The tests exclude one another, so a block gets at most
    // one finding about its length.
    if (DataLength < 0) {
      addFinding(part, FindingKind::NegativeLength, lengthWord);
    } else if (static_cast<std::size_t>(DataLength) > PayloadCapacity) {
      addFinding(part, FindingKind::LengthPastBlock, lengthWord);
      part.totals.wordsPastBlock += static_cast<std::uint64_t>(DataLength / 4 - words);
    } else if (DataLength % sizeof(DataItem) != 0) {
      addFinding(part, FindingKind::LengthNotWholeItems, lengthWord);
    }
  }

  void adc(std::int32_t, std::uint32_t value, std::uint32_t hit, std::uint32_t module, std::uint32_t asic,
           std::uint32_t channel, std::uint32_t, std::uint32_t, std::uint64_t) {
    if (++part.channelItems[module][asic][channel] == 0) addCarry(facts.modules[module].channelItems[asic][channel]);
    // 0 and AdcSaturated have bins of their own, apart from the even division of the other values,
    // and their carries go to atZero and saturated, not to the spectrum.
    const std::size_t bin = value == 0 ? ZeroBin : value == AdcSaturated ? SaturatedBin : value / ValuesPerBin;
    if (++part.bins[module][bin] == 0) {
      ModuleFacts &m = facts.modules[module];
      addCarry(bin == ZeroBin ? m.atZero : bin == SaturatedBin ? m.saturated : m.spectrum[bin]);
    }
    // One bit for each value: 130 sets bit 2 of word 2. Seeing a value again changes nothing.
    part.valueSeen[module][value / 64] |= std::uint64_t{1} << (value % 64);
    part.totals.modules[module].hits += hit;
    ++adcItems;
    // Counts the items ahead of the block's first SYNC100, from whichever module that comes.
    beforeFirstSync += !syncSeen;
  }

  // The handlers of info items all go through here, which keeps the totals by code and those by
  // module in step.
  void info(std::uint32_t m, std::uint32_t code) {
    ++part.totals.codes[code];
    ++part.totals.modules[m].info[code];
  }

  void pause(std::int32_t item, std::uint32_t m, std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t) {
    info(m, static_cast<std::uint32_t>(InfoCode::Pause));
    ModulePart &module = part.totals.modules[m];
    // pauseSeen is set by resume too: it tells a module that ended resumed from one with neither
    // item, as pauseOpen is false for both.
    module.pauseSeen = true;
    module.pauseOpen = true;
    module.lastPause = at(item, m);
  }

  void resume(std::int32_t, std::uint32_t m, std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t) {
    info(m, static_cast<std::uint32_t>(InfoCode::Resume));
    part.totals.modules[m].pauseSeen = true;
    part.totals.modules[m].pauseOpen = false;
  }

  void sync100(std::int32_t item, std::uint32_t m, std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t TS) {
    ModulePart &module = part.totals.modules[m];
    // The part's first time has no earlier one here to be compared with, so its value and place
    // are kept instead.
    if (module.sync100 == 0) {
      module.firstSync = TS;
      // Compared with the time just before, not the highest so far: of 5, 9, 7, 8 only the 7 went
      // back. Equal times do not count. lastSync must therefore be updated after this test.
      module.firstSyncPlace = at(item, m);
    } else if (TS < module.lastSync) {
      ++module.syncBack;
      ++part.totals.sliceSync[m][syncSlice].wentBack;
      addFinding(part, FindingKind::Sync100WentBack, at(item, m));
    }
    module.lastSync = TS;
    ++module.sync100;
    addTime(part.totals.sliceSync[m][syncSlice], TS);
    info(m, static_cast<std::uint32_t>(InfoCode::Sync100));
    syncSeen = true;
  }

  void wrHigh(std::int32_t, std::uint32_t m, std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t) {
    info(m, static_cast<std::uint32_t>(InfoCode::WrHigh));
  }

  void disc(std::int32_t, std::uint32_t m, std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t) {
    info(m, static_cast<std::uint32_t>(InfoCode::Disc));
    // Discriminator items count here as ADC items do; the other info items do not.
    beforeFirstSync += !syncSeen;
  }

  void undefinedCode(std::int32_t item, std::uint32_t m, std::uint32_t code, std::uint32_t, std::uint32_t) {
    info(m, code);
    addFinding(part, FindingKind::UndefinedCode, at(item));
  }

  void waveForm(std::int32_t item, std::int32_t wordsLeft) {
    ++part.totals.kinds[static_cast<std::size_t>(ItemKind::WaveForm)];
    // An item is two words, so the words left are halved to count items; an odd last word is
    // dropped, 7 words giving 3 items.
    part.totals.itemsNotWalked += static_cast<std::uint64_t>(wordsLeft / 2);
    addFinding(part, FindingKind::WaveForm, at(item));
  }

  void badItem(std::int32_t item, std::int32_t, std::int32_t wordsLeft, std::uint32_t, std::uint32_t) {
    ++part.totals.kinds[static_cast<std::size_t>(ItemKind::Bad)];
    part.totals.itemsNotWalked += static_cast<std::uint64_t>(wordsLeft / 2);
    addFinding(part, FindingKind::BadItem, at(item));
  }
};

}  // namespace

/// The rate and sync slices of the block `sliceBlock` blocks after the
/// first, merging pairs of slices first when the run has outgrown them.
static std::pair<std::size_t, std::size_t> slicesOf(CheckPart &part, std::int64_t sliceBlock) {
  CheckPart::Totals &t = part.totals;
  while (sliceBlock / t.sliceWidth >= static_cast<std::int64_t>(RateSlices)) {
    // Works in place because slice i is written only after slices 2i and 2i + 1, never below i,
    // were read. Doubling the width then keeps a block's items in the slice its number gives: with
    // widths going from 1 to 2, block 5 moves from slice 5 to slice 2.
    for (std::size_t i = 0; i < RateSlices / 2; ++i) t.sliceAdc[i] = t.sliceAdc[2 * i] + t.sliceAdc[2 * i + 1];
    // The upper half has been added into the lower one; left as it was, its old counts would mix
    // with those of later blocks.
    std::fill(t.sliceAdc + RateSlices / 2, t.sliceAdc + RateSlices, 0);
    t.sliceWidth *= 2;
  }
  while (sliceBlock / t.syncSliceWidth >= static_cast<std::int64_t>(SyncSlices)) {
    for (std::size_t m = 0; m < ModuleCount; ++m) {
      for (std::size_t i = 0; i < SyncSlices / 2; ++i) {
        SyncSpan both = t.sliceSync[m][2 * i];
        addSpan(both, t.sliceSync[m][2 * i + 1]);
        t.sliceSync[m][i] = both;
      }
      std::fill(t.sliceSync[m] + SyncSlices / 2, t.sliceSync[m] + SyncSlices, SyncSpan{});
    }
    t.syncSliceWidth *= 2;
  }
  // Divided only now, since the loops above may have changed both widths.
  return {static_cast<std::size_t>(sliceBlock / t.sliceWidth), static_cast<std::size_t>(sliceBlock / t.syncSliceWidth)};
}

void checkBlockInto(CheckPart &part, CheckFacts &facts, const std::uint32_t *block, std::int64_t number) {
  // Found before the walk, as sync100 needs its slice while items are read. Slices count from the
  // run's first block, so `number` must not lie before it.
  const auto [slice, syncSlice] = slicesOf(part, number - facts.firstBlock);
  BlockCheck check{part, facts, number, syncSlice};
  walkItems(payload(block), dataLength(block), check);
  // The block's own counts are added once at the end, not item by item.
  part.totals.beforeFirstSync += check.beforeFirstSync;
  part.totals.sliceAdc[slice] += check.adcItems;
}

/// Clears a part for a run of blocks whose slices are as wide as the facts' are.
void startPart(CheckPart &part, const CheckFacts &facts) {
  // Everything but the places of the findings, which are read only up to
  // `kept`: pages never written cost no memory.
  std::memset(part.channelItems, 0, sizeof part.channelItems);
  std::memset(part.bins, 0, sizeof part.bins);
  std::memset(part.valueSeen, 0, sizeof part.valueSeen);
  part.totals = {};
  // Set after the reset, which would overwrite them. slicesOf divides by both widths, so they must
  // not be 0.
  part.totals.sliceWidth = facts.sliceWidth;
  part.totals.syncSliceWidth = facts.syncSliceWidth;
  // With `kept` at 0 the old places are never read, and addFinding writes over them from the first
  // on.
  for (Finding &f : part.findings) f.count = f.kept = 0;
}

