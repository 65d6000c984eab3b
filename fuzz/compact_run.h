// The check fuzzers' input: a run described compactly, so that runs of
// several blocks, SYNC100 times that go back, and more than KeptPlaces
// findings of one kind are a few bytes away.
//
//   a flags byte, the first and last block of a range, the length of a path
//   taken from the input (escaped into every report), then blocks:
//     [length choice] [item count] [repeat] items (8 bytes each, H then L)
//   and at the end a byte for the size of a partial block.
//
// Flags: 1 a range is given, 2 it runs to the end, 4 a path follows; bits
// 3 and up are the fuzzers' own (how many threads check it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "check_adapter.h"

// A compact run holds at most this many blocks.
inline constexpr int CompactRunBlocks = 6;

struct CompactRun {
  std::uint8_t flags = 0;
  CheckAsked asked;
  std::string path;  // asked.path points into it
  std::string bytes;  // the run file
};

/// The run `data` describes.
void readCompactRun(const std::uint8_t *data, std::size_t size, CompactRun &run);
