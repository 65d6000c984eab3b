// The Python module's native part, oxelcheck._native: the run's columns as
// numpy arrays, made by the program's own walk (the HDF5 file's layout,
// doc/hdf5-format.md) through the column reader (columns/column_read.h), and
// the check's reports. No C++ exception reaches Python: every failure is a
// Python exception of the kind a Python user expects (FileNotFoundError,
// IsADirectoryError, PermissionError, OSError, ValueError, TypeError).
#include <fcntl.h>
#include <pthread.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "io/remote_readers.h"
#include "check/check.h"
#include "check/check_threads.h"
#include "check/reference.h"
#include "check/run_window.h"
#include "columns/column_read.h"
#include "export/hdf5_export.h"
#include "export/hdf5_run.h"
#include "format/block_format.h"
#include "format/column_table.h"
#include "io/block_source.h"
#include "io/output_file.h"
#include "native_support.h"
#include "oxelcheck_version.h"
#include "report/reference_read.h"
#include "report/report_html.h"
#include "report/report_json.h"
#include "report/report_text.h"

namespace {

/// Makes pybind11's numpy API, importing numpy, before the first array;
/// called with the GIL held. pybind11 makes it once behind a static's
/// guard: two threads' first arrays at once would have one hold the GIL
/// waiting on the guard, and the other, importing numpy under the guard,
/// waiting for the GIL. Here a thread waits for the making without the GIL.
/// Not made when the module is imported: numpy takes a tenth of a second,
/// and a campaign that resumes its lines, or checks runs, makes no array.
void makeNumpyApi() {
  static std::atomic<bool> made{false};
  if (made.load(std::memory_order_acquire)) return;
  static std::mutex making;
  {
    py::gil_scoped_release waiting;
    making.lock();
  }
  const std::lock_guard<std::mutex> held(making, std::adopt_lock);
  if (made.load(std::memory_order_relaxed)) return;
  py::detail::npy_api::get();
  made.store(true, std::memory_order_release);
}

/// The arrays of the columns `choice` asks for, for `counts` rows, made
/// from the table of columns with their names, types and widths, and where
/// they are in `c` (null for the others); a group none of whose columns is
/// asked for is left out.
py::dict makeTables(const RowCounts &counts, const ColumnChoice &choice, ColumnArrays &c) {
  makeNumpyApi();
  const std::size_t rows[Groups] = {counts.adc, counts.info, counts.blocks};
  py::dict tables;
  for (std::size_t g = 0; g < Groups; ++g) {
    if (!choice.any(static_cast<Group>(g))) continue;
    py::dict group;
    for (std::size_t k = 0; k < GroupSpecs[g].columns.size(); ++k) {
      if (!choice.chosen[g][k]) continue;
      const ColumnSpec &column = GroupSpecs[g].columns[k];
      const py::dtype type(std::string("<") + column.kind + std::to_string(column.size));
      std::vector<py::ssize_t> shape = {static_cast<py::ssize_t>(rows[g])};
      if (column.width != 1) shape.push_back(column.width);
      py::array array(type, shape);
      c.column[g][k] = array.mutable_data();
      group[column.name] = array;
    }
    tables[GroupSpecs[g].name] = group;
  }
  return tables;
}

CheckThreads &processThreads();

/// The tables of `blocks` in memory, whole blocks from block `first` on,
/// walked on as many threads as a file's.
py::dict tablesOf(const std::vector<std::uint32_t> &blocks, std::int64_t first, const ColumnChoice &choice) {
  // Blocks in memory cannot change between the passes; nothing stops them.
  const std::atomic<bool> never{false};
  ColumnPlan plan = planColumns(blocks.data(), blocks.size() / BlockWords, first, 0);
  plan.pool = &processThreads();
  {
    py::gil_scoped_release free;
    (void)countColumns(plan, never);
  }
  ColumnArrays arrays;
  py::dict tables = makeTables(plan.total, choice, arrays);
  {
    py::gil_scoped_release free;
    (void)fillColumns(plan, arrays, never);
  }
  return tables;
}

void nothing() {}

/// A run opened for reading: a path, or a binary file object read in order.
struct OpenRun {
  std::optional<FileObjectStream> file;  // declared before run: closed after it
  RunSource run;
  RunPath path;

