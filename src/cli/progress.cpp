#include "cli/progress.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "format/block_format.h"
#include "format/number_format.h"
#include "io/output_buffer.h"

bool ProgressShown = false;

static ProgressState State;
// The status a live check adds, set by its publishing thread, which draws
// the line again at once: the lock keeps the two threads' lines whole.
static std::mutex DrawLock;
static char Status[160];
static std::atomic<std::uint64_t> LastRead{0};  // as the last update said
static std::atomic<double> GrewAt{0};            // when LastRead last rose
static double NextDraw = 0;

static constexpr double DrawInterval = 0.1;  // seconds
// A rate is told once this much time has passed: before it, it would be noise.
static constexpr double RateAfter = 0.05;  // seconds
// Where the terminal's width is not known.
static constexpr int DefaultColumns = 80;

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

int terminalColumns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char *columns = std::getenv("COLUMNS")) {
    const int n = std::atoi(columns);
    if (n > 0) return n;
  }
  return DefaultColumns;
}

std::size_t progressLine(const ProgressState &state, std::uint64_t bytesRead, double t, int columns,
                         char (&line)[320]) {
  static constexpr char Lead[] = "\r", Erase[] = "\033[K";
  const std::uint64_t read = bytesRead > state.start ? bytesRead - state.start : 0;
  // A followed run is timed to when it last grew: waiting is not reading slowly.
  const double elapsed = (state.following ? std::max(state.startTime, state.grewAt) : t) - state.startTime;
  const double rate = elapsed > RateAfter ? static_cast<double>(read) / elapsed : 0;  // bytes a second
  char text[320], number[24], speed[200] = "";
  if (rate > 0) std::snprintf(speed, sizeof speed, ", %s/s", amount(rate, number));
  if (state.status[0] != '\0') {
    const std::size_t used = std::strlen(speed);
    std::snprintf(speed + used, sizeof speed - used, ", %s", state.status);
  }
  int length;
  if (state.following) {
    char blocks[GroupedLength];
    const std::uint64_t n = read / BlockSize;
    length = std::snprintf(text, sizeof text, "oxelcheck: following, %s %s so far%s", grouped(n, blocks),
                           n == 1 ? "block" : "blocks", speed);
  } else if (state.end > state.start && bytesRead <= state.end) {
    char left[32] = "";
    if (rate > 0) {
      const long seconds = static_cast<long>(static_cast<double>(state.end - bytesRead) / rate + 0.5);
      std::snprintf(left, sizeof left, ", %ld:%02ld left", seconds / 60, seconds % 60);
    }
    char total[24];
    const double whole = static_cast<double>(state.end - state.start);
    length = std::snprintf(text, sizeof text, "oxelcheck: %3d%% of %s%s%s",
                           static_cast<int>(100.0 * static_cast<double>(read) / whole), amount(whole, total), speed, left);
  } else {
    length = std::snprintf(text, sizeof text, "oxelcheck: %s read%s", amount(static_cast<double>(read), number), speed);
  }
  // Cut to the width, a character of UTF-8 (an alarm may name a file) kept whole.
  std::size_t bytes = std::min(static_cast<std::size_t>(std::max(length, 0)), sizeof text - 1);
  const std::size_t fits = static_cast<std::size_t>(std::max(columns - 1, 1));
  std::size_t characters = 0, cut = 0;
  for (; cut < bytes; ++cut) {
    const bool starts = (static_cast<unsigned char>(text[cut]) & 0xc0) != 0x80;
    if (starts && characters++ == fits) break;
  }
  bytes = std::min(cut, sizeof line - sizeof Lead - sizeof Erase + 2);
  char *p = line;
  std::memcpy(p, Lead, sizeof Lead - 1);
  p += sizeof Lead - 1;
  std::memcpy(p, text, bytes);
  p += bytes;
  std::memcpy(p, Erase, sizeof Erase - 1);
  p += sizeof Erase - 1;
  return static_cast<std::size_t>(p - line);
}

/// Draws the line; the caller holds DrawLock.
static void draw(std::uint64_t bytesRead, double t) {
  char line[320];
  State.status = Status;
  State.grewAt = GrewAt;
  const std::size_t length = progressLine(State, bytesRead, t, terminalColumns(), line);
  // Progress is a courtesy: a failed write to standard error changes nothing.
  (void)writeAll(STDERR_FILENO, line, length);
}

void progressStart(std::uint64_t start, std::uint64_t end, bool following) {
  ProgressShown = true;
  State.start = start;
  State.end = end;
  State.following = following;
  State.startTime = monotonicSeconds();
  GrewAt = State.startTime;
  NextDraw = State.startTime + DrawInterval;
  LastRead = start;
  // At once, so that even a run that ends within a tenth of a second shows where it is.
  std::lock_guard<std::mutex> lock(DrawLock);
  draw(start, State.startTime);
}

void progressUpdate(std::uint64_t bytesRead) {
  if (!ProgressShown) return;
  const double t = monotonicSeconds();
  if (bytesRead > LastRead.exchange(bytesRead)) GrewAt = t;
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
