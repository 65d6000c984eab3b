// The one parallel toolkit of the program: how many cores it may use,
// threads started with every signal blocked (the one place that blocks
// them) so that the work goes on when none can be had, a pool of such
// threads lent to passes that share it, and an ordered bounded queue
// between threads that finish their items in any order and the one that
// must take them in sequence.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

/// The cores this process may run on, which taskset and containers limit; at least 1.
unsigned usableCores();

/// Starts a thread running `body` into `thread`, with every signal blocked,
/// so that a signal for the process (the end of a followed run, SIGTERM)
/// goes to a thread of the caller's. False, `thread` left as it was, where
/// no thread can be had (a process limit, no memory).
bool startThread(std::thread &thread, std::function<void()> body);

/// Starts up to `count` threads as startThread does, thread t running
/// `body(t)`, appended to `threads`. A thread that cannot be had is left
/// out: returns how many started, and the caller does the work of the
/// others, on its own thread where none started.
unsigned startThreads(std::vector<std::thread> &threads, unsigned count, const std::function<void(unsigned)> &body);

/// Joins every thread of `threads` and empties it.
void joinThreads(std::vector<std::thread> &threads);

/// Threads that a caller holds and lends to its passes (the check's, the
/// column reader's), so that a process that reads many runs starts them
/// once: each is started, by startThread, the first time a pass asks for
/// more than are idle, and then waits for the next pass until the pool is
/// dropped. Passes at once share the pool, each lent the threads idle when
/// it asks (and new ones). Used in a child forked from the process that
/// started its threads, the pool lends none, the parent's not being there.
/// Dropped only once no pass that it was lent to runs.
class ThreadPool {
 public:
  ThreadPool();
  ThreadPool(const ThreadPool &) = delete;
  ThreadPool &operator=(const ThreadPool &) = delete;
  ~ThreadPool();

  /// The threads lent to one pass, given back as each ends its share.
  class Loan {
   public:
    /// Waits until every thread lent has given its share back.
    void waitForAll();

   private:
    friend class ThreadPool;
    void givenBack();
    std::mutex lock_;
    std::condition_variable changed_;
    unsigned out_ = 0;
  };

  /// Lends up to `count` threads, each of which runs `share(context, t)`
  /// for its own t, first, first + 1 and so on, and is then given back
  /// to `loan`; returns how many were lent. A thread that cannot be
  /// started (a process limit, no memory) is one fewer.
  unsigned lend(void (*share)(void *context, unsigned t), void *context, unsigned first, unsigned count, Loan &loan);

  /// The threads started so far by this process.
  unsigned started() const;

 private:
  struct Worker;
  static void serve(Worker &worker);
  mutable std::mutex lock_;
  std::vector<Worker *> workers_;  // guarded by lock_
  pid_t process_;
};

/// Runs `work(t)` for t = 0 to parts - 1: on threads lent by `pool` where
/// they can be had, the rest on the calling thread, which takes t = 0;
/// returns when all are done.
template <typename Work>
void runShares(ThreadPool &pool, unsigned parts, Work &work) {
  if (parts == 0) return;
  ThreadPool::Loan loan;
  const unsigned lent =
      pool.lend([](void *w, unsigned t) { (*static_cast<Work *>(w))(t); }, &work, 1, parts - 1, loan);
  work(0u);
  for (unsigned t = 1 + lent; t < parts; ++t) work(t);
  loan.waitForAll();
}

/// Items numbered 0, 1, 2... by their producers, finished in any order by
/// any thread, and taken by one consumer in their numbers' order. The queue
/// is bounded: an item is in flight from reserve() to release(), and
/// reserve() waits while the items in flight weigh `capacity` or more, so
/// that memory stays flat however long the input and however slow the
/// consumer. An item heavier than the capacity still passes, alone.
template <typename T>
class OrderedQueue {
 public:
  explicit OrderedQueue(std::size_t capacity) : capacity_(capacity) {}

  /// The next number, for an item of `weight`, once it fits; -1 once abandoned.
  std::int64_t reserve(std::size_t weight = 1) {
    std::unique_lock<std::mutex> hold(lock_);
    space_.wait(hold, [&] { return abandoned_ || inFlight_ == 0 || inFlight_ + weight <= capacity_; });
    if (abandoned_) return -1;
    inFlight_ += weight;
    slots_.emplace_back();
    return next_++;
  }

  /// As reserve(), but without waiting: -1 where the item does not fit now,
  /// or the queue was abandoned.
  std::int64_t tryReserve(std::size_t weight = 1) {
    std::lock_guard<std::mutex> hold(lock_);
    if (abandoned_ || (inFlight_ != 0 && inFlight_ + weight > capacity_)) return -1;
    inFlight_ += weight;
    slots_.emplace_back();
    return next_++;
  }

  /// Item `number`, finished: the consumer may take it when its turn comes.
  void put(std::int64_t number, T item) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      slots_[static_cast<std::size_t>(number - taken_)] = std::move(item);
    }
    ready_.notify_all();
  }

  /// Waits for the next item in order; false when every item reserved before
  /// finish() was taken, or when the queue was abandoned.
  bool take(T &item) {
    std::unique_lock<std::mutex> hold(lock_);
    ready_.wait(hold, [&] {
      return abandoned_ || (!slots_.empty() && slots_.front()) || (finished_ && slots_.empty());
    });
    if (abandoned_ || slots_.empty()) return false;
    item = std::move(*slots_.front());
    slots_.pop_front();
    ++taken_;
    return true;
  }

  /// The consumer is done with an item of `weight`: it leaves flight.
  void release(std::size_t weight = 1) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      inFlight_ -= weight;
    }
    space_.notify_all();
  }

  /// No item is reserved after this: take() ends once it has the last one.
  void finish() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      finished_ = true;
    }
    ready_.notify_all();
  }

  /// Gives up: every wait ends, reserve() gives -1 and take() false.
  void abandon() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      abandoned_ = true;
    }
    ready_.notify_all();
    space_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_, space_;
  std::deque<std::optional<T>> slots_;  // items taken_ onwards, those not yet finished empty
  std::int64_t next_ = 0, taken_ = 0;
  std::size_t capacity_, inFlight_ = 0;
  bool finished_ = false, abandoned_ = false;
};
