// Small helpers for the report writers: text and numbers into the output
// buffer. Reports are short, so these favour plainness over speed.
#pragma once

#include <cstddef>
#include <cstdint>

/// Text of any length.
void reportText(const char *text);

/// One formatted piece of at most 255 bytes, through vsnprintf.
__attribute__((format(printf, 1, 2))) void reportf(const char *format, ...);

// Room for a grouped 64-bit number: 20 digits and 6 commas.
inline constexpr std::size_t GroupedLength = 27;

/// `value` with its thousands separated by commas ("196,708"), into `text`.
const char *grouped(std::uint64_t value, char (&text)[GroupedLength]);

/// Writes `length` bytes of text somewhere: the output buffer, a page.
using TextSink = void (*)(const char *text, std::size_t length);

/// `path` as a shell word that a user can paste: as it is when it holds only
/// safe characters, else in single quotes; to the output buffer, or to `sink`.
void reportShellWord(const char *path, TextSink sink = nullptr);

/// The length of the valid UTF-8 sequence that starts `p`, or 0 if none
/// does (a stray byte, an overlong form, a surrogate, past U+10FFFF).
std::size_t utf8SequenceLength(const unsigned char *p);
