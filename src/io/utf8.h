// UTF-8, as the reports and the HDF5 file need it: where a valid sequence
// starts, so that a byte that is not one can be replaced.
#pragma once

#include <cstddef>

/// The length of the valid UTF-8 sequence that starts `p`, or 0 if none
/// does (a stray byte, an overlong form, a surrogate, past U+10FFFF). The
/// text must end in a NUL, or `p` must have 3 readable bytes after it.
inline std::size_t utf8SequenceLength(const unsigned char *p) {
  const unsigned char c = p[0];
  auto follows = [&](std::size_t i) { return (p[i] & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return follows(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // No overlong forms (E0 80..9F) and no surrogates (ED A0..BF).
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F)) return 0;
    return follows(1) && follows(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // No overlong forms (F0 80..8F) and nothing past U+10FFFF (F4 90..).
    if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F)) return 0;
    return follows(1) && follows(2) && follows(3) ? 4 : 0;
  }
  return 0;
}
