/*
 * Turns one block's payload into listing lines. walkItems steps through the items and calls back
 * into a consumer, whose methods pass the fields on to the matching line function and drop the
 * arguments that the line does not show.
 */
#include "listing/item_decoder.h"

#include "format/item_walk.h"
#include "listing/listing.h"

namespace {

/// The listing's use of the walk: one line per item.
struct ListingConsumer {
  // No base class ties these methods to the walk, which calls them by name and position. Most
  // parameters share one type, so two swapped by mistake would still compile and list wrong
  // values.
  void blockLength(std::int32_t, std::int32_t words) { listBlockLength(words); }
  void adc(std::int32_t, std::uint32_t value, std::uint32_t hit, std::uint32_t module, std::uint32_t asic,
           std::uint32_t channel, std::uint32_t H, std::uint32_t L, std::uint64_t TS) {
    listAdc(value, hit, module, asic, channel, H, L, TS);
  }
  void pause(std::int32_t, std::uint32_t m, std::uint32_t ifield, std::uint32_t H, std::uint32_t L, std::uint64_t TS) {
    listPause(m, ifield, H, L, TS);
  }
  void resume(std::int32_t, std::uint32_t m, std::uint32_t ifield, std::uint32_t H, std::uint32_t L, std::uint64_t TS) {
    listResume(m, ifield, H, L, TS);
  }
  void sync100(std::int32_t, std::uint32_t m, std::uint32_t ifield, std::uint32_t H, std::uint32_t L, std::uint64_t TS) {
    listSync100(m, ifield, H, L, TS);
  }
  void wrHigh(std::int32_t, std::uint32_t m, std::uint32_t ifield, std::uint32_t H, std::uint32_t L, std::uint64_t WR) {
    listWrHigh(m, ifield, H, L, WR);
  }
  void disc(std::int32_t, std::uint32_t m, std::uint32_t ifield, std::uint32_t H, std::uint32_t L, std::uint64_t TS) {
    listDisc(m, ifield, H, L, TS);
  }
  void undefinedCode(std::int32_t, std::uint32_t, std::uint32_t code, std::uint32_t, std::uint32_t) {
    listUndefinedCode(code);
  }
  void waveForm(std::int32_t, std::int32_t) { listWaveForm(); }
  void badItem(std::int32_t, std::int32_t words, std::int32_t wordsLeft, std::uint32_t H, std::uint32_t L) {
    listBadItem(words, wordsLeft, H, L);
  }
};

}  // namespace

void checkDATAbuffer(const std::uint32_t *payload, std::int32_t DataLength) {
  // The consumer has no fields, so nothing is carried from one block to the next through it.
  ListingConsumer listing;
  walkItems(payload, DataLength, listing);
}
