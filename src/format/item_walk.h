// The one walk over a block's payload, shared by the listing and the check.
// The walk decides everything about the items: how many words it covers, the
// kind and code of each item, its fields, its timestamp, and where the walk
// stops. The consumer only decides what to do with each item; it is a
// template parameter, so that its calls inline into the loop.
//
// A consumer has these members; `item` is the item's number within the
// block, from 1:
//   void blockLength(std::int32_t DataLength, std::int32_t words);
//   void adc(std::int32_t item, std::uint32_t value, std::uint32_t hit, std::uint32_t module,
//            std::uint32_t asic, std::uint32_t channel, std::uint32_t H, std::uint32_t L, std::uint64_t TS);
//   void pause(std::int32_t item, std::uint32_t m, std::uint32_t ifield, std::uint32_t H, std::uint32_t L,
//              std::uint64_t TS);                       // and resume, sync100 alike
//   void wrHigh(std::int32_t item, std::uint32_t m, std::uint32_t ifield, std::uint32_t H, std::uint32_t L,
//               std::uint64_t WR);
//   void disc(std::int32_t item, std::uint32_t m, std::uint32_t ifield, std::uint32_t H, std::uint32_t L,
//             std::uint64_t TS);
//   void undefinedCode(std::int32_t item, std::uint32_t m, std::uint32_t code, std::uint32_t ifield, std::uint32_t L);
//   void waveForm(std::int32_t item, std::int32_t wordsLeft);
//   void badItem(std::int32_t item, std::int32_t words, std::int32_t wordsLeft, std::uint32_t H, std::uint32_t L);
#pragma once

#include <cstdint>

#include "format/block_format.h"

/// Walks one block's payload: `payload` must hold PayloadCapacityWords words;
/// however large `DataLength` is, nothing past them is read. Items are taken
/// while at least two words are left, until a bad or wave-form item ends the
/// walk. Nothing carries from one call to the next: each block's timestamps
/// start from 0.
template <typename Consumer>
[[gnu::always_inline]] inline void walkItems(const std::uint32_t *payload, std::int32_t DataLength, Consumer &consumer) {
  const std::int32_t words = payloadWords(DataLength);
  consumer.blockLength(DataLength, words);

  std::uint64_t SyncTimestamp = 0;
  std::uint32_t syncIfield = 0;  // the WR piece: ifield of the last SYNC100 item
  // One pointer serves as the item number and the words left.
  const std::uint32_t *next = payload;
  const std::uint32_t *const end = payload + (words > 0 ? words : 0);
  while (next + 1 < end) {
    const std::uint32_t H = next[0];
    const std::uint32_t L = next[1];
    next += 2;
    const auto item = static_cast<std::int32_t>((next - payload) / 2);
    const auto wordsLeft = static_cast<std::int32_t>(end - next);

    // Nearly every item of a run is an ADC item: it is asked for first, as
    // the one kind whose two bits are both set.
    static_assert(static_cast<std::uint32_t>(ItemKind::Adc) == valuesOf(KindBits) - 1);
    if (H >= static_cast<std::uint32_t>(ItemKind::Adc) << KindShift) [[likely]] {
      consumer.adc(item, adcValue(H), adcHit(H), adcModule(H), adcAsic(H), adcChannel(H), H, L,
                   timeFromSync(SyncTimestamp, L));
      continue;
    }
    switch (itemKind(H)) {
      case ItemKind::Adc:
        break;
      case ItemKind::Info: {
        const std::uint32_t m = infoModule(H);
        const std::uint32_t ifield = infoField(H);
        switch (static_cast<InfoCode>(infoCode(H))) {
          case InfoCode::Pause:
            consumer.pause(item, m, ifield, H, L, infoTime(ifield, L));
            break;
          case InfoCode::Resume:
            consumer.resume(item, m, ifield, H, L, infoTime(ifield, L));
            break;
          case InfoCode::Sync100:
            SyncTimestamp = infoTime(ifield, L);
            syncIfield = ifield;
            consumer.sync100(item, m, ifield, H, L, SyncTimestamp);
            break;
          case InfoCode::WrHigh:
            consumer.wrHigh(item, m, ifield, H, L, wrValue(ifield, syncIfield, L));
            break;
          case InfoCode::Disc:
            consumer.disc(item, m, ifield, H, L, timeFromSync(SyncTimestamp, L));
            break;
          default:
            consumer.undefinedCode(item, m, infoCode(H), ifield, L);
            break;
        }
        break;
      }
      case ItemKind::WaveForm:
        consumer.waveForm(item, wordsLeft);
        return;
      case ItemKind::Bad:
        consumer.badItem(item, words, wordsLeft, H, L);
        return;
    }
  }
}
