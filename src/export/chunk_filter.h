// What HDF5's deflate filter would make of a chunk (shuffled already, as
// its rows were copied in: shuffle.h), made by our own threads: a zlib stream.
// The deflate is libdeflate's where it was found at build time, else
// zlib's; each writes the zlib streams that HDF5's deflate filter reads, and
// the same stream for the same chunk every time.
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
