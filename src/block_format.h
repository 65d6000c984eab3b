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

constexpr ItemKind itemKind(std::uint32_t H) { return static_cast<ItemKind>(field(H, 30, 2)); }

// ADC item, word H.
constexpr std::uint32_t adcHit(std::uint32_t H) { return field(H, 29, 1); }
constexpr std::uint32_t adcModule(std::uint32_t H) { return field(H, 23, 6); }
constexpr std::uint32_t adcAsic(std::uint32_t H) { return field(H, 19, 4); }
constexpr std::uint32_t adcChannel(std::uint32_t H) { return field(H, 12, 7); }
constexpr std::uint32_t adcValue(std::uint32_t H) { return field(H, 0, 12); }

// Information item, word H.
constexpr std::uint32_t infoModule(std::uint32_t H) { return field(H, 24, 6); }
constexpr std::uint32_t infoCode(std::uint32_t H) { return field(H, 20, 4); }
constexpr std::uint32_t infoField(std::uint32_t H) { return field(H, 0, 20); }

// ADC and Disc items carry the low 28 bits of their timestamp in L;
// the rest comes from the block's last SYNC100 item.
inline constexpr std::uint64_t TimeLowMask = 0x0FFFFFFFu;
inline constexpr std::uint64_t TimeHighMask = ~TimeLowMask;  // 0xFFFFFFFFF0000000
// Where ifield lands in a pause, resume or SYNC100 timestamp.
inline constexpr unsigned InfoTimeShift = 28;
