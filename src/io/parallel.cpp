/*
 * Sizes and runs groups of worker threads: startThreads goes through startThread for each worker,
 * and joinThreads must empty the vector before it is destroyed.
 */
#include "io/parallel.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <new>
#include <system_error>

unsigned usableCores() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)));
}

bool startThread(std::thread &thread, std::function<void()> body) {
  sigset_t all, before;
  sigfillset(&all);
  // A new thread inherits its creator's mask, so the signals are blocked before it exists and the
  // caller's mask is put back after.
  pthread_sigmask(SIG_BLOCK, &all, &before);
  bool started = true;
  try {
    thread = std::thread(std::move(body));
  } catch (const std::system_error &) {
    started = false;
  } catch (const std::bad_alloc &) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return started;
}

unsigned startThreads(std::vector<std::thread> &threads, unsigned count, const std::function<void(unsigned)> &body) {
  unsigned started = 0;
  for (unsigned t = 0; t < count; ++t) {
    std::thread thread;
    try {
      // Room is made first: if push_back threw with the thread already running, destroying its
      // joinable handle would terminate the process.
      threads.reserve(threads.size() + 1);
    } catch (const std::bad_alloc &) {
      break;
    }
    // A failure leaves a gap in the numbers: with count 4 and only thread 1 refused, bodies 0, 2
    // and 3 run and 3 is returned.
    if (!startThread(thread, [body, t] { body(t); })) continue;
    threads.push_back(std::move(thread));
    ++started;
  }
  return started;
}

void joinThreads(std::vector<std::thread> &threads) {
  // Blocks until each body has returned.
  for (std::thread &t : threads) t.join();
  threads.clear();
}
