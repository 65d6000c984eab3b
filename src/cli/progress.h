// A progress line on standard error while a long file is read: how far, how
// fast, how long is left; or, following a growing file, how many blocks so
// far. Drawn at once, then at most ten times a second; erased at the end.
#pragma once

#include <time.h>

#include <cstdint>

/// Seconds by the monotonic clock, which a change of the system's time does
/// not move: what rates and intervals are timed by.
inline double monotonicSeconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

/// Starts showing progress and draws the first line: the input is read
/// from byte `start` (a range reached by a seek reads nothing before it) to
/// byte `end` (0 where the end is not known, as in a pipe). With `following`
/// the line counts blocks as they come instead.
void progressStart(std::uint64_t start, std::uint64_t end, bool following = false);

/// True while a progress line is shown.
extern bool ProgressShown;

/// Notes that the input is read up to byte `bytesRead`; redraws the line
/// when a tenth of a second has passed.
void progressUpdate(std::uint64_t bytesRead);

/// Adds `text` to the line from its next drawing on (a followed check's
/// findings so far); from any thread.
void progressStatus(const char *text);

/// Erases the line.
void progressEnd();
