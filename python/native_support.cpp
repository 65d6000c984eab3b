#include "native_support.h"

#include <cerrno>
#include <cstring>

#include "cli/options.h"
#include "export/column_read.h"
#include "io/block_source.h"

RunPath pathOf(const py::object &path) {
  const py::module_ os = py::module_::import("os");
  RunPath p;
  p.name = os.attr("fspath")(path);
  p.bytes = os.attr("fsencode")(p.name).cast<std::string>();
  // open(2) would read up to the NUL: another file than the one named.
  if (p.bytes.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
  return p;
}

namespace {

constexpr char TooLarge[] = "no block number is past 9,223,372,036,854,775,807";

/// The Python int `value` as an int64: false where it does not fit, with
/// `value` set to the nearer end.
bool fits(const py::handle &value, long long &into) {
  int overflow = 0;
  into = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (into == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0) into = overflow > 0 ? INT64_MAX : INT64_MIN;
  return overflow == 0;
}

/// A block number of `blocks`, given as `shown`.
std::int64_t blockNumber(const py::handle &value, const std::string &shown) {
  long long n = 0;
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
    const std::string text = blocks.cast<std::string>();
    if (text.find('\0') != std::string::npos) throw py::value_error("blocks: embedded null character");
    if (const char *reason = parseRange(text.c_str(), range)) throw py::value_error("blocks=" + text + ": " + reason);
    return range;
  }
  if (py::isinstance<py::int_>(blocks)) {
    const std::int64_t n = blockNumber(blocks, shown("blocks", blocks));
    return {n, n};
  }
  if (py::isinstance<py::tuple>(blocks) && py::len(blocks) == 2) {
    const py::tuple t = blocks.cast<py::tuple>();
    if (!py::isinstance<py::int_>(t[0]) || !(t[1].is_none() || py::isinstance<py::int_>(t[1])))
      throw py::value_error("blocks: a tuple (first, last) of block numbers, last None for the end");
    range.first = blockNumber(t[0], shown("blocks", blocks));
    range.last = t[1].is_none() ? INT64_MAX : blockNumber(t[1], shown("blocks", blocks));
    if (range.last < range.first) throw py::value_error("blocks: the range ends before it starts");
    return range;
  }
  throw py::value_error("blocks: a string such as \"3-5\", an int, or a tuple (first, last)");
}

unsigned threadsOf(const py::object &threads) {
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

void raise(int error, const RunPath &path) {
  if (error == ENOMEM) throw std::bad_alloc();
  if (error > 0) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.name.ptr());
    throw py::error_already_set();
  }
  // The program's words for the same failures.
  const char *reason = error == ShrankWhileRead ? "the file shrank while it was read" : "the file changed while it was read";
  PyErr_SetObject(PyExc_OSError, py::make_tuple(EIO, reason, path.name).ptr());
  throw py::error_already_set();
}