  OpenRun(const py::object &source, BlockRange range) {
    if (isFileObject(source)) {
      file.emplace(source);
      path.name = file->name();
      path.bytes = "<file object>";
      if (const int error = run.adopt(file->stream(), path.bytes.c_str(), range)) raise(error, path);
      return;
    }
    path = pathOf(source);
    // Opened without the GIL: a FIFO's open waits for its writer, which may
    // be another Python thread; Ctrl-C lets it end.
    int error = 0;
    std::atomic<bool> stop{false}, opened{false};
    releasedUntilDone(
        stop,
        [&] {
          error = run.open(path.bytes.c_str(), range);
          opened.store(true);
        },
        [&] {
          if (!opened.load()) releaseFifoOpen(path.bytes);
        });
    if (error != 0) raise(error, path);
  }

  /// The next at most `count` blocks into `data`: a file object's read on
  /// this thread, with the GIL (its reads are Python's), anything else with
  /// the GIL released, Ctrl-C looked at meanwhile; the failure into `error`.
  /// A signal's exception (KeyboardInterrupt) is raised at once, what a file
  /// object's read raised otherwise by fail().
  std::int64_t read(std::int64_t count, std::vector<std::uint32_t> &data, int &error) {
    std::atomic<bool> stop{false};
    std::int64_t got = 0;
    if (file) {
      got = run.readBlocks(count, data, error, stop);
      if (file->keptBySignal()) file->raiseKept();
      return got;
    }
    releasedUntilDone(stop, [&] { got = run.readBlocks(count, data, error, stop); }, nothing);
    return got;
  }

  /// Raises the failure `error` of a read: what the file object's read raised, else as raise() does.
  [[noreturn]] void fail(int error) {
    if (file) file->raiseKept();
    raise(error, path);
  }
};

py::dict readRun(const py::object &path, const py::object &blocks, const py::object &columns) {
  const BlockRange range = rangeOf(blocks);
  const ColumnChoice choice = columnsOf(columns);
  OpenRun open(path, range);
  RunSource &run = open.run;
  int error = 0;
  if (!run.regular()) {
    // A stream is read once: into memory, then walked twice.
    std::vector<std::uint32_t> data;
    open.read(INT64_MAX, data, error);
    if (error != 0) open.fail(error);
    return tablesOf(data, range.first, choice);
  }
  std::atomic<bool> stop{false};
  ColumnPlan plan = planColumns(run, 0);
  plan.pool = &processThreads();
  releasedUntilDone(stop, [&] { error = countColumns(plan, stop); }, nothing);
  if (error != 0) raise(error, open.path);
  ColumnArrays arrays;
  py::dict tables = makeTables(plan.total, choice, arrays);
  releasedUntilDone(stop, [&] { error = fillColumns(plan, arrays, stop); }, nothing);
  if (error != 0) raise(error, open.path);
  return tables;
}

// Step by step through a run, `step` blocks at a time; followed, a step
// ends early where the writer has got to.
class Blocks {
 public:
  Blocks(const py::object &path, const py::object &blocks, const py::object &step, bool follow,
         const py::object &columns)
      : step_(stepOf(step)), choice_(columnsOf(columns)), open_(path, rangeOf(blocks)) {
    if (follow) open_.run.follow();
  }

  /// The tables of the next step's blocks, or None at the end.
  py::object next() {
    // A failure after some blocks: those first, then the failure.
    if (const int error = std::exchange(pending_, 0)) open_.fail(error);
    std::vector<std::uint32_t> data;
    int error = 0;
    const std::int64_t first = open_.run.next();
    const std::int64_t got = open_.read(step_, data, error);
    if (error != 0 && got == 0) open_.fail(error);
    pending_ = error;
    if (got == 0) return py::none();
    return tablesOf(data, first, choice_);
  }

 private:
  std::int64_t step_;
  ColumnChoice choice_;
  OpenRun open_;
  int pending_ = 0;
};

// A reference run (--reference): the --check --json report of an earlier,
// good run, read once and used for as many checks as are asked.
class Reference {
 public:
  /// Reads the report at `path`: OSError where it cannot be read,
  /// ValueError, with the program's reason, where it is no such report.
  explicit Reference(const py::object &path) : path_(pathOf(path)), run_(std::make_unique<ReferenceRun>()) {
    ReferenceReadEnd end;
    {
      py::gil_scoped_release free;
      end = readReference(path_.bytes.c_str(), *run_);
    }
    if (end.readError != 0) raise(end.readError, path_);
    if (end.reason[0] != '\0')
      throw py::value_error(py::str(path_.name).cast<std::string>() + ": " + end.reason);
  }

  const ReferenceRun &run() const { return *run_; }
  py::object path() const { return path_.name; }

