// Small helpers for the report writers: text and numbers into the output
// buffer. Reports are short, so these favour plainness over speed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "report/utf8.h"

/// Text of any length.
void reportText(const char *text);

/// One formatted piece of at most 255 bytes, through vsnprintf.
__attribute__((format(printf, 1, 2))) void reportf(const char *format, ...);

// Room for a grouped 64-bit number: 20 digits and 6 commas.
inline constexpr std::size_t GroupedLength = 27;

/// `value` with its thousands separated by commas ("196,708"), into `text`.
const char *grouped(std::uint64_t value, char (&text)[GroupedLength]);

/// `path` as a shell word that a user can paste, into `word`: as it is when
/// it holds only safe characters; else in single quotes; and where it holds
/// a control character or a byte that is not UTF-8, as $'...' with each such
/// byte escaped ("\n", "\033"), as ls and git show such names.
void shellWord(const char *path, std::string &word);

/// `path` for a person at a terminal: as it is, unless it holds a control
/// character or a byte that is not UTF-8; then as shellWord gives it, so
/// that nothing in a name can move the cursor or split a line.
void reportPath(const char *path);

/// True if `path` holds a control character (C0, DEL or C1) or a byte that is
/// not part of valid UTF-8.
bool needsEscapes(const char *path);
