#include "io/parallel.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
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

// A thread of the pool: idle, lent to a share of a pass, or told to end.
struct ThreadPool::Worker {
  enum : unsigned { Idle, Lent, Ending };
  std::atomic<unsigned> state{Idle};
  // Set by the lender before the state turns Lent.
  void (*share)(void *, unsigned) = nullptr;
  void *context = nullptr;
  unsigned t = 0;
  Loan *loan = nullptr;
  std::thread thread;
};

void ThreadPool::serve(Worker &worker) {
  for (;;) {
    worker.state.wait(Worker::Idle);
    if (worker.state.load() == Worker::Ending) return;
    worker.share(worker.context, worker.t);
    // Idle before it is given back, so that the next pass of the one who
    // waits finds it idle; the loan is not the worker's once it is idle.
    Loan &loan = *worker.loan;
    worker.state.store(Worker::Idle);
    loan.givenBack();
  }
}

void ThreadPool::Loan::waitForAll() {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [&] { return out_ == 0; });
}

// Told under the lock: the one who waits cannot drop the loan before.
void ThreadPool::Loan::givenBack() {
  std::lock_guard<std::mutex> hold(lock_);
  if (--out_ == 0) changed_.notify_all();
}

ThreadPool::ThreadPool() : process_(getpid()) {}

ThreadPool::~ThreadPool() {
  // In a forked child the threads are the parent's: none is there to end.
  if (getpid() != process_) return;
  for (Worker *worker : workers_) {
    worker->state.store(Worker::Ending);
    worker->state.notify_one();
    worker->thread.join();
    delete worker;
  }
}

unsigned ThreadPool::started() const {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<unsigned>(workers_.size());
}

unsigned ThreadPool::lend(void (*share)(void *, unsigned), void *context, unsigned first, unsigned count, Loan &loan) {
  // In a forked child the threads are the parent's, and so may be the lock:
  // the pass keeps to its calling thread.
  if (count == 0 || getpid() != process_) return 0;
  std::lock_guard<std::mutex> hold(lock_);
  unsigned lent = 0;
  const auto give = [&](Worker &worker) {
    worker.share = share;
    worker.context = context;
    worker.t = first + lent++;
    worker.loan = &loan;
    {
      std::lock_guard<std::mutex> counting(loan.lock_);
      ++loan.out_;
    }
    worker.state.store(Worker::Lent);
    worker.state.notify_one();
  };
  for (Worker *worker : workers_) {
    if (lent == count) return lent;
    if (worker->state.load() == Worker::Idle) give(*worker);
  }
  if (lent == count) return lent;
  // A new thread starts with every signal blocked, so that a signal for
  // the process (the end of a followed run) goes to a thread of the
  // caller's and breaks the wait it may be in at once.
  while (lent < count) {
    try {
      workers_.reserve(workers_.size() + 1);
      auto worker = std::make_unique<Worker>();
      if (!startThread(worker->thread, [w = worker.get()] { serve(*w); })) break;
      workers_.push_back(worker.release());
    } catch (const std::bad_alloc &) {
      break;
    }
    give(*workers_.back());
  }
  return lent;
}
