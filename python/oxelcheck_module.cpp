// The Python module's native part, oxelcheck._native: the run's columns as
// numpy arrays, made by the program's own walk (the HDF5 file's layout,
// doc/hdf5-format.md), and the check's reports. No C++ exception reaches
// Python: every failure is a Python exception of the kind a Python user
// expects (FileNotFoundError, IsADirectoryError, PermissionError, OSError,
// ValueError).
#include <fcntl.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <string>
#include <vector>

#include "format/block_format.h"
#include "io/block_reader.h"
#include "check/check.h"
#include "cli/options.h"
#include "io/output_buffer.h"
#include "io/parallel.h"
#include "oxelcheck_version.h"
#include "report/report_json.h"
#include "report/report_text.h"
#include "format/run_columns.h"

namespace py = pybind11;

namespace {

// A failure to hand to Python once the GIL is held again.
struct Failure {
  int error = 0;              // an errno: OSError and its kinds
  std::string reason;         // else a ValueError's text
  bool failed() const { return error != 0 || !reason.empty(); }
};

[[noreturn]] void raise(const Failure &f, const std::string &path) {
  if (f.error != 0) {
    errno = f.error;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
  }
  throw py::value_error(f.reason);
}

/// `blocks` as --blocks takes it: None, "3-5", "11-", "7", 7, or (first, last or None).
BlockRange rangeOf(const py::object &blocks) {
  BlockRange range;
  if (blocks.is_none()) return range;
  if (py::isinstance<py::str>(blocks)) {
    const std::string text = blocks.cast<std::string>();
    if (const char *reason = parseRange(text.c_str(), range)) throw py::value_error("blocks=" + text + ": " + reason);
    return range;
  }
  if (py::isinstance<py::int_>(blocks)) {
    const long long n = blocks.cast<long long>();
    if (n < 1) throw py::value_error("blocks=" + std::to_string(n) + ": blocks are numbered from 1");
    return {n, n};
  }
  if (py::isinstance<py::tuple>(blocks) && py::len(blocks) == 2) {
    const py::tuple t = blocks.cast<py::tuple>();
    if (!py::isinstance<py::int_>(t[0]) || !(t[1].is_none() || py::isinstance<py::int_>(t[1])))
      throw py::value_error("blocks: a tuple (first, last) of block numbers, last None for the end");
    range.first = t[0].cast<long long>();
    range.last = t[1].is_none() ? INT64_MAX : t[1].cast<long long>();
    if (range.first < 1) throw py::value_error("blocks: blocks are numbered from 1");
    if (range.last < range.first) throw py::value_error("blocks: the range ends before it starts");
    return range;
  }
  throw py::value_error("blocks: a string such as \"3-5\", an int, or a tuple (first, last)");
}

/// An open run: a regular file is read by position, anything else in order.
struct Run {
  int fd = -1;
  bool regular = false;
  std::uint64_t size = 0;
  std::int64_t next = 1;  // the next block to read
  BlockRange range;
  bool ended = false;

  ~Run() {
    if (fd >= 0) close(fd);
  }

  Failure open(const std::string &path, BlockRange r) {
    Failure f;
    range = r;
    next = r.first;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0) {
      f.error = errno;
      return f;
    }
    if (S_ISDIR(status.st_mode)) {
      f.error = EISDIR;
      return f;
    }
    regular = S_ISREG(status.st_mode);
    size = regular ? static_cast<std::uint64_t>(status.st_size) : 0;
    return f;
  }

