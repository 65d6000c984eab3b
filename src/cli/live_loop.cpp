#include "cli/live_loop.h"

#include <time.h>

#include <chrono>
#include <cstdio>

#include "check/alarms.h"
#include "io/errors.h"
#include "io/output_buffer.h"
#include "io/output_file.h"
#include "io/progress.h"
#include "report/report_html.h"
#include "report/report_json.h"

/// Seconds by the monotonic clock.
static double monotonic() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

LiveStamp stampNow(const Options &options, bool live) {
  // Kept for the stamp's life: one stamp is written at a time.
  static thread_local char utc[32], local[48];
  const time_t now = time(nullptr);
  tm parts;
  gmtime_r(&now, &parts);
  std::strftime(utc, sizeof utc, "%Y-%m-%dT%H:%M:%SZ", &parts);
  localtime_r(&now, &parts);
  std::strftime(local, sizeof local, "%Y-%m-%d %H:%M:%S %Z", &parts);
  LiveStamp stamp;
  stamp.live = live;
  stamp.asOfUtc = utc;
  stamp.asOfLocal = local;
  stamp.every = options.every;
  stamp.tick = options.tick;
  return stamp;
}

LiveLoop::LiveLoop(const Options &options, TakeSnapshot take, bool followed, const ReferenceRun *reference)
    : options_(options), take_(std::move(take)), followed_(followed), reference_(reference),
      grewAt_(monotonic()) {
  thread_ = std::thread([this] { run(); });
}

LiveLoop::~LiveLoop() { stop(); }

void LiveLoop::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LiveLoop::run() {
  const auto interval = std::chrono::duration<double>(options_.every);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (wake_.wait_for(lock, interval, [this] { return stopping_; })) return;
    lock.unlock();
    publish();
    lock.lock();
  }
}

/// The status line's text: blocks and findings so far, and the latest alarm.
static void statusText(const CheckFacts &f, const LiveStamp &stamp, char (&text)[256]) {
  const std::uint64_t problems = problemCount(f), notes = noteCount(f);
  int n = std::snprintf(text, sizeof text, "%llu %s, %llu %s", static_cast<unsigned long long>(problems),
                        problems == 1 ? "problem" : "problems", static_cast<unsigned long long>(notes),
                        notes == 1 ? "note" : "notes");
  if (!stamp.alarms.empty() && n > 0 && static_cast<std::size_t>(n) < sizeof text)
    std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "; %s", stamp.alarms.front().text);
}

void LiveLoop::publish() {
  // Made at the first snapshot: a check over before it never pays for its pages.
  if (!facts_) facts_ = std::make_unique<CheckFacts>();
  CheckFacts &f = *facts_;
  if (!take_(f)) return;
  const double now = monotonic();
  if (f.blocks != lastBlocks_) {
    lastBlocks_ = f.blocks;
    grewAt_ = now;
  }
  if (reference_ != nullptr) compareWithReference(f, *reference_, options_.tick);
  LiveStamp stamp = stampNow(options_, true);
  stamp.alarms = findAlarms(f, options_.tick, followed_ ? now - grewAt_ : -1);
  // First the status line, so that whoever reads the page or the line finds it drawn.
  if (ProgressShown) {
    char text[256];
    statusText(f, stamp, text);
    progressStatus(text);
  }
  if (options_.json && !outputFailed()) {
    OutputBufferSink out;
    writeJsonReport(f, out, &stamp);
    flushOutput();
  }
  if (options_.html != nullptr) {
    // A page that cannot be written now may be next time; the final one says.
    OutputFile page;
    if (openOutputFile(options_.html, page) == 0) {
      static char buffer[1 << 16];
      std::setvbuf(page.stream, buffer, _IOFBF, sizeof buffer);
      FileSink out(page.stream);
      writeHtmlReport(f, out, &stamp);
      (void)commitOutputFile(page, false);
    }
  }
  ++published_;
}
