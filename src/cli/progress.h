// A progress line on standard error while a long file is read: how far, how
// fast, how long is left; or, following a growing file, how many blocks so
// far. Drawn at once, then at most ten times a second; erased at the end.
#pragma once

#include <time.h>

#include <cstddef>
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

// What a progress line is drawn from.
struct ProgressState {
  std::uint64_t start = 0, end = 0;  // as progressStart's
  bool following = false;
  double startTime = 0;  // monotonic seconds when it started
  // When the input last grew: a followed run that has stopped growing is
  // waiting, not reading slowly, and its rate is the one it was read at.
  double grewAt = 0;
  const char *status = "";  // as progressStatus's
};

/// The line for `state`, read up to byte `bytesRead`, at monotonic time `t`,
/// cut to `columns` - 1 characters of a terminal that wide (the last column
/// left free, so that the cursor never wraps), into `line`: "\r", the text,
/// "\033[K". Returns its length in bytes.
std::size_t progressLine(const ProgressState &state, std::uint64_t bytesRead, double t, int columns,
                         char (&line)[320]);

/// The width of the terminal on standard error: its window's, else
/// $COLUMNS, else 80.
int terminalColumns();
