// A progress line on standard error while a long file is read: how far, how
// fast, how long is left. At most ten updates a second; erased at the end.
#pragma once

#include <cstdint>

/// Starts showing progress; `total` is the size of the input, 0 if unknown.
void progressStart(std::uint64_t total, std::uint64_t alreadyRead);

/// True while a progress line is shown.
extern bool ProgressShown;

/// Notes that `bytesRead` bytes of the input are read; redraws the line when
/// a tenth of a second has passed.
void progressUpdate(std::uint64_t bytesRead);

/// Erases the line.
void progressEnd();
