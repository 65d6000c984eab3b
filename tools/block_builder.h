// Writing data blocks, for the tests and the file generator: items encoded
// from their fields, and whole 65536-byte blocks around them.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "format/block_format.h"

/// H word of an ADC item.
inline std::uint32_t adcWord(std::uint32_t hit, std::uint32_t module, std::uint32_t asic, std::uint32_t channel,
                             std::uint32_t value) {
  return 3u << 30 | (hit & 1u) << 29 | (module & 0x3Fu) << 23 | (asic & 0xFu) << 19 | (channel & 0x7Fu) << 12 |
         (value & 0xFFFu);
}

/// H word of an information item.
inline std::uint32_t infoWord(std::uint32_t m, std::uint32_t code, std::uint32_t ifield) {
  return 2u << 30 | (m & 0x3Fu) << 24 | (code & 0xFu) << 20 | (ifield & 0xFFFFFu);
}

struct BlockContent {
  std::array<std::uint32_t, 5> header{};    // words 0-4
  std::optional<std::int32_t> dataLength;   // default: 8 bytes per item
  std::vector<DataItem> items;
  std::uint32_t fill = 0;                   // every word after the items
};

/// The 65536 bytes of one block.
inline std::string blockBytes(const BlockContent &content) {
  std::vector<std::uint32_t> words(BlockWords, content.fill);
  for (std::size_t i = 0; i < content.header.size(); ++i) words[i] = content.header[i];
  const std::int32_t length = content.dataLength ? *content.dataLength : static_cast<std::int32_t>(content.items.size() * 8);
  words[DataLengthOffset / 4] = static_cast<std::uint32_t>(length);
  std::size_t at = PayloadOffset / 4;
  for (const DataItem &item : content.items) {
    if (at + 2 > BlockWords) break;
    words[at++] = item.H;
    words[at++] = item.L;
  }
  std::string bytes(BlockSize, '\0');
  std::memcpy(bytes.data(), words.data(), BlockSize);  // little-endian, as in the file
  return bytes;
}

/// xorshift64*, seeded so that a run is the same on every machine.
inline std::uint64_t nextRandom(std::uint64_t &state) {
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545F4914F6CDD1Du;
}

/// `count` blocks of random content from `state`: random headers and length
/// words (a quarter of them any 32-bit value, a quarter from -1000 to
/// 69000, half the full payload), and mostly ADC and information items, so
/// that walks run long; now and then whatever the random word is, bad and
/// wave-form items too.
inline std::string randomBlocks(std::uint64_t &state, int count) {
  std::string bytes;
  for (int b = 0; b < count; ++b) {
    BlockContent content;
    for (std::uint32_t &word : content.header) word = static_cast<std::uint32_t>(nextRandom(state));
    const std::uint64_t lengthChoice = nextRandom(state) % 4;
    content.dataLength = lengthChoice == 0 ? static_cast<std::int32_t>(nextRandom(state))
                         : lengthChoice == 1 ? static_cast<std::int32_t>(nextRandom(state) % 70000) - 1000
                                             : static_cast<std::int32_t>(PayloadCapacity);
    for (std::size_t i = 0; i < PayloadCapacity / 8; ++i) {
      const std::uint64_t r = nextRandom(state);
      std::uint32_t H = static_cast<std::uint32_t>(r >> 32);
      if (r % 4096 != 0) H = (H & 0x3fffffffu) | ((2u + (H & 1u)) << 30);
      content.items.push_back({H, static_cast<std::uint32_t>(r)});
    }
    bytes += blockBytes(content);
  }
  return bytes;
}