 private:
  RunPath path_;  // its bytes are the name the reports carry
  std::unique_ptr<ReferenceRun> run_;
};

/// `tick` as --tick takes it: None for 10 ns, else 1 to 1,000,000,000 ns.
std::uint64_t tickOf(const py::object &tick) {
  if (tick.is_none()) return DefaultTick;
  if (!py::isinstance<py::int_>(tick) || py::isinstance<py::bool_>(tick))
    throw py::type_error("tick: a whole number of nanoseconds");
  long long value = 0;
  if (!fits(tick, value) || value < 1 || static_cast<std::uint64_t>(value) > MaxTick)
    throw py::value_error("tick: the tick is a whole number of nanoseconds from 1 to 1,000,000,000");
  return static_cast<std::uint64_t>(value);
}

/// Makes the next reads of the open descriptor `fd` find the end of the
/// input, as if the file had become empty: how Ctrl-C ends a read that
/// takes no stop flag. The descriptor stays open.
void emptyInput(int fd) {
  const int empty = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (empty < 0) return;
  (void)dup3(empty, fd, O_CLOEXEC);
  close(empty);
}

/// The threads that this process's checks are lent, so that a script that
/// checks many runs starts them once; called with the GIL held, which keeps
/// two threads from making them at once. Never dropped: a daemon thread may
/// still check as Python exits. In a child forked since they were made
/// (whose threads are not the parent's), made again, the others left.
CheckThreads &processThreads() {
  static CheckThreads *threads = nullptr;
  static pid_t madeIn = 0;
  if (threads == nullptr || madeIn != getpid()) {
    threads = new CheckThreads;
    madeIn = getpid();
  }
  return *threads;
}

// Checks kept between calls: a check's first run maps in and clears the
// megabytes of its facts, which costs more than the check of a small run
// (a campaign's worker checks thousands). A check taken again clears only
// the modules the last run touched. At most one a thread that checks at once.
std::mutex KeptLock;
std::vector<std::unique_ptr<RunCheck>> KeptChecks;
constexpr std::size_t MaxKeptChecks = 8;

// A child forked while another thread held the lock would wait for it for
// ever, that thread not being in the child: the fork waits for it, and
// both sides let it go.
[[maybe_unused]] const int KeptLockAcrossForks = pthread_atfork(
    [] { KeptLock.lock(); }, [] { KeptLock.unlock(); }, [] { KeptLock.unlock(); });

/// A check to use: one kept, or a new one.
std::unique_ptr<RunCheck> takeCheck() {
  {
    std::lock_guard<std::mutex> hold(KeptLock);
    if (!KeptChecks.empty()) {
      std::unique_ptr<RunCheck> check = std::move(KeptChecks.back());
      KeptChecks.pop_back();
      return check;
    }
  }
  return std::make_unique<RunCheck>();
}

/// Keeps `check`, whose check ended whole, for the next call.
void keepCheck(std::unique_ptr<RunCheck> check) {
  std::lock_guard<std::mutex> hold(KeptLock);
  if (KeptChecks.size() < MaxKeptChecks) KeptChecks.push_back(std::move(check));
}

/// The reports the program writes for `facts`, into `text` and, unless it
/// is nullptr, `json` (on one line where `oneLine`).
void writeReports(const CheckFacts &facts, std::string &text, std::string *json, bool oneLine) {
  StringSink textSink;
  writeTextReport(facts, textSink);
  text = std::move(textSink.text);
  if (json == nullptr) return;
  StringSink jsonSink;
  if (oneLine)
    writeJsonReportLine(facts, jsonSink);
  else
    writeJsonReport(facts, jsonSink);
  *json = std::move(jsonSink.text);
}

/// What a campaign's line needs of a check besides its text.
struct RunFigures {
  std::uint64_t problems = 0;  // as the report counts them
  std::uint64_t size = 0;      // the file's, or the bytes read
};

/// The check's text and JSON reports of `path`, its modules flagged
/// against `reference` (None: none) at `tick` nanoseconds a SYNC100 step.
/// Into `text` and, where `json` is given, into it: the reports of the
/// check of `path`, as `reports` and `verdict` give them; the facts'
/// figures into `figures`.
void checkInto(const py::object &path, const py::object &blocks, const py::object &threads,
               const Reference *reference, const py::object &tick, std::string &text, std::string *json,
               bool oneLine, RunFigures &figures, std::string *page = nullptr) {
  const RunPath p = pathOf(path);
  const std::uint64_t stepNs = tickOf(tick);
  const BlockRange range = rangeOf(blocks);
  const bool blocksGiven = !blocks.is_none();
  const unsigned n = threadsOf(threads);
  CheckThreads &lent = processThreads();
  RunSource run;
  std::atomic<bool> opened{false};
  // Ctrl-C: the file the check reads becomes an empty one, so that its next
  // read ends the check, whose facts are then dropped. The descriptor stays
  // open until the check has ended.
  auto emptyTheInput = [&] {
    if (!opened.load()) {
      // Still waiting for a FIFO's writer.
      releaseFifoOpen(p.bytes);
      return;
    }
    // A URL has no descriptor to empty: its reads fail from now on.
    if (run.source().remote()) {
      run.source().stopRemoteReads();
      return;
    }
    emptyInput(run.fd());
    releaseFifoRead(p.bytes);
  };
  int error = 0;
  std::atomic<bool> stop{false};
  releasedUntilDone(
      stop,
      [&] {
        // Opened without the GIL: a FIFO's open waits for its writer, which
        // may be another Python thread.
        if ((error = run.open(p.bytes.c_str(), range)) != 0) return;
        opened.store(true);
        // Megabytes, on pages of the check's own; a std::bad_alloc is a MemoryError.
        std::unique_ptr<RunCheck> check = takeCheck();
        check->lendThreads(&lent);
        check->keepWindows(false, stepNs);
        if (run.regular())
          error = check->checkFile(run.source(), range, blocksGiven, n);
        else
          error = check->checkStream(run.source(), range, blocksGiven, nullptr, n).readError;
        // Stopped by Ctrl-C, its facts are dropped with it.
        if (error != 0 || stop.load()) return;
        // Every byte of a URL read: what its storage keeps is held against them.
        if (run.source().remote() && check->facts().checksumsKnown)
          check->noteStorage(run.source().storageChecksums());
        std::unique_ptr<CheckFacts> flagged;
        if (reference != nullptr) {
          // Flagged against the reference, the facts are a copy of the check's.
          flagged = std::make_unique<CheckFacts>();
          check->snapshot(*flagged);
          compareWithReference(*flagged, reference->run(), stepNs);
        }
        const CheckFacts &facts = flagged ? *flagged : check->facts();
        writeReports(facts, text, json, oneLine);
        if (page != nullptr) {
          StringSink pageSink;
          writeHtmlReport(facts, pageSink);
          *page = std::move(pageSink.text);
        }
        figures.problems = problemCount(facts);
        figures.size = facts.size;
        keepCheck(std::move(check));
      },
      emptyTheInput);
  if (error != 0) raise(error, p);
}

/// The check's text and JSON reports of `path`, its modules flagged
/// against `reference` (None: none) at `tick` nanoseconds a SYNC100 step;
/// the JSON on one line where `line`.
py::tuple reports(const py::object &path, const py::object &blocks, const py::object &threads,
                  const Reference *reference, const py::object &tick, bool line, bool html) {
  std::string text, json, page;
  RunFigures figures;
  checkInto(path, blocks, threads, reference, tick, text, &json, line, figures, html ? &page : nullptr);
  if (html) return py::make_tuple(py::str(text), py::str(json), py::str(page));
  return py::make_tuple(py::str(text), py::str(json));
}

/// The check's text report of `path`, with its count of problems and the
/// file's size (or the bytes read): what a campaign needs of a run whose
/// JSON report nobody asked for, which costs more to write than a small
/// run's check.
py::tuple verdict(const py::object &path, const py::object &blocks, const py::object &threads,
                  const Reference *reference, const py::object &tick) {
  std::string text;
  RunFigures figures;
  checkInto(path, blocks, threads, reference, tick, text, nullptr, false, figures);
  return py::make_tuple(py::str(text), figures.problems, figures.size);
}

/// An OSError of `error` on `path`, with `reason` where it is the writer's own.
[[noreturn]] void raiseWrite(int error, const char *reason, const RunPath &path) {
  if (reason == nullptr) raise(error, path);
  PyErr_SetObject(PyExc_OSError, py::make_tuple(error, reason, path.name).ptr());
  throw py::error_already_set();
}

/// Writes the HDF5 file of `run` at `path`, as oxelcheck --hdf5 does: the
/// same file, written beside `path` and renamed over it only when whole, an
/// older file left as it was on any failure, and never the run itself.
void writeHdf5(const py::object &run, const py::object &path, const py::object &blocks, const py::object &threads,
               const py::object &compression) {
  const RunPath input = pathOf(run), output = pathOf(path);
  const BlockRange range = rangeOf(blocks);
  const unsigned n = threadsOf(threads);
  const unsigned level = compressionOf(compression);
  if (const char *reason = hdf5Unavailable()) {
    PyErr_SetObject(PyExc_OSError, py::make_tuple(ENOSYS, reason).ptr());
    throw py::error_already_set();
  }
  BlockSource source;
  std::atomic<bool> stop{false}, opened{false};
  // Where the failure is, and which file it is of.
  int readError = 0, writeError = 0;
  const char *reason = nullptr;
  bool intoRun = false;
  releasedUntilDone(
      stop,
      [&] {
        if ((readError = source.open(input.bytes.c_str())) != 0) return;
        opened.store(true);
        if ((intoRun = isSameFile(output.bytes.c_str(), source.input().status))) return;
        OutputFile file;
        if ((writeError = openOutputName(output.bytes.c_str(), file)) != 0) {
          if (writeError == EINVAL) reason = "not a regular file: an HDF5 file is written to a file";
          return;
        }
        const Hdf5Source about = {input.bytes.c_str(), range.first, level, n,
                                  OxelcheckVersion};
        Hdf5Export writer;
        if ((writeError = writer.open(file.temporary, about, reason)) == 0) {
          const ExportRead read = exportBlocks(writer, source, range, true, false);
          if ((readError = read.end.readError) != 0 || stop.load()) {
            writer.abandon();
            abandonOutputFile(file);
            return;
          }
          if ((writeError = finishExport(writer, read.totals, reason)) == 0 &&
              (writeError = commitOutputFile(file)) == 0)
            return;
        }
        writer.abandon();
        abandonOutputFile(file);
      },
      [&] {
        if (!opened.load()) {
          releaseFifoOpen(input.bytes);
        } else if (source.remote()) {
          source.stopRemoteReads();
        } else {
          emptyInput(source.fd());
          releaseFifoRead(input.bytes);
        }
      });
  if (intoRun) throw py::value_error(py::str(output.name).cast<std::string>() + ": is the input file " +
                                     py::str(input.name).cast<std::string>() + ": not written over");
  if (readError != 0) raise(readError, input);
  if (writeError != 0) raiseWrite(writeError, reason, output);
}

/// The size of the run at the URL `path`, as its storage gives it: what a
/// campaign sees of a run it does not open itself.
std::uint64_t storedSize(const py::object &path) {
  const RunPath p = pathOf(path);
  BlockSource source;
  int error = 0;
  {
    py::gil_scoped_release released;
    error = source.open(p.bytes.c_str());
  }
  if (error != 0) raise(error, p);
  return source.input().size;
}

}  // namespace

