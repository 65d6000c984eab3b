// Layout of an OXEL data file: fixed 64 KiB blocks, a 24-byte header, and a
// payload of 64-bit items (word H, then word L). Words are little-endian,
// which on the x86-64 host needs no conversion.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes in one block; every read asks for exactly this many.
inline constexpr std::size_t BlockSize = 65536;
inline constexpr std::size_t BlockWords = BlockSize / 4;

// Header: words 0-4 are shown in the head dump only; word 5 is DataLength.
inline constexpr std::size_t HeaderSize = 24;
// Signed payload length in bytes.
inline constexpr std::size_t DataLengthOffset = 20;

// The payload starts right after the header.
inline constexpr std::size_t PayloadOffset = HeaderSize;
inline constexpr std::size_t PayloadCapacity = BlockSize - HeaderSize;  // 65512 bytes
inline constexpr std::int32_t PayloadCapacityWords = PayloadCapacity / 4;  // 16378 words

// One data item as it lies in the payload.
struct DataItem {
  std::uint32_t H;
  std::uint32_t L;
};

// H bits 31-30.
enum class ItemKind : std::uint32_t { Bad = 0, WaveForm = 1, Info = 2, Adc = 3 };

// Information item H bits 23-20; the other values are undefined codes.
enum class InfoCode : std::uint32_t { Pause = 2, Resume = 3, Sync100 = 4, WrHigh = 5, Disc = 6 };

/// The field of `width` bits whose lowest bit is `shift`.
constexpr std::uint32_t field(std::uint32_t word, unsigned shift, unsigned width) {
  return (word >> shift) & ((1u << width) - 1u);
}

/// How many values a field of `bits` bits takes.
constexpr std::size_t valuesOf(unsigned bits) { return std::size_t{1} << bits; }

// Every item, word H: the kind.
inline constexpr unsigned KindShift = 30, KindBits = 2;

// ADC item, word H: the lowest bit and the width of each field.
inline constexpr unsigned AdcHitShift = 29, AdcHitBits = 1;
inline constexpr unsigned AdcModuleShift = 23, AdcModuleBits = 6;
inline constexpr unsigned AdcAsicShift = 19, AdcAsicBits = 4;
inline constexpr unsigned AdcChannelShift = 12, AdcChannelBits = 7;
inline constexpr unsigned AdcValueShift = 0, AdcValueBits = 12;

// Information item, word H.
inline constexpr unsigned InfoModuleShift = 24, InfoModuleBits = 6;
inline constexpr unsigned InfoCodeShift = 20, InfoCodeBits = 4;
inline constexpr unsigned InfoFieldShift = 0, InfoFieldBits = 20;

constexpr ItemKind itemKind(std::uint32_t H) { return static_cast<ItemKind>(field(H, KindShift, KindBits)); }

constexpr std::uint32_t adcHit(std::uint32_t H) { return field(H, AdcHitShift, AdcHitBits); }
constexpr std::uint32_t adcModule(std::uint32_t H) { return field(H, AdcModuleShift, AdcModuleBits); }
constexpr std::uint32_t adcAsic(std::uint32_t H) { return field(H, AdcAsicShift, AdcAsicBits); }
constexpr std::uint32_t adcChannel(std::uint32_t H) { return field(H, AdcChannelShift, AdcChannelBits); }
constexpr std::uint32_t adcValue(std::uint32_t H) { return field(H, AdcValueShift, AdcValueBits); }

constexpr std::uint32_t infoModule(std::uint32_t H) { return field(H, InfoModuleShift, InfoModuleBits); }
constexpr std::uint32_t infoCode(std::uint32_t H) { return field(H, InfoCodeShift, InfoCodeBits); }
constexpr std::uint32_t infoField(std::uint32_t H) { return field(H, InfoFieldShift, InfoFieldBits); }

// ADC and Disc items carry the low 28 bits of their timestamp in L;
// the rest comes from the block's last SYNC100 item.
inline constexpr std::uint64_t TimeLowMask = 0x0FFFFFFFu;
inline constexpr std::uint64_t TimeHighMask = ~TimeLowMask;  // 0xFFFFFFFFF0000000
// Where ifield lands in a pause, resume or SYNC100 timestamp.
inline constexpr unsigned InfoTimeShift = 28;
// A WR High item's ifield gives the WR value its top bits: its low 16 bits,
// at bit 48.
inline constexpr unsigned WrHighShift = 48, WrHighBits = 16;

// Blocks first to last, numbered from 1 as the listing's summary counts them.
struct BlockRange {
  std::int64_t first = 1;
  std::int64_t last = INT64_MAX;
};

/// The byte offset of block `block` in the file; blocks are numbered from 1.
constexpr std::uint64_t blockOffset(std::int64_t block) { return static_cast<std::uint64_t>(block - 1) * BlockSize; }

/// The signed payload length in bytes, from the header of a whole block.
constexpr std::int32_t dataLength(const std::uint32_t *block) {
  return static_cast<std::int32_t>(block[DataLengthOffset / 4]);
}

/// The payload of a whole block: PayloadCapacityWords words.
constexpr const std::uint32_t *payload(const std::uint32_t *block) { return block + PayloadOffset / 4; }

/// The words a walk covers: DataLength / 4, rounded toward zero, and never
/// more than the block holds, whatever the length word says.
constexpr std::int32_t payloadWords(std::int32_t DataLength) {
  const std::int32_t words = DataLength / 4;
  return words > PayloadCapacityWords ? PayloadCapacityWords : words;
}

/// The time of an ADC or Disc item: the high bits from the block's last
/// SYNC100 time, the low 28 bits from its L.
constexpr std::uint64_t timeFromSync(std::uint64_t SyncTimestamp, std::uint32_t L) {
  return (SyncTimestamp & TimeHighMask) | (L & TimeLowMask);
}

/// The time of a pause, resume or SYNC100 item: ifield above bit 28, and L
/// ORed in whole, so that its bits 31-28 fall on the low bits of ifield.
constexpr std::uint64_t infoTime(std::uint32_t ifield, std::uint32_t L) {
  return (static_cast<std::uint64_t>(ifield) << InfoTimeShift) | L;
}

/// The WR value of a WR High item: bits 63-48 from its own ifield, bits 47-0
/// as for a SYNC100 time from the last SYNC100 item's ifield and this L.
constexpr std::uint64_t wrValue(std::uint32_t ifield, std::uint32_t syncIfield, std::uint32_t L) {
  return (std::uint64_t{field(ifield, 0, WrHighBits)} << WrHighShift) | infoTime(syncIfield, L);
}
