// The two checksums that storage and transfer systems keep of a file, its
// adler32 and its crc32c, computed together in one read of the bytes. A
// file read in pieces by several threads gets each piece's checksums apart;
// appending them in file order gives the whole file's, the same figures as
// one pass from the start.
#pragma once

#include <cstddef>
#include <cstdint>

// The checksums of a run of bytes, and its length, which appending needs.
// All zero is the checksums of no bytes, so that the tables that hold them
// lie in zero pages: read the adler32 by adler32Of.
struct Checksums {
  std::uint32_t adler32 = 0;  // where bytes is not 0
  std::uint32_t crc32c = 0;
  std::uint64_t bytes = 0;
};

/// The adler32 of the bytes `sums` covers: 1 of none.
constexpr std::uint32_t adler32Of(const Checksums &sums) { return sums.bytes == 0 ? 1 : sums.adler32; }

/// Extends `sums` over the `n` bytes at `data`, which follow the bytes it
/// covers.
void addChecksums(Checksums &sums, const void *data, std::size_t n);

/// Extends `sums` over the bytes that `next` covers, which follow its own.
void appendChecksums(Checksums &sums, const Checksums &next);

// Where the line and the members that show a checksum take their digits:
// eight lower-case hexadecimal digits, as the storage tools print them.
inline constexpr std::size_t ChecksumDigits = 8;

/// Writes `value` as ChecksumDigits digits at `into`, followed by a zero
/// byte: `into` must have room for ChecksumDigits + 1. Returns `into`.
char *checksumText(char *into, std::uint32_t value);
