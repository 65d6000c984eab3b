#include "progress.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "output_buffer.h"

bool ProgressShown = false;

static std::uint64_t Total = 0;
static std::uint64_t StartBytes = 0;
static double StartTime = 0;
static double NextDraw = 0;

static constexpr double DrawInterval = 0.1;  // seconds

static double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void progressStart(std::uint64_t total, std::uint64_t alreadyRead) {
  ProgressShown = true;
  Total = total;
  StartBytes = alreadyRead;
  StartTime = now();
  NextDraw = StartTime;  // at once, so that even a short run shows where it is
}

void progressUpdate(std::uint64_t bytesRead) {
  if (!ProgressShown) return;
  const double t = now();
  if (t < NextDraw) return;
  NextDraw = t + DrawInterval;
  const double rate = static_cast<double>(bytesRead - StartBytes) / (t - StartTime);  // bytes a second
  char line[128];
  int length;
  if (Total > 0 && bytesRead <= Total) {
    const double left = rate > 0 ? static_cast<double>(Total - bytesRead) / rate : 0;
    const long seconds = static_cast<long>(left + 0.5);
    length = std::snprintf(line, sizeof line, "\roxelcheck: %3d%% of %.1f GB, %.0f MB/s, %ld:%02ld left\033[K",
                           static_cast<int>(100.0 * static_cast<double>(bytesRead) / static_cast<double>(Total)),
                           static_cast<double>(Total) / 1e9, rate / 1e6, seconds / 60, seconds % 60);
  } else {
    length = std::snprintf(line, sizeof line, "\roxelcheck: %.1f GB read, %.0f MB/s\033[K",
                           static_cast<double>(bytesRead) / 1e9, rate / 1e6);
  }
  // Progress is a courtesy: a failed write to standard error changes nothing.
  if (length > 0) (void)writeAll(STDERR_FILENO, line, static_cast<std::size_t>(length));
}

void progressEnd() {
  if (!ProgressShown) return;
  ProgressShown = false;
  static const char Erase[] = "\r\033[K";
  (void)writeAll(STDERR_FILENO, Erase, sizeof Erase - 1);
}
