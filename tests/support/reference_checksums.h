// The checksums the program's are held against, sharing nothing with its
// code: zlib's adler32, and crc32c one bit at a time, by its definition.
// Only for the test binary, which links zlib.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>

/// zlib's adler32 of the `n` bytes at `data`.
inline std::uint32_t zlibAdler32(const void *data, std::size_t n) {
  return static_cast<std::uint32_t>(adler32_z(adler32_z(0, nullptr, 0), static_cast<const Bytef *>(data), n));
}

/// crc32c (the Castagnoli polynomial, reflected) of the `n` bytes at `data`.
inline std::uint32_t referenceCrc32c(const void *data, std::size_t n) {
  const auto *p = static_cast<const unsigned char *>(data);
  std::uint32_t r = 0xFFFFFFFF;
  for (std::size_t i = 0; i < n; ++i) {
    r ^= p[i];
    for (int bit = 0; bit < 8; ++bit) r = (r >> 1) ^ (0x82F63B78 & (0u - (r & 1)));
  }
  return ~r;
}
