// The check watched while it runs (--every=SECONDS): every SECONDS of wall
// clock, a snapshot of the facts is published to each output asked for (the
// page rewritten whole, a JSON line, the status line), on a thread of its
// own, until the check ends; the final reports are then written as always,
// stamped as final.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

class LiveLoop {
 public:
  /// Starts publishing snapshots that `take` gives, as `options` ask;
  /// `followed`: the run is followed, and can stall. `reference`, if given,
  /// flags each snapshot's modules.
  LiveLoop(const Options &options, TakeSnapshot take, bool followed, const ReferenceRun *reference);
  LiveLoop(const LiveLoop &) = delete;
  LiveLoop &operator=(const LiveLoop &) = delete;
  /// Stops, as stop() does.
  ~LiveLoop();

  /// Stops publishing and waits for a snapshot under way; after it the
  /// outputs are the caller's again.
  void stop();

  /// Snapshots published so far.
  std::uint64_t published() const { return published_; }

 private:
  void run();
  void publish();

  const Options &options_;
  TakeSnapshot take_;
  bool followed_;
  const ReferenceRun *reference_;
  std::unique_ptr<CheckFacts> facts_;  // megabytes: not on a stack; the loop's thread's alone
  std::int64_t lastBlocks_ = -1;       // the blocks of the snapshot before, for a stall
  double grewAt_ = 0;                  // when they last changed, by the monotonic clock
  std::uint64_t published_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};
