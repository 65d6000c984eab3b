// What HDF5's deflate filter would make of a chunk (shuffled already, as
// its rows were copied in: shuffle.h), made by our own threads: a zlib stream.
// The deflate is the fastest found at build time for the level: ISA-L for
// levels 1 to 3 (its own levels 1 to 3), else libdeflate, else zlib; levels
// 4 to 9 by libdeflate where found, else zlib. Every one writes the zlib
// streams that HDF5's deflate filter reads.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

class ChunkFilter {
 public:
  /// A filter for deflate level `level`, 1 to 9; one a thread.
  explicit ChunkFilter(unsigned level);
  ~ChunkFilter();
  ChunkFilter(const ChunkFilter &) = delete;
  ChunkFilter &operator=(const ChunkFilter &) = delete;

  /// Deflates the `bytes` bytes at `in` into `out` (grown as needed, never
  /// shrunk); returns the bytes written, 0 if the compression failed.
  std::size_t deflate(const unsigned char *in, std::size_t bytes, std::vector<unsigned char> &out);

  /// The most bytes deflate() writes for `bytes` bytes: `out` may be made that large beforehand.
  static constexpr std::size_t bound(std::size_t bytes) { return bytes + bytes / 8 + 4096; }

  /// The name of the deflate that level `level` uses in this build.
  static const char *deflateFor(unsigned level);

 private:
  struct Deflate;
  std::unique_ptr<Deflate> deflate_;
};