  /// Reads whole block `number` into `into`: true if it was there whole.
  /// A stream is read in order, the blocks before the range dropped.
  bool readBlock(std::int64_t number, std::uint32_t *into, Failure &f) {
    if (regular) {
      if (blockOffset(number + 1) > size) return false;
      const int error = readBlockAt(fd, number, into);
      if (error != 0) f.error = error == ShrankWhileRead ? EIO : error;
      return error == 0;
    }
    std::size_t got = 0;
    while (got < BlockSize) {
      const ssize_t n = ::read(fd, reinterpret_cast<char *>(into) + got, BlockSize - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) f.error = errno;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  /// The next at most `count` whole blocks of the range, appended to `blocks`; how many.
  std::int64_t readBlocks(std::int64_t count, std::vector<std::uint32_t> &blocks, Failure &f) {
    std::int64_t read = 0;
    if (!regular)
      for (std::uint32_t skip[BlockWords]; !ended && next_ < range.first;) {
        if (!readBlock(next_, skip, f)) ended = true;
        ++next_;
      }
    while (!ended && read < count && next <= range.last) {
      blocks.resize(blocks.size() + BlockWords);
      if (!readBlock(next, blocks.data() + blocks.size() - BlockWords, f)) {
        blocks.resize(blocks.size() - BlockWords);
        ended = true;
        break;
      }
      ++next;
      ++read;
    }
    if (next > range.last) ended = true;
    return read;
  }

  std::int64_t next_ = 1;  // a stream's position, in blocks
};

// The rows counted, then written into arrays of exactly that size.
struct Counts {
  std::size_t adc = 0, info = 0, blocks = 0;
  void adcRow(const AdcRow &) { ++adc; }
  void infoRow(const InfoRow &) { ++info; }
  void blockRow(const BlockRow &) { ++blocks; }
};

template <typename T>
T *column(py::dict &group, const char *name, std::size_t rows, std::size_t width = 1) {
  py::array_t<T> array = width == 1 ? py::array_t<T>(static_cast<py::ssize_t>(rows))
                                    : py::array_t<T>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(width)});
  T *data = array.mutable_data();
  group[name] = array;
  return data;
}

struct Columns {
  std::uint32_t *adcBlock;
  std::uint16_t *adcItem;
  std::uint8_t *adcModule, *adcAsic, *adcChannel;
  std::uint16_t *adcValue;
  std::uint8_t *adcHit;
  std::uint64_t *adcTs;
  std::uint8_t *adcSynced;
  std::uint32_t *infoBlock;
  std::uint16_t *infoItem;
  std::uint8_t *infoModule, *infoCode;
  std::uint32_t *infoIfield, *infoL;
  std::uint64_t *infoTs;
  std::uint8_t *infoSynced;
  std::uint64_t *offset;
  std::int32_t *length;
  std::uint32_t *words, *header, *adcItems, *infoItems;
  std::uint8_t *end;
  std::size_t a = 0, i = 0, b = 0;

  void adcRow(const AdcRow &r) {
    adcBlock[a] = r.block;
    adcItem[a] = r.item;
    adcModule[a] = r.module;
    adcAsic[a] = r.asic;
    adcChannel[a] = r.channel;
    adcValue[a] = r.adc;
    adcHit[a] = r.hit;
    adcTs[a] = r.ts;
    adcSynced[a] = r.synced;
    ++a;
  }
  void infoRow(const InfoRow &r) {
    infoBlock[i] = r.block;
    infoItem[i] = r.item;
    infoModule[i] = r.module;
    infoCode[i] = r.code;
    infoIfield[i] = r.ifield;
    infoL[i] = r.l;
    infoTs[i] = r.ts;
    infoSynced[i] = r.synced;
    ++i;
  }
  void blockRow(const BlockRow &r) {
    offset[b] = r.offset;
    length[b] = r.length;
    words[b] = r.words;
    std::memcpy(header + 5 * b, r.header, sizeof r.header);
    adcItems[b] = r.adc;
    infoItems[b] = r.info;
    end[b] = static_cast<std::uint8_t>(r.end);
    ++b;
  }
};

/// Runs `work(t)` for t = 0 to threads - 1, on threads where they can be
/// had and on the calling thread where not; returns when all are done.
template <typename Work>
void inParallel(unsigned threads, Work work) {
  std::vector<std::thread> running;
  std::vector<unsigned> here;
  for (unsigned t = 1; t < threads; ++t) {
    try {
      running.emplace_back(work, t);
    } catch (const std::system_error &) {
      here.push_back(t);
    }
  }
  work(0u);
  for (unsigned t : here) work(t);
  for (std::thread &r : running) r.join();
}

