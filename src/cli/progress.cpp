#include "cli/progress.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "format/block_format.h"
#include "format/number_format.h"
#include "io/output_buffer.h"

bool ProgressShown = false;

static std::uint64_t Start = 0, End = 0;
static bool Following = false;
static double StartTime = 0;
// The status a live check adds, set by its publishing thread, which draws
// the line again at once: the lock keeps the two threads' lines whole.
static std::mutex DrawLock;
static char Status[160];
static std::atomic<std::uint64_t> LastRead{0};  // as the last update said
static double NextDraw = 0;

static constexpr double DrawInterval = 0.1;  // seconds
// A rate is told once this much time has passed: before it, it would be noise.
static constexpr double RateAfter = 0.05;  // seconds

/// `bytes` for a person: bytes below a kilobyte, then kB, MB and GB.
static const char *amount(double bytes, char (&text)[24]) {
  if (bytes < 1e3)
    std::snprintf(text, sizeof text, "%.0f bytes", bytes);
  else if (bytes < 1e6)
    std::snprintf(text, sizeof text, "%.0f kB", bytes / 1e3);
  else if (bytes < 1e9)
    std::snprintf(text, sizeof text, "%.0f MB", bytes / 1e6);
  else
    std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
  return text;
}

/// Draws the line; the caller holds DrawLock.
static void draw(std::uint64_t bytesRead, double t) {
  const std::uint64_t read = bytesRead > Start ? bytesRead - Start : 0;
  const double elapsed = t - StartTime;
  const double rate = elapsed > RateAfter ? static_cast<double>(read) / elapsed : 0;  // bytes a second
  char line[320], number[24], speed[200] = "";
  if (rate > 0) std::snprintf(speed, sizeof speed, ", %s/s", amount(rate, number));
  if (Status[0] != '\0') {
    const std::size_t used = std::strlen(speed);
    std::snprintf(speed + used, sizeof speed - used, ", %s", Status);
  }
  int length;
  if (Following) {
    char blocks[GroupedLength];
    const std::uint64_t n = read / BlockSize;
    length = std::snprintf(line, sizeof line, "\roxelcheck: following, %s %s so far%s\033[K",
                           grouped(n, blocks), n == 1 ? "block" : "blocks", speed);
  } else if (End > Start && bytesRead <= End) {
    char left[32] = "";
    if (rate > 0) {
      const long seconds = static_cast<long>(static_cast<double>(End - bytesRead) / rate + 0.5);
      std::snprintf(left, sizeof left, ", %ld:%02ld left", seconds / 60, seconds % 60);
    }
    char total[24];
    const double whole = static_cast<double>(End - Start);
    length = std::snprintf(line, sizeof line, "\roxelcheck: %3d%% of %s%s%s\033[K",
                           static_cast<int>(100.0 * static_cast<double>(read) / whole), amount(whole, total), speed, left);
  } else {
    length = std::snprintf(line, sizeof line, "\roxelcheck: %s read%s\033[K", amount(static_cast<double>(read), number),
                           speed);
  }
  // Progress is a courtesy: a failed write to standard error changes nothing.
  if (length > 0) (void)writeAll(STDERR_FILENO, line, std::min(static_cast<std::size_t>(length), sizeof line - 1));
}

void progressStart(std::uint64_t start, std::uint64_t end, bool following) {
  ProgressShown = true;
  Start = start;
  End = end;
  Following = following;
  StartTime = monotonicSeconds();
  NextDraw = StartTime + DrawInterval;
  LastRead = start;
  // At once, so that even a run that ends within a tenth of a second shows where it is.
  std::lock_guard<std::mutex> lock(DrawLock);
  draw(start, StartTime);
}

void progressUpdate(std::uint64_t bytesRead) {
  if (!ProgressShown) return;
  LastRead = bytesRead;
  const double t = monotonicSeconds();
  if (t < NextDraw) return;
  std::lock_guard<std::mutex> lock(DrawLock);
  NextDraw = t + DrawInterval;
  draw(bytesRead, t);
}

void progressStatus(const char *text) {
  std::lock_guard<std::mutex> lock(DrawLock);
  std::snprintf(Status, sizeof Status, "%s", text);
  draw(LastRead, monotonicSeconds());
}

void progressEnd() {
  {
    std::lock_guard<std::mutex> lock(DrawLock);
    Status[0] = '\0';
  }
  if (!ProgressShown) return;
  ProgressShown = false;
  static const char Erase[] = "\r\033[K";
  (void)writeAll(STDERR_FILENO, Erase, sizeof Erase - 1);
}
