// What HDF5's shuffle and deflate filters would make of a chunk, made by
// our own threads: byte j of every value together, then a zlib stream.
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

  /// Shuffles the `bytes` bytes at `raw`, values of `size` bytes, and
  /// deflates them into `out` (grown as needed, never shrunk); returns the
  /// bytes written, 0 if the compression failed.
  std::size_t filter(const unsigned char *raw, std::size_t bytes, std::size_t size, std::vector<unsigned char> &out);

  /// The most bytes filter() writes for `bytes` bytes: `out` may be made that large beforehand.
  static constexpr std::size_t bound(std::size_t bytes) { return bytes + bytes / 8 + 4096; }

  /// The name of the deflate that level `level` uses in this build.
  static const char *deflateFor(unsigned level);

 private:
  struct Deflate;
  std::unique_ptr<Deflate> deflate_;
  std::vector<unsigned char> shuffled_;
};
