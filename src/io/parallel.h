// The one parallel toolkit of the program: how many cores it may use,
// threads started so that the work goes on when none can be had, and an
// ordered bounded queue between threads that finish their items in any
// order and the one that must take them in sequence.
#pragma once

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
