#include "cli/live_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "check/alarms.h"
#include "cli/progress.h"
#include "io/errors.h"
#include "io/output_buffer.h"
#include "io/output_file.h"
#include "io/parallel.h"
#include "report/report_html.h"
#include "report/report_json.h"
#include "report/report_sink.h"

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

LiveOutlet::LiveOutlet(Write write, std::function<void(int)> failed)
    : write_(std::move(write)), onFailure_(std::move(failed)) {
  if (!startThread(thread_, [this] { run(); })) thread_ = std::thread();
}

bool LiveOutlet::idle() {
  std::lock_guard<std::mutex> lock(mutex_);
  return thread_.joinable() && !busy_ && !hasPending_ && !stopping_ && failed_.load() == 0;
}

void LiveOutlet::offer(std::string bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy_ || hasPending_ || stopping_) return;
    pending_ = std::move(bytes);
    hasPending_ = true;
  }
  wake_.notify_all();
}

void LiveOutlet::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    hasPending_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LiveOutlet::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || hasPending_; });
    if (stopping_) return;
    std::string bytes = std::move(pending_);
    hasPending_ = false;
    busy_ = true;
    lock.unlock();
    int error = 0;
    const bool written = write_(bytes, error);
    lock.lock();
    busy_ = false;
    // Given up (EINTR) is not a failure of its own: the final report says.
    if (!written && error != EINTR && error != 0) {
      failed_ = error;
      if (onFailure_) onFailure_(error);
      return;
    }
  }
}

LiveLoop::LiveLoop(const Options &options, TakeSnapshot take, bool followed, const ReferenceRun *reference,
                   bool statusLine, std::function<void(int)> outputGone)
    : options_(options), take_(std::move(take)), followed_(followed), reference_(reference), statusLine_(statusLine),
      growth_(monotonicSeconds()) {
  if (options_.json) {
    // Its own description of a pipe on standard output, non-blocking; the
    // final report still goes through the program's output buffer.
    json_ = std::make_unique<LiveOutlet>([](const std::string &line, int &error) {
      const int twin = openNonBlockingTwin(outputFd());
      if (twin < 0 && errno == ENXIO) {
        error = EPIPE;  // a FIFO's reader gone
        return false;
      }
      const bool written = writeWithin(twin >= 0 ? twin : outputFd(), line.data(), line.size(), nullptr, true);
      error = written ? 0 : errno;
      if (twin >= 0) close(twin);
      return written;
    }, std::move(outputGone));
  }
  if (options_.html != nullptr) {
    const char *path = options_.html;
    page_ = std::make_unique<LiveOutlet>([path](const std::string &page, int &error) {
      // A page that cannot be written now may be next time; the final one says.
      error = 0;
      (void)writePageBytes(path, page, false);
      return true;
    }, nullptr);
  }
  if (!startThread(thread_, [this] { run(); })) thread_ = std::thread();
}

LiveLoop::~LiveLoop() { stop(); }

void LiveLoop::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (json_) json_->stop();
  if (page_) page_->stop();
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
  const bool toJson = json_ && json_->idle(), toPage = page_ && page_->idle();
  if (!statusLine_ && !toJson && !toPage) return;
  if (!take_(f)) return;
  const double stalled = growth_.stalledFor(f.blocks, monotonicSeconds());
  if (reference_ != nullptr) compareWithReference(f, *reference_, options_.tick);
  LiveStamp stamp = stampNow(options_, true);
  stamp.alarms = findAlarms(f, options_.tick, followed_ ? stalled : -1);
  // First the status line, so that whoever reads the page or the line finds it drawn.
  if (statusLine_) {
    char text[256];
    statusText(f, stamp, text);
    progressStatus(text);
  }
  if (toJson) {
    StringSink line;
    writeJsonReport(f, line, &stamp);
    json_->offer(std::move(line.text));
  }
  if (toPage) {
    StringSink page;
    writeHtmlReport(f, page, &stamp);
    page_->offer(std::move(page.text));
  }
  ++published_;
}

/// Opens the FIFO or device `path` for writing without blocking: at once, or
/// (`wait`) once a reader has opened the FIFO, looking again in short
/// slices until OutputAbandoned. The descriptor, or -1 with errno set.
static int openNotRegular(const char *path, bool wait) {
  for (;;) {
    const int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != ENXIO || !wait) return fd;
    if (OutputAbandoned) {
      errno = EINTR;
      return -1;
    }
    (void)poll(nullptr, 0, 50);
  }
}

int writePageBytes(const char *path, const std::string &page, bool final) {
  struct stat named;
  if (stat(path, &named) == 0 && !S_ISREG(named.st_mode)) {
    // A FIFO or a device is written in place, and never waited on for good.
    const int fd = openNotRegular(path, final);
    if (fd < 0) return errno;
    const int error = writeWithin(fd, page.data(), page.size(), nullptr, true) ? 0 : errno;
    close(fd);
    return error;
  }
  OutputFile file;
  if (const int error = openOutputFile(path, file)) return error;
  std::fwrite(page.data(), 1, page.size(), file.stream);
  return commitOutputFile(file, final);
}
