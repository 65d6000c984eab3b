// Numbers as the reports print them, read back: a whole number may group
// its thousands with commas ("12,345"), so that a block number copied from a
// report is taken as it stands, by the command line and the Python module
// alike.
#pragma once

#include <cstdint>

#include "format/block_format.h"

/// A whole number from 1 to `max`, digits alone or in groups of thousands;
/// 0 if `text` is not one.
std::uint64_t positiveNumber(const char *text, std::uint64_t max);

/// "N", "N-M" or "N-" with 1 <= N <= M, into `range`; nullptr, or the reason
/// it is malformed. A number may group its thousands with commas as the
/// report prints them ("12,345"); no other comma is taken.
const char *parseRange(const char *text, BlockRange &range);
