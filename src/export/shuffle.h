// HDF5's shuffle filter, done as the rows are copied into a chunk: byte j
// of every value of the chunk goes to plane j, so that the bytes that vary
// little sit together and deflate well. A chunk of n values of s bytes is s
// planes of n bytes; value i's byte j is at j * n + i.
#pragma once

#include <cstddef>
#include <cstring>

namespace shuffle_detail {
template <std::size_t Size>
void scatter(const unsigned char *from, std::size_t values, unsigned char *to, std::size_t plane) {
  for (std::size_t i = 0; i < values; ++i)
    for (std::size_t j = 0; j < Size; ++j) to[j * plane + i] = from[i * Size + j];
}
}  // namespace shuffle_detail

/// Copies `values` values of `size` bytes from `from` to values `first`
/// onwards of the chunk at `chunk`, which holds `plane` values: shuffled,
/// or as they are when not `shuffled`.
inline void copyValues(const unsigned char *from, std::size_t values, std::size_t size, unsigned char *chunk,
                       std::size_t first, std::size_t plane, bool shuffled) {
  if (!shuffled || size == 1) {
    std::memcpy(chunk + first * size, from, values * size);
    return;
  }
  switch (size) {
    case 2:
      return shuffle_detail::scatter<2>(from, values, chunk + first, plane);
    case 4:
      return shuffle_detail::scatter<4>(from, values, chunk + first, plane);
    default:
      return shuffle_detail::scatter<8>(from, values, chunk + first, plane);
  }
}

/// Zeroes values `first` onwards of the chunk at `chunk`, of `plane` values
/// of `size` bytes, shuffled or not.
inline void zeroValues(unsigned char *chunk, std::size_t first, std::size_t size, std::size_t plane, bool shuffled) {
  if (!shuffled || size == 1) {
    std::memset(chunk + first * size, 0, (plane - first) * size);
    return;
  }
  for (std::size_t j = 0; j < size; ++j) std::memset(chunk + j * plane + first, 0, plane - first);
}