/// The three groups' arrays for `counts` rows, and the sink that fills them.
py::dict makeTables(const Counts &counts, Columns &c) {
  py::dict adc, info, blocks, tables;
  c.adcBlock = column<std::uint32_t>(adc, "block", counts.adc);
  c.adcItem = column<std::uint16_t>(adc, "item", counts.adc);
  c.adcModule = column<std::uint8_t>(adc, "module", counts.adc);
  c.adcAsic = column<std::uint8_t>(adc, "asic", counts.adc);
  c.adcChannel = column<std::uint8_t>(adc, "channel", counts.adc);
  c.adcValue = column<std::uint16_t>(adc, "adc", counts.adc);
  c.adcHit = column<std::uint8_t>(adc, "hit", counts.adc);
  c.adcTs = column<std::uint64_t>(adc, "ts", counts.adc);
  c.adcSynced = column<std::uint8_t>(adc, "synced", counts.adc);
  c.infoBlock = column<std::uint32_t>(info, "block", counts.info);
  c.infoItem = column<std::uint16_t>(info, "item", counts.info);
  c.infoModule = column<std::uint8_t>(info, "module", counts.info);
  c.infoCode = column<std::uint8_t>(info, "code", counts.info);
  c.infoIfield = column<std::uint32_t>(info, "ifield", counts.info);
  c.infoL = column<std::uint32_t>(info, "l", counts.info);
  c.infoTs = column<std::uint64_t>(info, "ts", counts.info);
  c.infoSynced = column<std::uint8_t>(info, "synced", counts.info);
  c.offset = column<std::uint64_t>(blocks, "offset", counts.blocks);
  c.length = column<std::int32_t>(blocks, "length", counts.blocks);
  c.words = column<std::uint32_t>(blocks, "words", counts.blocks);
  c.header = column<std::uint32_t>(blocks, "header", counts.blocks, 5);
  c.adcItems = column<std::uint32_t>(blocks, "adc", counts.blocks);
  c.infoItems = column<std::uint32_t>(blocks, "info", counts.blocks);
  c.end = column<std::uint8_t>(blocks, "end", counts.blocks);
  tables["adc"] = adc;
  tables["info"] = info;
  tables["blocks"] = blocks;
  return tables;
}

/// The tables of `blocks` in memory, whole blocks from block `first` on.
py::dict tablesOf(const std::vector<std::uint32_t> &blocks, std::int64_t first) {
  const std::size_t n = blocks.size() / BlockWords;
  Counts counts;
  {
    py::gil_scoped_release free;
    for (std::size_t b = 0; b < n; ++b) walkColumns(counts, blocks.data() + b * BlockWords, first + static_cast<std::int64_t>(b));
  }
  Columns columns;
  py::dict tables = makeTables(counts, columns);
  {
    py::gil_scoped_release free;
    for (std::size_t b = 0; b < n; ++b) walkColumns(columns, blocks.data() + b * BlockWords, first + static_cast<std::int64_t>(b));
  }
  return tables;
}

py::dict readRun(const std::string &path, const py::object &blocks) {
  const BlockRange range = rangeOf(blocks);
  Run run;
  Failure f = run.open(path, range);
  if (f.failed()) raise(f, path);
  if (!run.regular) {
    // A stream is read once: into memory, then walked twice.
    std::vector<std::uint32_t> data;
    {
      py::gil_scoped_release free;
      run.readBlocks(INT64_MAX, data, f);
    }
    if (f.failed()) raise(f, path);
    return tablesOf(data, range.first);
  }
  // A file is walked twice by position, by threads over neighbouring ranges
  // of blocks: once to count each range's rows, once to fill arrays made at
  // their final size, each range from where the ranges before it end.
  const std::int64_t last = std::min<std::int64_t>(range.last, static_cast<std::int64_t>(run.size / BlockSize));
  const std::int64_t whole = last >= range.first ? last - range.first + 1 : 0;
  const unsigned threads = static_cast<unsigned>(std::clamp<std::int64_t>(whole / 64, 1, std::min(usableCores(), 16u)));
  std::vector<Counts> counts(threads);
  std::vector<Failure> failures(threads);
  auto from = [&](unsigned t) { return range.first + whole * t / threads; };
  auto walkRange = [&](unsigned t, auto &sink) {
    std::vector<std::uint32_t> block(BlockWords);
    for (std::int64_t b = from(t); b < from(t + 1) && !failures[t].failed(); ++b)
      if (run.readBlock(b, block.data(), failures[t])) walkColumns(sink, block.data(), b);
  };
  {
    py::gil_scoped_release free;
    inParallel(threads, [&](unsigned t) { walkRange(t, counts[t]); });
  }
  for (const Failure &failure : failures)
    if (failure.failed()) raise(failure, path);
  Counts total;
  for (const Counts &c : counts) {
    total.adc += c.adc;
    total.info += c.info;
    total.blocks += c.blocks;
  }
  Columns columns;
  py::dict tables = makeTables(total, columns);
  std::vector<Columns> parts(threads, columns);
  for (unsigned t = 1; t < threads; ++t) {
    parts[t].a = parts[t - 1].a + counts[t - 1].adc;
    parts[t].i = parts[t - 1].i + counts[t - 1].info;
    parts[t].b = parts[t - 1].b + counts[t - 1].blocks;
  }
  std::vector<Columns> starts = parts;
  {
    py::gil_scoped_release free;
    inParallel(threads, [&](unsigned t) { walkRange(t, parts[t]); });
  }
  for (const Failure &failure : failures)
    if (failure.failed()) raise(failure, path);
  // The file changed between the two passes: the rows do not add up.
  for (unsigned t = 0; t < threads; ++t)
    if (parts[t].a - starts[t].a != counts[t].adc || parts[t].i - starts[t].i != counts[t].info ||
        parts[t].b - starts[t].b != counts[t].blocks)
      raise({EIO, ""}, path);
  return tables;
}

