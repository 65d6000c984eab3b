// A progress line on standard error while a long file is read: how far, how
// fast, how long is left; or, following a growing file, how many blocks so
// far. Drawn at once, then at most ten times a second; erased at the end.
#pragma once

#include <cstdint>

/// Starts showing progress and draws the first line. `total` is the size of
/// the input, 0 if unknown; `alreadyRead` where the reading starts (a range
/// reached by seeking), so that the rate counts only what is read; with
/// `following` the line counts blocks as they come instead.
void progressStart(std::uint64_t total, std::uint64_t alreadyRead, bool following = false);

/// True while a progress line is shown.
extern bool ProgressShown;

/// Notes that the input is read up to `bytesRead` (counted as `total` and
/// `alreadyRead` are); redraws the line when a tenth of a second has passed.
void progressUpdate(std::uint64_t bytesRead);

/// Erases the line.
void progressEnd();