PYBIND11_MODULE(_native, m) {
#ifdef OXELCHECK_LINKS_REMOTE
  // The readers of URLs are linked in: no module to look for beside python3.
  useRemoteOpener(oxelcheck_remote_open);
#endif
  m.doc() = "The native part of oxelcheck: the run's columns and the check's reports.";
  m.attr("__version__") = OxelcheckVersion;
  m.def("read", &readRun, py::arg("path"), py::arg("blocks") = py::none(), py::arg("columns") = py::none(),
        "The run's tables: {'adc': {...}, 'info': {...}, 'blocks': {...}}, each a dict of numpy arrays; "
        "with columns, only the tables and columns named.");
  py::class_<Blocks>(m, "Blocks")
      .def(py::init<const py::object &, const py::object &, const py::object &, bool, const py::object &>(),
           py::arg("path"), py::arg("blocks"), py::arg("step"), py::arg("follow") = false,
           py::arg("columns") = py::none())
      .def("next", &Blocks::next, "The tables of the next blocks, or None at the end.");
  py::class_<Reference>(m, "Reference")
      .def(py::init<const py::object &>(), py::arg("path"))
      .def_property_readonly("path", &Reference::path, "The report's path, as given.");
  m.def("reports", &reports, py::arg("path"), py::arg("blocks") = py::none(), py::arg("threads") = py::none(),
        py::arg("reference") = nullptr, py::arg("tick") = py::none(), py::arg("line") = false,
        py::arg("html") = false,
        "The check's text report and JSON report, as strings; with `reference`, each module flagged against it; "
        "with `line`, the JSON on one line; with `html`, the page of --check --html too, third.");
  m.def("write_hdf5", &writeHdf5, py::arg("run"), py::arg("path"), py::arg("blocks") = py::none(),
        py::arg("threads") = py::none(), py::arg("compression") = 1,
        "Writes the HDF5 file of `run` at `path`, as oxelcheck --hdf5 does.");
  m.def("verdict", &verdict, py::arg("path"), py::arg("blocks") = py::none(), py::arg("threads") = py::none(),
        py::arg("reference") = nullptr, py::arg("tick") = py::none(),
        "The check's text report, its count of problems and the file's size (or the bytes read).");
  m.def("stored_size", &storedSize, py::arg("path"), "The size of the run at a URL, as its storage gives it.");
}
