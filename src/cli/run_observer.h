// What the command line does while a run is read: the progress line drawn,
// and the run ended in order at SIGINT, SIGTERM or SIGHUP (where the run is
// followed or watched: signals.h) or once the live view's standard output
// has failed for good.
#pragma once

#include <atomic>

#include "cli/progress.h"
#include "cli/signals.h"
#include "io/block_source.h"

class RunObserver final : public ReadObserver {
 public:
  void reached(std::uint64_t offset) override { progressUpdate(offset); }
  bool stopAsked() override { return endingSignalCame() || outputGone_.load(std::memory_order_relaxed) != 0; }

  /// The live view's standard output failed with `error` (EPIPE); from any thread.
  void outputGone(int error) { outputGone_.store(error, std::memory_order_relaxed); }
  /// The errno with which it failed, or 0.
  int outputGoneWith() const { return outputGone_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int> outputGone_{0};
};

/// The process's one: the signals and the progress line are the process's.
inline RunObserver &runObserver() {
  static RunObserver observer;
  return observer;
}
