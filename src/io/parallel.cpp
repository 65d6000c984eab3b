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

unsigned startThreads(std::vector<std::thread> &threads, unsigned count, const std::function<void(unsigned)> &body) {
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  unsigned started = 0;
  for (unsigned t = 0; t < count; ++t) {
    try {
      threads.emplace_back(body, t);
      ++started;
    } catch (const std::system_error &) {
    } catch (const std::bad_alloc &) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return started;
}

void joinThreads(std::vector<std::thread> &threads) {
  for (std::thread &t : threads) t.join();
  threads.clear();
}
