#include "item_decoder.h"

#include "block_format.h"
#include "listing.h"

void checkDATAbuffer(const std::uint32_t *payload, std::int32_t DataLength) {
  // A length word past the block's end is a damaged header: list only the
  // words the block really holds.
  std::int32_t blockWords = DataLength / 4;
  if (blockWords > PayloadCapacityWords) blockWords = PayloadCapacityWords;
  listBlockLength(blockWords);

  std::uint64_t SyncTimestamp = 0;
  std::uint32_t wrPiece = 0;  // ifield of the last SYNC100 item
  std::int32_t wordsLeft = blockWords;
  const std::uint32_t *next = payload;
  while (wordsLeft > 1) {
    const std::uint32_t H = next[0];
    const std::uint32_t L = next[1];
    next += 2;
    wordsLeft -= 2;

    switch (itemKind(H)) {
      case ItemKind::Adc: {
        const std::uint64_t TS = (SyncTimestamp & TimeHighMask) | (L & TimeLowMask);
        listAdc(adcValue(H), adcHit(H), adcModule(H), adcAsic(H), adcChannel(H), H, L, TS);
        break;
      }
      case ItemKind::Info: {
        const std::uint32_t m = infoModule(H);
        const std::uint32_t ifield = infoField(H);
        // L is ORed in whole: its bits 31-28 fall on the low bits of ifield.
        const std::uint64_t infoTS = (static_cast<std::uint64_t>(ifield) << InfoTimeShift) | L;
        switch (static_cast<InfoCode>(infoCode(H))) {
          case InfoCode::Pause:
            listPause(m, ifield, H, L, infoTS);
            break;
          case InfoCode::Resume:
            listResume(m, ifield, H, L, infoTS);
            break;
          case InfoCode::Sync100:
            SyncTimestamp = infoTS;
            wrPiece = ifield;
            listSync100(m, ifield, H, L, infoTS);
            break;
          case InfoCode::WrHigh: {
            // Bits 47-0 are built as for a SYNC100 timestamp, from the last
            // SYNC100 item's ifield; this item's ifield gives bits 63-48.
            const std::uint64_t WR = (static_cast<std::uint64_t>(ifield & 0xFFFFu) << 48) |
                                     (static_cast<std::uint64_t>(wrPiece) << InfoTimeShift) | L;
            listWrHigh(m, ifield, H, L, WR);
            break;
          }
          case InfoCode::Disc: {
            const std::uint64_t TS = (SyncTimestamp & TimeHighMask) | (L & TimeLowMask);
            listDisc(m, ifield, H, L, TS);
            break;
          }
          default:
            listUndefinedCode(infoCode(H));
            break;
        }
        break;
      }
      case ItemKind::WaveForm:
        listWaveForm();
        wordsLeft = 0;
        break;
      case ItemKind::Bad:
        listBadItem(blockWords, wordsLeft, H, L);
        wordsLeft = 0;
        break;
    }
  }
}
