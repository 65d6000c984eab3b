// What HDF5's deflate filter would make of a chunk (shuffled already, as
// its rows were copied in: shuffle.h), made by our own threads: a zlib stream.
// The deflate is the one found at build time that does the level best:
// level 1 by ISA-L's level 1 (some five times libdeflate's speed, 2% larger),
// else libdeflate's, else zlib's; levels 2 to 9 by libdeflate where found,
// else zlib (ISA-L's levels 2 and 3 are no smaller on these chunks). Every
// one writes the zlib streams that HDF5's deflate filter reads.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "export/bytes.h"

class ChunkFilter {
 public:
  /// A filter for deflate level `level`, 1 to 9; one a thread.
  explicit ChunkFilter(unsigned level);
  ~ChunkFilter();
  ChunkFilter(const ChunkFilter &) = delete;
  ChunkFilter &operator=(const ChunkFilter &) = delete;

  /// Deflates the `bytes` bytes at `in` into `out` (grown as needed, never
  /// shrunk); returns the bytes written, 0 if the compression failed.
  std::size_t deflate(const unsigned char *in, std::size_t bytes, Bytes &out);

  /// The most bytes deflate() writes for `bytes` bytes: `out` may be made that large beforehand.
  static constexpr std::size_t bound(std::size_t bytes) { return bytes + bytes / 8 + 4096; }

 private:
  struct Deflate;
  std::unique_ptr<Deflate> deflate_;
};
