// What the native part's functions share: their arguments taken as Python
// takes them, their failures raised as the Python exceptions a Python user
// expects, and work done with the GIL released that Ctrl-C still ends.
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "format/block_format.h"
#include "format/column_table.h"

namespace py = pybind11;

/// A path as os.open takes it: str, bytes or os.PathLike.
struct RunPath {
  std::string bytes;  // os.fsencode's, for open(2)
  py::object name;    // os.fspath's, for the exceptions' filename
};

/// `path` as a RunPath: TypeError for what is no path, ValueError for an embedded NUL.
RunPath pathOf(const py::object &path);

/// True if `path` is a binary file object to read as a stream: anything
/// with readinto or read that is not a path (str, bytes, os.PathLike).
bool isFileObject(const py::object &path);

/// A stream whose reads are those of a Python binary file object: readinto
/// where it has it, else read. The reads take the GIL; a Python exception
/// raised by one (KeyboardInterrupt too: signals are looked at before each)
/// fails the read (EIO) and is kept, to be raised by raiseKept. Python's own
/// file object of a pipe or a socket (io.FileIO, or an io.BufferedReader of
/// one) is read without blocking and waited on here, signals looked at every
/// WaitStepMs: a signal that came after Python's last look but before its
/// blocking read began would be seen only at the next signal.
class FileObjectStream {
 public:
  /// The stream of `file`, which the caller holds; TypeError where it has
  /// neither readinto nor read. The stream is the caller's to close.
  explicit FileObjectStream(py::object file);
  FileObjectStream(const FileObjectStream &) = delete;
  FileObjectStream &operator=(const FileObjectStream &) = delete;

  std::FILE *stream() const { return stream_; }
  /// The name an exception gives for the file: its `name`, else None.
  py::object name() const;
  /// Raises the exception a read raised, if one did.
  void raiseKept();
  /// True if that exception is a signal handler's (KeyboardInterrupt).
  bool keptBySignal() const { return kept_ && bySignal_; }

 private:
  static ssize_t read(void *self, char *into, std::size_t size);
  std::size_t readSome(char *into, std::size_t size);
  /// One read of the object; where it had nothing to give (None: a
  /// non-blocking stream), nullopt if `mayWait`, else BlockingIOError.
  std::optional<std::size_t> readOnce(char *into, std::size_t size, bool mayWait);

  py::object file_;
  bool readinto_;
  int waitFd_ = -1;  // the pipe's or socket's descriptor waited on here, or -1
  std::FILE *stream_;
  std::optional<py::error_already_set> kept_;
  bool bySignal_ = false;
};

/// Which columns of each group are asked for: chosen[g][c] for column c of
/// group g (format/column_table.h).
struct ColumnChoice {
  bool chosen[Groups][MaxColumns] = {};
  /// True if a column of group `g` is asked for.
  bool any(Group g) const {
    for (bool c : chosen[g])
      if (c) return true;
    return false;
  }
};

/// The str `text` as UTF-8; ValueError, naming `what`, where it holds a
/// lone surrogate, which UTF-8 cannot carry.
std::string textOf(const py::handle &text, const char *what);

/// `columns` as a ColumnChoice: None (every column), or one name or an
/// iterable of names, each "table/column" ("adc/adc"), "/table/column" as
/// the HDF5 file names it, or a table ("blocks", all its columns).
/// ValueError naming an unknown one and listing the known, TypeError for
/// what is no name.
ColumnChoice columnsOf(const py::object &columns);

/// `blocks` as --blocks takes it: None, "3-5", "11-", "7", 7, or (first,
/// last or None); TypeError for a bool, which Python takes for an int.
BlockRange rangeOf(const py::object &blocks);

/// `threads` as --threads takes it, or None: 0.
unsigned threadsOf(const py::object &threads);

/// The Python int `value` as an int64: false where it does not fit, with
/// `into` set to the nearer end.
bool fits(const py::handle &value, long long &into);

/// `compression` as --hdf5-compression takes it: a deflate level from 0
/// (none) to 9; TypeError for what is no int (a bool too), ValueError else.
unsigned compressionOf(const py::object &compression);

/// `step` as a number of blocks, at least 1.
std::int64_t stepOf(const py::object &step);

/// How often a wait looks for a signal (Ctrl-C), in milliseconds.
constexpr int WaitStepMs = 50;

/// Lets an open(2) of the FIFO at `path` that waits for a writer, on another
/// thread, return: opens the FIFO for writing, without waiting, and closes it
/// at once, so that the reader finds the end of its input. Nothing where
/// `path` is no FIFO or nobody waits at it.
void releaseFifoOpen(const std::string &path);

/// Lets a read of the FIFO at `path` that waits for its writer's next
/// bytes, on another thread, return: writes one byte into it. For a read
/// whose descriptor was made to read /dev/null meanwhile (Ctrl-C), so that
/// the read after it finds the end of the input; the byte is never a
/// block's, the reader's result being dropped. Nothing where `path` is no
/// FIFO or nobody reads it.
void releaseFifoRead(const std::string &path);

/// Raises the failure `error` of the reader (an errno, ShrankWhileRead or
/// ChangedWhileRead) on `path` as an OSError of its kind.
[[noreturn]] void raise(int error, const RunPath &path);

/// Runs `work()` with the GIL released, on a thread of its own, while the
/// calling thread looks for a signal every 50 ms: Python runs its signal
/// handlers only on the main thread and with the GIL. When a handler raises
/// (KeyboardInterrupt), `stop` is set and `onStop()` called, the work is
/// waited for, and the handler's exception raised. A std::bad_alloc in the
/// work is a MemoryError. `onStop` must be safe to call while the work runs,
/// and again: it is called every WaitStepMs until the work has ended (what
/// blocks the work may come after the first call).
template <typename Work, typename OnStop>
void releasedUntilDone(std::atomic<bool> &stop, Work work, OnStop onStop) {
  std::optional<py::error_already_set> signal;
  bool noMemory = false;
  // The GIL is given back by hand, not by a destructor: where Python is
  // exiting, taking it again ends this thread (a daemon thread) by
  // unwinding, which a destructor may not do.
  py::detail::get_internals();
  PyThreadState *const python = PyEval_SaveThread();
  {
    std::mutex m;
    std::condition_variable changed;
    bool done = false;
    auto run = [&] {
      try {
        work();
      } catch (const std::bad_alloc &) {
        noMemory = true;
      }
    };
    std::thread worker;
    try {
      worker = std::thread([&] {
        run();
        std::lock_guard<std::mutex> hold(m);
        done = true;
        changed.notify_one();
      });
    } catch (const std::system_error &) {
      run();  // no thread to be had: the work is not interrupted
      done = true;
    }
    std::unique_lock<std::mutex> lock(m);
    while (!changed.wait_for(lock, std::chrono::milliseconds(WaitStepMs), [&] { return done; })) {
      if (signal) {
        onStop();
        continue;
      }
      lock.unlock();
      try {
        py::gil_scoped_acquire held;
        if (PyErr_CheckSignals() != 0) signal.emplace();
      } catch (abi::__forced_unwind &) {
        // Python is exiting and ends this thread as it asks for the GIL:
        // the work ends first, as it would on Ctrl-C.
        stop.store(true);
        onStop();
        if (worker.joinable()) worker.join();
        throw;
      }
      if (signal) {
        stop.store(true);
        onStop();
      }
      lock.lock();
    }
    lock.unlock();
    if (worker.joinable()) worker.join();
  }
  PyEval_RestoreThread(python);
  if (signal) throw *signal;
  if (noMemory) throw std::bad_alloc();
}
