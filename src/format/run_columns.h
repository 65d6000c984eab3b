// The data for analysis: the columns' use of the item walk. Every walked
// item of a block becomes a row of the ADC or the information table, with
// the values the listing shows, and every block a row of the block table.
// The rows go to a sink (the HDF5 file); the layout is documented in
// doc/hdf5-format.md.
//
// A sink has these members:
//   void adcRow(const AdcRow &row);
//   void infoRow(const InfoRow &row);
//   void blockRow(const BlockRow &row);
#pragma once

#include <cstdint>

#include "format/block_format.h"
#include "format/item_walk.h"

struct AdcRow {
  std::uint32_t block;  // numbered from 1
  std::uint16_t item;   // within its block, from 1, every walked item counted
  std::uint8_t module, asic, channel;
  std::uint16_t adc;
  std::uint8_t hit;
  std::uint64_t ts;     // as the listing shows it after TS=
  std::uint8_t synced;  // a SYNC100 item came earlier in the block
};

struct InfoRow {
  std::uint32_t block;
  std::uint16_t item;
  std::uint8_t module, code;
  std::uint32_t ifield, l;
  std::uint64_t ts;  // after TS= (WR= for WR High); 0 for an undefined code
  std::uint8_t synced;
};

// How a block's walk ended.
enum class WalkEnd : std::uint8_t { LengthRanOut = 0, BadItem = 1, WaveForm = 2 };

struct BlockRow {
  std::uint64_t offset;       // of the block in the file
  std::int32_t length;        // the length word as stored
  std::uint32_t words;        // the payload words the walk starts from: after the clamp, 0 for a negative length
  std::uint32_t header[5];    // words 0 to 4
  std::uint32_t adc, info;    // ADC and information items walked
  WalkEnd end;
};

/// The walk's consumer that makes the rows of one block.
template <typename Sink>
struct ColumnWalk {
  Sink &sink;
  std::uint32_t block;
  std::uint8_t synced = 0;
  BlockRow row{};

  void blockLength(std::int32_t, std::int32_t words) { row.words = words > 0 ? static_cast<std::uint32_t>(words) : 0; }

  void adc(std::int32_t item, std::uint32_t value, std::uint32_t hit, std::uint32_t module, std::uint32_t asic,
           std::uint32_t channel, std::uint32_t, std::uint32_t, std::uint64_t TS) {
    sink.adcRow({block, static_cast<std::uint16_t>(item), static_cast<std::uint8_t>(module),
                 static_cast<std::uint8_t>(asic), static_cast<std::uint8_t>(channel), static_cast<std::uint16_t>(value),
                 static_cast<std::uint8_t>(hit), TS, synced});
    ++row.adc;
  }

  void info(std::int32_t item, std::uint32_t m, std::uint32_t code, std::uint32_t ifield, std::uint32_t L,
            std::uint64_t TS) {
    sink.infoRow({block, static_cast<std::uint16_t>(item), static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(code),
                  ifield, L, TS, synced});
    ++row.info;
  }

  void pause(std::int32_t item, std::uint32_t m, std::uint32_t ifield, std::uint32_t, std::uint32_t L, std::uint64_t TS) {
    info(item, m, static_cast<std::uint32_t>(InfoCode::Pause), ifield, L, TS);
  }
  void resume(std::int32_t item, std::uint32_t m, std::uint32_t ifield, std::uint32_t, std::uint32_t L, std::uint64_t TS) {
    info(item, m, static_cast<std::uint32_t>(InfoCode::Resume), ifield, L, TS);
  }
  void sync100(std::int32_t item, std::uint32_t m, std::uint32_t ifield, std::uint32_t, std::uint32_t L, std::uint64_t TS) {
    // "Earlier in the block": the SYNC100 item itself is not yet synced.
    info(item, m, static_cast<std::uint32_t>(InfoCode::Sync100), ifield, L, TS);
    synced = 1;
  }
  void wrHigh(std::int32_t item, std::uint32_t m, std::uint32_t ifield, std::uint32_t, std::uint32_t L, std::uint64_t WR) {
    info(item, m, static_cast<std::uint32_t>(InfoCode::WrHigh), ifield, L, WR);
  }
  void disc(std::int32_t item, std::uint32_t m, std::uint32_t ifield, std::uint32_t, std::uint32_t L, std::uint64_t TS) {
    info(item, m, static_cast<std::uint32_t>(InfoCode::Disc), ifield, L, TS);
  }
  void undefinedCode(std::int32_t item, std::uint32_t m, std::uint32_t code, std::uint32_t ifield, std::uint32_t L) {
    info(item, m, code, ifield, L, 0);
  }
  void waveForm(std::int32_t, std::int32_t) { row.end = WalkEnd::WaveForm; }
  void badItem(std::int32_t, std::int32_t, std::int32_t, std::uint32_t, std::uint32_t) { row.end = WalkEnd::BadItem; }
};

/// The rows of whole block `number` of the file, into `sink`.
template <typename Sink>
inline void walkColumns(Sink &sink, const std::uint32_t *block, std::int64_t number) {
  ColumnWalk<Sink> walk{sink, static_cast<std::uint32_t>(number)};
  walk.row.offset = blockOffset(number);
  walk.row.length = dataLength(block);
  for (int w = 0; w < 5; ++w) walk.row.header[w] = block[w];
  walkItems(payload(block), walk.row.length, walk);
  sink.blockRow(walk.row);
}
