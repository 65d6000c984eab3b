/*
 * Turns Python arguments into the C++ values the reader works with, and reader failures into
 * Python exceptions. The argument functions refuse bad input before any reading starts; integers
 * pass through fits, so a Python int of any size is range-checked instead of wrapping.
 * FileObjectStream puts a C stdio stream over a Python file object: stdio calls read, which takes
 * the GIL and runs readSome, which calls readOnce until there are bytes, an end or an exception.
 * An exception cannot cross stdio, so it waits in the object until the caller asks for it with
 * raiseKept.
 */
#include "native_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <cstring>
#include <string_view>

#include "check/check.h"
#include "columns/column_read.h"
#include "format/number_parse.h"
#include "io/block_source.h"

// os.fspath runs first and its result is what fsencode gets, so an object's __fspath__ is called
// once, and the bytes opened and the name shown in errors come from the same answer.
RunPath pathOf(const py::object &path) {
  const py::module_ os = py::module_::import("os");
  RunPath p;
  p.name = os.attr("fspath")(path);
  p.bytes = os.attr("fsencode")(p.name).cast<std::string>();
  // open(2) would read up to the NUL: another file than the one named.
  if (p.bytes.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
  return p;
}

bool isFileObject(const py::object &path) {
  if (py::isinstance<py::str>(path) || py::isinstance<py::bytes>(path) || py::hasattr(path, "__fspath__")) return false;
  return py::hasattr(path, "readinto") || py::hasattr(path, "read");
}

// The stream's cookie is this object's own address, so the object has to stay where it is and
// outlive the stream; that is why copying is deleted.
FileObjectStream::FileObjectStream(py::object file)
    : file_(std::move(file)), readinto_(py::hasattr(file_, "readinto")), stream_(nullptr) {
  if (!readinto_ && !py::hasattr(file_, "read"))
    throw py::type_error("a binary file object has readinto or read");
  // A pipe's or a socket's, as its fileno() says: Python's own file objects
  // (io.FileIO, socket.SocketIO, an io.BufferedReader of one) and any
  // object that tells its descriptor.
  try {
    if (py::hasattr(file_, "fileno")) {
      const py::object fd = file_.attr("fileno")();
      long long n = -1;
      struct stat here;
      // The bounds are tested before the cast to int: a fileno() of 4294967296 would otherwise
      // narrow to 0 and stdin would be polled in its place.
      if (py::isinstance<py::int_>(fd) && fits(fd, n) && n >= 0 && n <= INT_MAX &&
          fstat(static_cast<int>(n), &here) == 0 && (S_ISFIFO(here.st_mode) || S_ISSOCK(here.st_mode)))
        waitFd_ = static_cast<int>(n);
    }
  } catch (py::error_already_set &) {
    // Detached, closed, or no descriptor (io.BytesIO): its reads say the rest.
  }
  // Only reading is provided. With no close function, fclose on the stream leaves the Python file
  // open, and with no seek function the stream cannot be repositioned.
  const cookie_io_functions_t functions = {&FileObjectStream::read, nullptr, nullptr, nullptr};
  stream_ = fopencookie(this, "r", functions);
  if (stream_ == nullptr) throw std::bad_alloc();
}

// Python gives a file opened from a descriptor an integer name, such as 0; that is no filename, so
// it becomes None.
py::object FileObjectStream::name() const {
  const py::object name = py::getattr(file_, "name", py::none());
  return py::isinstance<py::str>(name) || py::isinstance<py::bytes>(name) ? name : py::object(py::none());
}

// The exception is moved out and the slot emptied before the throw, so a second call raises
// nothing and keptBySignal is false again.
void FileObjectStream::raiseKept() {
  if (!kept_) return;
  py::error_already_set error = std::move(*kept_);
  kept_.reset();
  bySignal_ = false;
  throw error;
}

// stdio calls this from C code, so each handler stores the exception and the function returns -1.
// The GIL is taken outside the try block because the handlers use Python's error state as well.
ssize_t FileObjectStream::read(void *self, char *into, std::size_t size) {
  auto &stream = *static_cast<FileObjectStream *>(self);
  py::gil_scoped_acquire held;
  try {
    return static_cast<ssize_t>(stream.readSome(into, size));
  } catch (py::error_already_set &error) {
    stream.kept_.emplace(std::move(error));
  } catch (const py::builtin_exception &error) {
    error.set_error();
    // The default constructor takes over the error currently set in Python, so the error has to be
    // set before emplace, here and in the handlers below.
    stream.kept_.emplace();
  } catch (const std::bad_alloc &) {
    PyErr_NoMemory();
    stream.kept_.emplace();
  } catch (const std::exception &error) {
    // A cast that failed: readinto gave no int.
    PyErr_SetString(PyExc_TypeError, error.what());
    stream.kept_.emplace();
  }
  // Set last, since the Python calls above may change errno.
  errno = EIO;
  return -1;
}

std::size_t FileObjectStream::readSome(char *into, std::size_t size) {
  for (;;) {
    // On the thread that runs Python's handlers, Ctrl-C ends a read of a
    // stream that never blocks (io.BytesIO, /dev/zero opened by Python).
    if (PyErr_CheckSignals() != 0) {
      bySignal_ = true;
      throw py::error_already_set();
    }
    // With mayWait false, readOnce gives a count or throws, so the optional is never empty here.
    if (waitFd_ < 0) return *readOnce(into, size, false);
    // Read without blocking, the GIL held: a blocking descriptor for this
    // read only; one its owner made non-blocking stays so. Either way,
    // nothing now is waited for below, without the GIL, as a blocking read
    // would wait.
    const int flags = fcntl(waitFd_, F_GETFL);
    // If F_GETFL fails, blocking is false and the flags are neither changed nor restored.
    const bool blocking = flags >= 0 && (flags & O_NONBLOCK) == 0;
    if (blocking) (void)fcntl(waitFd_, F_SETFL, flags | O_NONBLOCK);
    std::optional<std::size_t> got;
    try {
      got = readOnce(into, size, true);
    } catch (...) {
      // O_NONBLOCK belongs to the open file description, which other holders of the pipe may
      // share, so the old flags go back on the exception path too, and before any waiting.
      if (blocking) (void)fcntl(waitFd_, F_SETFL, flags);
      throw;
    }
    if (blocking) (void)fcntl(waitFd_, F_SETFL, flags);
    // Zero bytes is a result as well: it means end of input and is returned, while only nullopt
    // leads to the wait.
    if (got) return *got;
    pollfd ready = {waitFd_, POLLIN, 0};
    // Released only to the end of this pass, so the GIL is held again for the signal check. The
    // result of poll is not needed: ready, timed out or failed, the next pass reads again.
    py::gil_scoped_release free;
    (void)poll(&ready, 1, WaitStepMs);
  }
}

std::optional<std::size_t> FileObjectStream::readOnce(char *into, std::size_t size, bool mayWait) {
  const py::ssize_t want = static_cast<py::ssize_t>(std::min<std::size_t>(size, PY_SSIZE_T_MAX));
  if (readinto_) {
    const py::object view = py::memoryview::from_memory(into, want);
    const py::object got = file_.attr("readinto")(view);
    // The buffer is the stream's: no reference the read kept may reach it.
    view.attr("release")();
    // None: a non-blocking stream with nothing to read now.
    if (got.is_none()) {
      if (mayWait) return std::nullopt;
      // PyErr_SetFromErrno builds the exception from errno, and EAGAIN is what makes it a
      // BlockingIOError.
      errno = EAGAIN;
      PyErr_SetFromErrno(PyExc_BlockingIOError);
      throw py::error_already_set();
    }
    const py::ssize_t n = got.cast<py::ssize_t>();
    // stdio takes the returned count at its word; one above want would make it hand out bytes that
    // were never filled in.
    if (n < 0 || n > want) throw py::value_error("readinto returned " + std::to_string(n) + " of " + std::to_string(want) + " bytes");
    return static_cast<std::size_t>(n);
  }
  const py::object got = file_.attr("read")(want);
  if (got.is_none()) {
    if (mayWait) return std::nullopt;
    errno = EAGAIN;
    PyErr_SetFromErrno(PyExc_BlockingIOError);
    throw py::error_already_set();
  }
  if (!PyObject_CheckBuffer(got.ptr())) throw py::type_error("read gave " + std::string(py::str(py::type::of(got))) + ", not bytes: a binary file object is needed");
  const py::buffer_info bytes = py::reinterpret_borrow<py::buffer>(got).request();
  // Counted in bytes, not elements: a buffer of 3 items of 4 bytes gives 12.
  const std::size_t n = static_cast<std::size_t>(bytes.size * bytes.itemsize);
  // Has to come before the copy, as into has room for no more than want bytes.
  if (n > static_cast<std::size_t>(want)) throw py::value_error("read returned more bytes than it was asked for");
  std::memcpy(into, bytes.ptr, n);
  return n;
}

// The text is copied with its length, so an embedded NUL survives and callers must look for it
// themselves. Python's own encoding error is cleared first, since the ValueError replaces it.
std::string textOf(const py::handle &text, const char *what) {
  Py_ssize_t size = 0;
  const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    throw py::value_error(std::string(what) + ": " + py::repr(text).cast<std::string>() +
                          " holds a lone surrogate, which is no character");
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

ColumnChoice columnsOf(const py::object &columns) {
  ColumnChoice choice;
  if (columns.is_none()) {
    for (std::size_t g = 0; g < Groups; ++g)
      for (std::size_t c = 0; c < GroupSpecs[g].columns.size(); ++c) choice.chosen[g][c] = true;
    return choice;
  }
  // A lone str is wrapped first, because a list made from it would be its characters: "adc" would
  // become "a", "d", "c".
  const py::list names = py::isinstance<py::str>(columns) ? py::list(py::make_tuple(columns)) : py::list(columns);
  if (names.empty()) throw py::value_error("columns: no column named (None reads them all)");
  for (const py::handle &item : names) {
    if (!py::isinstance<py::str>(item))
      throw py::type_error("columns: a name such as \"adc/adc\" or \"blocks\", not " + std::string(py::repr(item)));
    const std::string name = textOf(item, "columns");
    // "/adc/adc" becomes "adc/adc", with table and column both "adc". The views point into name,
    // which lives for this pass of the loop.
    const std::string_view path = name.size() > 0 && name[0] == '/' ? std::string_view(name).substr(1) : name;
    const std::size_t slash = path.find('/');
    const std::string_view table = path.substr(0, slash);
    bool found = false;
    for (std::size_t g = 0; g < Groups && !found; ++g) {
      if (table != GroupSpecs[g].name) continue;
      if (slash == std::string_view::npos) {
        for (std::size_t c = 0; c < GroupSpecs[g].columns.size(); ++c) choice.chosen[g][c] = true;
        found = true;
      } else {
        const std::size_t c = columnIndex(GroupSpecs[g], path.substr(slash + 1));
        // An index at or past the column count means the name is unknown, so it is checked before
        // it is used in chosen.
        found = c < GroupSpecs[g].columns.size();
        if (found) choice.chosen[g][c] = true;
      }
    }
    if (!found) {
      std::string known;
      for (std::size_t g = 0; g < Groups; ++g)
        for (const ColumnSpec &c : GroupSpecs[g].columns)
          known += std::string(known.empty() ? "" : ", ") + GroupSpecs[g].name + "/" + c.name;
      throw py::value_error("columns: no column " + std::string(py::repr(item)) + "; the columns are " + known +
                            " (or a whole table: adc, info, blocks)");
    }
  }
  return choice;
}

// Minus one is both a valid value and Python's error mark, so PyErr_Occurred tells them apart.
// 2**63 gives false with INT64_MAX; -1 gives true with -1.
bool fits(const py::handle &value, long long &into) {
  int overflow = 0;
  into = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (into == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0) into = overflow > 0 ? INT64_MAX : INT64_MIN;
  return overflow == 0;
}

unsigned compressionOf(const py::object &compression) {
  const std::string reason = "compression: a deflate level from 0 (none) to 9";
  // bool is a subclass of int in Python, so True would pass as level 1 without the second test.
  if (!py::isinstance<py::int_>(compression) || py::isinstance<py::bool_>(compression)) throw py::type_error(reason);
  long long n = 0;
  if (!fits(compression, n) || n < 0 || n > 9) throw py::value_error(reason);
  return static_cast<unsigned>(n);
}

namespace {

constexpr char TooLarge[] = "no block number is past 9,223,372,036,854,775,807";

/// A block number of `blocks`, given as `shown`.
std::int64_t blockNumber(const py::handle &value, const std::string &shown) {
  long long n = 0;
  // Only overflow upwards is reported as too large; a huge negative number arrives as INT64_MIN
  // and gets the message below.
  if (!fits(value, n) && n > 0) throw py::value_error(shown + ": " + TooLarge);
  if (n < 1) throw py::value_error(shown + ": blocks are numbered from 1");
  return n;
}

std::string shown(const char *name, const py::handle &value) { return std::string(name) + "=" + py::repr(value).cast<std::string>(); }

}  // namespace

BlockRange rangeOf(const py::object &blocks) {
  BlockRange range;
  if (blocks.is_none()) return range;
  if (py::isinstance<py::str>(blocks)) {
    const std::string text = textOf(blocks, "blocks");
    // parseRange gets a C string, which would end at the NUL: "3", NUL, "-5" would be taken as
    // block 3 alone.
    if (text.find('\0') != std::string::npos) throw py::value_error("blocks: embedded null character");
    if (const char *reason = parseRange(text.c_str(), range)) throw py::value_error("blocks=" + text + ": " + reason);
    return range;
  }
  // True is an int to Python, but no block number.
  const auto refuseBool = [&](const py::handle &value) {
    if (py::isinstance<py::bool_>(value)) throw py::type_error(shown("blocks", blocks) + ": a block number, not a bool");
  };
  // Tested before the int case, which a bool would satisfy. For a tuple this looks only at the
  // tuple itself, so its items are tested again below.
  refuseBool(blocks);
  if (py::isinstance<py::int_>(blocks)) {
    const std::int64_t n = blockNumber(blocks, shown("blocks", blocks));
    return {n, n};
  }
  if (py::isinstance<py::tuple>(blocks) && py::len(blocks) == 2) {
    const py::tuple t = blocks.cast<py::tuple>();
    refuseBool(t[0]);
    refuseBool(t[1]);
    if (!py::isinstance<py::int_>(t[0]) || !(t[1].is_none() || py::isinstance<py::int_>(t[1])))
      throw py::value_error("blocks: a tuple (first, last) of block numbers, last None for the end");
    range.first = blockNumber(t[0], shown("blocks", blocks));
    // An open end is stored as the largest number: (11, None) becomes 11 to INT64_MAX. Equal ends
    // are allowed, so (3, 3) is one block.
    range.last = t[1].is_none() ? INT64_MAX : blockNumber(t[1], shown("blocks", blocks));
    if (range.last < range.first) throw py::value_error("blocks: the range ends before it starts");
    return range;
  }
  throw py::value_error("blocks: a string such as \"3-5\", an int, or a tuple (first, last)");
}

unsigned threadsOf(const py::object &threads) {
  // An explicit 0 is refused below, so a result of 0 can only mean that no number was given.
  if (threads.is_none()) return 0;
  // The program's rule and words for --threads.
  const std::string reason = shown("threads", threads) + ": the number of threads is a whole number from 1 to " +
                             std::to_string(MaxThreads);
  if (!py::isinstance<py::int_>(threads) || py::isinstance<py::bool_>(threads)) throw py::type_error(reason);
  long long n = 0;
  if (!fits(threads, n) || n < 1 || n > MaxThreads) throw py::value_error(reason);
  return static_cast<unsigned>(n);
}

std::int64_t stepOf(const py::object &step) {
  const std::string reason = shown("step", step) + ": a whole number of blocks from 1 to 9,223,372,036,854,775,807";
  if (!py::isinstance<py::int_>(step) || py::isinstance<py::bool_>(step)) throw py::type_error(reason);
  long long n = 0;
  if (!fits(step, n) || n < 1) throw py::value_error(reason);
  return n;
}

void releaseFifoOpen(const std::string &path) {
  struct stat here;
  // Checked before opening, so that a regular file at this path is not opened for writing.
  if (stat(path.c_str(), &here) != 0 || !S_ISFIFO(here.st_mode)) return;
  // ENXIO where no reader waits: this never waits itself, and writes nothing.
  const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) close(writer);
}

void releaseFifoRead(const std::string &path) {
  struct stat here;
  if (stat(path.c_str(), &here) != 0 || !S_ISFIFO(here.st_mode)) return;
  // ENXIO once no reader is left: then there is nothing to wake.
  const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer < 0) return;
  const char wake = 0;
  (void)write(writer, &wake, 1);
  // The byte stays in the FIFO after the close, so the waiting read gets it first and meets the
  // end of input only afterwards, if no other writer is open.
  close(writer);
}

void raise(int error, const RunPath &path) {
  if (error == ENOMEM) throw std::bad_alloc();
  // Positive codes are errnos, and Python picks the subclass from them, ENOENT giving
  // FileNotFoundError. The reader's own codes get past this test only by not being positive.
  if (error > 0) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.name.ptr());
    throw py::error_already_set();
  }
  // The program's words for the same failures.
  const char *reason = error == NoRemoteReads     ? "this build reads no remote runs"
                       : error == ShrankWhileRead ? "the file shrank while it was read"
                       : error == FollowTruncated ? "the file shrank while it was followed"
                       : error == FollowReplaced  ? "the file was replaced while it was followed"
                       : error == FollowDeleted   ? "the file was deleted while it was followed"
                                                  : "the file changed while it was read";
  // The three arguments become errno, strerror and filename of the OSError, so callers can handle
  // it like one from the system.
  PyErr_SetObject(PyExc_OSError, py::make_tuple(EIO, reason, path.name).ptr());
  throw py::error_already_set();
}