// Step by step through a run, `step` blocks at a time.
class Blocks {
 public:
  Blocks(const std::string &path, const py::object &blocks, std::int64_t step) : path_(path), step_(step) {
    if (step < 1) throw py::value_error("step: at least 1 block");
    first_ = rangeOf(blocks).first;
    const Failure f = run_.open(path, rangeOf(blocks));
    if (f.failed()) raise(f, path);
  }

  /// The tables of the next step's blocks, or None at the end.
  py::object next() {
    std::vector<std::uint32_t> data;
    Failure f;
    std::int64_t got = 0;
    const std::int64_t first = run_.next;
    {
      py::gil_scoped_release free;
      got = run_.readBlocks(step_, data, f);
    }
    if (f.failed()) raise(f, path_);
    if (got == 0) return py::none();
    return tablesOf(data, first);
  }

 private:
  std::string path_;
  std::int64_t step_;
  std::int64_t first_;
  Run run_;
};

// The check uses the program's static tables and output buffer: one at a time.
std::mutex CheckLock;
constinit CheckFacts Facts;

/// The check's text and JSON reports of `path`.
py::tuple reports(const std::string &path, const py::object &blocks, const py::object &threads) {
  const BlockRange range = rangeOf(blocks);
  const bool blocksGiven = !blocks.is_none();
  const unsigned n = threads.is_none() ? 0 : threads.cast<unsigned>();
  std::string text, json;
  Failure f;
  {
    py::gil_scoped_release free;
    std::lock_guard<std::mutex> hold(CheckLock);
    Run run;
    f = run.open(path, range);
    if (!f.failed()) {
      if (run.regular) {
        const int error = checkFile(Facts, path.c_str(), run.fd, run.size, range, blocksGiven, n);
        if (error != 0) f.error = error == ShrankWhileRead ? EIO : error;
      } else {
        InStream = fdopen(dup(run.fd), "r");
        if (InStream == nullptr) {
          f.error = errno;
        } else {
          std::setvbuf(InStream, nullptr, _IONBF, 0);
          const CheckEnd end = checkStream(Facts, path.c_str(), range, blocksGiven, false, false);
          if (end.readError != 0) f.error = end.readError;
          closeRun();
        }
      }
    }
    if (!f.failed()) {
      // The writers write to the output buffer: into a memory file here.
      for (std::string *into : {&text, &json}) {
        const int fd = memfd_create("report", MFD_CLOEXEC);
        setOutputFd(fd);
        if (into == &text)
          writeTextReport(Facts);
        else
          writeJsonReport(Facts);
        flushOutput();
        const off_t length = lseek(fd, 0, SEEK_END);
        into->resize(static_cast<std::size_t>(length));
        if (pread(fd, into->data(), into->size(), 0) != length) f.error = EIO;
        setOutputFd(STDOUT_FILENO);
        close(fd);
      }
    }
  }
  if (f.failed()) raise(f, path);
  return py::make_tuple(py::str(text), py::str(json));
}

}  // namespace

PYBIND11_MODULE(_native, m) {
  m.doc() = "The native part of oxelcheck: the run's columns and the check's reports.";
  m.attr("__version__") = OxelcheckVersion;
  m.def("read", &readRun, py::arg("path"), py::arg("blocks") = py::none(),
        "The run's tables: {'adc': {...}, 'info': {...}, 'blocks': {...}}, each a dict of numpy arrays.");
  py::class_<Blocks>(m, "Blocks")
      .def(py::init<const std::string &, const py::object &, std::int64_t>(), py::arg("path"), py::arg("blocks"),
           py::arg("step"))
      .def("next", &Blocks::next, "The tables of the next blocks, or None at the end.");
  m.def("reports", &reports, py::arg("path"), py::arg("blocks") = py::none(), py::arg("threads") = py::none(),
        "The check's text report and JSON report, as strings.");
}
