#include "progress.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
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

/// `bytes` for a person: MB below a gigabyte, GB above.
static const char *amount(std::uint64_t bytes, char (&text)[24]) {
  const double b = static_cast<double>(bytes);
  std::snprintf(text, sizeof text, b < 1e9 ? "%.0f MB" : "%.1f GB", b < 1e9 ? b / 1e6 : b / 1e9);
  return text;
}

void progressUpdate(std::uint64_t bytesRead) {
  if (!ProgressShown) return;
  const double t = now();
  if (t < NextDraw) return;
  NextDraw = t + DrawInterval;
  // How fast, once there is something to tell it by.
  const double elapsed = t - StartTime;
  const double rate = elapsed > 0.05 ? static_cast<double>(bytesRead - StartBytes) / elapsed : 0;  // bytes a second
  char line[128], done[24], total[24], speed[48] = "";
  if (rate > 0) std::snprintf(speed, sizeof speed, ", %.0f MB/s", rate / 1e6);
  int length;
  if (Total > 0 && bytesRead <= Total) {
    char left[32] = "";
    if (rate > 0) {
      const long seconds = static_cast<long>(static_cast<double>(Total - bytesRead) / rate + 0.5);
      std::snprintf(left, sizeof left, ", %ld:%02ld left", seconds / 60, seconds % 60);
    }
    length = std::snprintf(line, sizeof line, "\roxelcheck: %3d%% of %s%s%s\033[K",
                           static_cast<int>(100.0 * static_cast<double>(bytesRead) / static_cast<double>(Total)),
                           amount(Total, total), speed, left);
  } else {
    length = std::snprintf(line, sizeof line, "\roxelcheck: %s read%s\033[K", amount(bytesRead, done), speed);
  }
  // Progress is a courtesy: a failed write to standard error changes nothing.
  if (length > 0) (void)writeAll(STDERR_FILENO, line, std::min(static_cast<std::size_t>(length), sizeof line - 1));
}

void progressEnd() {
  if (!ProgressShown) return;
  ProgressShown = false;
  static const char Erase[] = "\r\033[K";
  (void)writeAll(STDERR_FILENO, Erase, sizeof Erase - 1);
}
