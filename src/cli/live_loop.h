// The check watched while it runs (--every=SECONDS): every SECONDS of wall
// clock, a snapshot of the facts is taken on a thread of its own and
// published to each output asked for (the status line, a JSON line, the page
// rewritten whole), until the check ends; the final reports are then
// written as always, stamped as final.
//
// Each output has a thread of its own that writes what the snapshot thread
// made of the latest snapshot, so that a consumer that stops reading one
// output (a stalled pipe, a FIFO with no reader) never holds up the others:
// while an output is still busy with an older snapshot, newer ones skip it.
// Nothing is ever written half: a JSON line goes out whole or not at all
// where the pipe can hold it, and a page is renamed into place whole. The
// writes never block for good: each waits in short slices, and is given up
// once the output is (OutputAbandoned: a second after the signal, or at a
// second signal).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "check/check_facts.h"
#include "check/reference.h"
#include "cli/options.h"
#include "report/report_live.h"

/// Puts the facts as of the blocks checked so far into `into`; false where
/// there is nothing to publish yet.
using TakeSnapshot = std::function<bool(CheckFacts &into)>;

/// The stamp of a report taken now: when, and with what tick and refresh.
LiveStamp stampNow(const Options &options, bool live);

/// Writes the page `page` to `path`: a regular file whole or not at all,
/// renamed into place (on disk first if `final`); a FIFO or a device in
/// place, a FIFO with no reader skipped (or, if `final`, waited for until
/// the output is given up). 0 or the errno.
int writePageBytes(const char *path, const std::string &page, bool final);

/// How long a followed run has not grown, from the blocks each snapshot
/// covers and the time it was taken by a clock of the caller's (seconds).
class GrowthWatch {
 public:
  explicit GrowthWatch(double start) : grewAt_(start) {}
  /// Seconds without growth as of `now`, the snapshot covering `blocks`.
  double stalledFor(std::int64_t blocks, double now) {
    if (blocks != lastBlocks_) {
      lastBlocks_ = blocks;
      grewAt_ = now;
    }
    return now - grewAt_;
  }

 private:
  std::int64_t lastBlocks_ = -1;  // the blocks of the snapshot before
  double grewAt_;                 // when they last changed
};

/// One output of the live view, written by a thread of its own: it takes
/// the bytes of one snapshot at a time, and is skipped while busy.
class LiveOutlet {
 public:
  /// Writes `bytes`; false if the output failed, with `error` its errno.
  using Write = std::function<bool(const std::string &bytes, int &error)>;
  /// `failed` is told of a write that failed for good, from the outlet's thread.
  LiveOutlet(Write write, std::function<void(int error)> failed);
  LiveOutlet(const LiveOutlet &) = delete;
  LiveOutlet &operator=(const LiveOutlet &) = delete;
  ~LiveOutlet() { stop(); }

  /// True if the outlet would take a snapshot now: idle, and not failed.
  bool idle();
  /// Hands over the bytes of a snapshot, if idle.
  void offer(std::string bytes);
  /// Drops what was not begun, waits for what was, and ends the thread.
  void stop();
  /// The errno of a write that failed for good (the reader gone), or 0.
  int failed() const { return failed_.load(); }

 private:
  void run();

  Write write_;
  std::function<void(int)> onFailure_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string pending_;
  bool hasPending_ = false, busy_ = false, stopping_ = false;
  std::atomic<int> failed_{0};
  std::thread thread_;
};

class LiveLoop {
 public:
  /// Starts publishing snapshots that `take` gives, as `options` ask;
  /// `followed`: the run is followed, and can stall. `reference`, if given,
  /// flags each snapshot's modules. `statusLine`: the progress line is
  /// shown, and carries the findings.
  /// `outputGone` is called, from the JSON line's thread, once standard
  /// output has failed for good (the reader gone).
  LiveLoop(const Options &options, TakeSnapshot take, bool followed, const ReferenceRun *reference, bool statusLine,
           std::function<void(int error)> outputGone);
  LiveLoop(const LiveLoop &) = delete;
  LiveLoop &operator=(const LiveLoop &) = delete;
  /// Stops, as stop() does.
  ~LiveLoop();

  /// Stops publishing and waits for the snapshots under way, which a
  /// blocked output gives up once OutputAbandoned is set; after it the
  /// outputs are the caller's again.
  void stop();

  /// The errno with which standard output failed for good (EPIPE: its
  /// reader is gone), or 0; from any thread.
  int outputFailed() const { return json_ ? json_->failed() : 0; }

  /// Snapshots published so far.
  std::uint64_t published() const { return published_; }

 private:
  void run();
  void publish();

  const Options &options_;
  TakeSnapshot take_;
  bool followed_;
  const ReferenceRun *reference_;
  bool statusLine_;
  std::unique_ptr<CheckFacts> facts_;  // megabytes: not on a stack; the loop's thread's alone
  GrowthWatch growth_;
  std::unique_ptr<LiveOutlet> json_, page_;
  std::uint64_t published_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};
