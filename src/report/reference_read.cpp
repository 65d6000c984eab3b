/*
 * Loads an earlier report as the reference to compare a run with. The file is read whole under a
 * size limit, parsed with a shape that keeps just the members needed, and then taken module by
 * module, with counts checked against each other. The first refusal ends the work and leaves
 * either an errno or a reason in the result. The modules are filled in as they are checked, so
 * after a refusal the reference can hold part of a report: look at the result before using it.
 */
#include "report/reference_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <new>
#include <string>

#include "report/json_reader.h"

// readWhole's refusals that are no errno.
static constexpr int NotARegularFile = -1, LargerThanAReport = -2;

/// The whole file at `path` into `bytes`; 0, the errno, or one of the refusals above.
static int readWhole(const char *path, std::string &bytes) {
  // Not blocked in the open by a FIFO that has no writer: what is not a
  // regular file is refused before a byte of it is read.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno;
  struct stat status;
  // Asked of the open descriptor, not of the path, so the file judged here is the one read below.
  // A failed fstat comes first, since `status` holds nothing then. The errno is saved before close
  // can change it.
  const int refused = fstat(fd, &status) != 0                                      ? errno
                      : S_ISDIR(status.st_mode)                                    ? EISDIR
                      : !S_ISREG(status.st_mode)                                   ? NotARegularFile
                      : static_cast<std::uint64_t>(status.st_size) > MaxReferenceBytes ? LargerThanAReport
                                                                                   : 0;
  if (refused != 0) {
    close(fd);
    return refused;
  }
  bytes.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[1 << 16];
  int error = 0;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is no failure: the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // Checked again while reading, because the file can grow after fstat. A file of exactly 16 MiB
    // passes; one beyond it is given up after at most one buffer too many.
    if (bytes.size() > MaxReferenceBytes) {
      error = LargerThanAReport;
      break;
    }
  }
  close(fd);
  return error;
}

namespace {

/// Reads the members a comparison needs, noting the first that is missing or wrong.
struct Take {
  ReferenceReadEnd &end;

  // Returns false so that a caller can note the reason and refuse in one statement. A later call
  // would overwrite the reason, so callers stop at the first.
  bool wrong(const char *what) {
    std::snprintf(end.reason, sizeof end.reason, "not an oxelcheck --json report: %s", what);
    return false;
  }
  // A missing member and one of another type get the same reason. The pointer returned points into
  // the parsed document.
  const JsonValue *of(const JsonValue &object, const char *key, JsonValue::Type type, const char *what) {
    const JsonValue *v = object.member(key);
    if (v == nullptr || v->type != type) {
      wrong(what);
      return nullptr;
    }
    return v;
  }
  bool count(const JsonValue &object, const char *key, std::uint64_t &into, const char *what) {
    const JsonValue *v = of(object, key, JsonValue::Type::Number, what);
    if (v == nullptr) return false;
    // A figure such as 1.5 is no count, and is refused rather than rounded; `into` then keeps its
    // old value.
    if (!v->whole) return wrong(what);
    into = v->integer;
    return true;
  }
};

}  // namespace

/// A non-negative number of `object`'s `key` into `into`; false, with the reason, if it is not one.
static bool takeFigure(Take &take, const JsonValue &object, const char *key, double &into, const char *what) {
  const JsonValue *v = take.of(object, key, JsonValue::Type::Number, what);
  if (v == nullptr) return false;
  into = v->whole ? static_cast<double>(v->integer) : v->number;
  // Written as a negation so that a NaN, for which every comparison is false, is refused too.
  if (!(into >= 0) || !std::isfinite(into)) return take.wrong(what);
  return true;
}

/// The module's "spread" where it has one (a reference made from many
/// runs): {"rate": {"median", "scale"}, "shape": {"median", "scale"}}.
static bool takeSpread(Take &take, const JsonValue &module, ReferenceModule &into) {
  const JsonValue *spread = module.member("spread");
  // Absence is no error: the module is taken without a spread.
  if (spread == nullptr) return true;
  const char *what = "a module's spread is not {\"rate\": {\"median\", \"scale\"}, \"shape\": {...}}";
  if (spread->type != JsonValue::Type::Object) return take.wrong(what);
  const JsonValue *rate = take.of(*spread, "rate", JsonValue::Type::Object, what);
  // Looked up only once `rate` is found, so a null `shape` stands for either one missing.
  const JsonValue *shape = rate != nullptr ? take.of(*spread, "shape", JsonValue::Type::Object, what) : nullptr;
  if (shape == nullptr || !takeFigure(take, *rate, "median", into.rateMedian, what) ||
      !takeFigure(take, *rate, "scale", into.rateScale, what) ||
      !takeFigure(take, *shape, "median", into.shapeMedian, what) ||
      !takeFigure(take, *shape, "scale", into.shapeScale, what))
    return false;
  // Set last, so the flag vouches for all four figures.
  into.spread = true;
  return true;
}

/// A module of the report into `reference`; false, with the reason, if it is not one.
static bool takeModule(Take &take, const JsonValue &module, ReferenceRun &reference, bool &seen, std::uint64_t &first,
                       std::uint64_t &last) {
  std::uint64_t number = 0, syncCount = 0;
  if (module.type != JsonValue::Type::Object) return take.wrong("a module is not an object");
  if (!take.count(module, "module", number, "a module has no number")) return false;
  // Must come before the number is used as an index into `modules`.
  if (number >= ModuleCount) return take.wrong("a module number past 63");
  ReferenceModule &into = reference.modules[number];
  // `present` doubles as the mark of a module already taken, which works because readReference
  // clears the reference first.
  if (into.present) return take.wrong("a module twice");
  into.present = true;
  if (!take.count(module, "adc", into.adc, "a module has no ADC count")) return false;
  const JsonValue *sync = take.of(module, "sync100", JsonValue::Type::Object, "a module has no sync100");
  if (sync == nullptr || !take.count(*sync, "count", syncCount, "a module's sync100 has no count")) return false;
  // With no SYNC100 item there are no times to ask for, and the module has no say in the run's
  // span.
  if (syncCount != 0) {
    std::uint64_t a = 0, b = 0;
    if (!take.count(*sync, "first", a, "a module's sync100 has no first time") ||
        !take.count(*sync, "last", b, "a module's sync100 has no last time"))
      return false;
    // Widens the range over the modules: 100 to 900, then 50 to 700, gives 50 to 900. Until `seen`
    // is set the module's own times are taken, or the initial 0 would stay the lowest.
    first = seen && first < a ? first : a;
    last = seen && last > b ? last : b;
    seen = true;
  }
  const JsonValue *spectrum = take.of(module, "spectrum", JsonValue::Type::Object, "a module has no spectrum");
  const JsonValue *bins = spectrum != nullptr ? take.of(*spectrum, "bins", JsonValue::Type::Array, "a spectrum has no bins") : nullptr;
  if (bins == nullptr) return false;
  // The shape stops keeping bins at SpectrumBins, so a longer array would pass on its size alone;
  // `cut` tells of the rest.
  if (bins->elements.size() != SpectrumBins || bins->cut) return take.wrong("a spectrum is not 256 bins");
  std::uint64_t total = 0;
  for (std::size_t b = 0; b < SpectrumBins; ++b) {
    const JsonValue &bin = bins->elements[b];
    if (bin.type != JsonValue::Type::Number || !bin.whole) return take.wrong("a spectrum bin is not a count");
    into.spectrum[b] = bin.integer;
    // A wrapped sum could match by chance: two bins of 2^63 would add up to 0 and agree with an
    // ADC count of 0.
    if (__builtin_add_overflow(total, bin.integer, &total)) return take.wrong("a module's spectrum adds up past 2^64 - 1");
  }
  if (total != into.adc) return take.wrong("a module's spectrum does not add up to its ADC count");
  return takeSpread(take, module, into);
}

// What of a report the comparison reads, and so all the reader keeps: a
// module's counts, SYNC100 times, spectrum and spread; no more modules than
// a run has, no more bins than a spectrum has.
static constexpr JsonShapeMember SyncMembers[] = {{"count", nullptr}, {"first", nullptr}, {"last", nullptr}};
// The shapes are built from the inside out, as each one points to those declared before it.
static constexpr JsonShape Sync{SyncMembers, std::size(SyncMembers)};
static constexpr JsonShape Bin{};
static constexpr JsonShape Bins{nullptr, 0, &Bin, SpectrumBins};
static constexpr JsonShapeMember SpectrumMembers[] = {{"bins", &Bins}};
static constexpr JsonShape Spectrum{SpectrumMembers, std::size(SpectrumMembers)};
static constexpr JsonShapeMember FigureMembers[] = {{"median", nullptr}, {"scale", nullptr}};
static constexpr JsonShape Figure{FigureMembers, std::size(FigureMembers)};
static constexpr JsonShapeMember SpreadMembers[] = {{"rate", &Figure}, {"shape", &Figure}};
static constexpr JsonShape Spread{SpreadMembers, std::size(SpreadMembers)};
// A key that takeModule reads has to be listed here as well. Without its entry "adc" would be
// refused as missing, while "spread", being optional, would be lost without a word.
static constexpr JsonShapeMember ModuleMembers[] = {
    {"module", nullptr}, {"adc", nullptr}, {"sync100", &Sync}, {"spectrum", &Spectrum}, {"spread", &Spread}};
static constexpr JsonShape Module{ModuleMembers, std::size(ModuleMembers)};
static constexpr JsonShape Modules{nullptr, 0, &Module, ModuleCount};
static constexpr JsonShapeMember ReportMembers[] = {{"format", nullptr}, {"program", nullptr}, {"modules", &Modules}};
static constexpr JsonShape Report{ReportMembers, std::size(ReportMembers)};

/// readReference's work, which may run out of memory.
static void readReport(const char *path, ReferenceRun &reference, ReferenceReadEnd &end) {
  std::string bytes;
  const int read = readWhole(path, bytes);
  if (read == NotARegularFile) {
    std::snprintf(end.reason, sizeof end.reason, "not a regular file: a reference is a report in a file");
    return;
  }
  if (read == LargerThanAReport) {
    std::snprintf(end.reason, sizeof end.reason, "not an oxelcheck --json report: larger than a report of 64 modules");
    return;
  }
  // The two negative refusals are dealt with above, so what arrives here is 0 or a real errno;
  // with an errno the reason stays empty.
  if ((end.readError = read) != 0) return;
  JsonValue document;
  std::size_t at = 0;
  if (const char *why = readJson(bytes, document, at, &Report)) {
    std::snprintf(end.reason, sizeof end.reason, "not JSON: %s at byte %zu", why, at);
    return;
  }
  Take take{end};
  std::uint64_t format = 0;
  // Members are asked only of an object; a document that is an array, say, gets the same refusal
  // as one without the name.
  const JsonValue *program = document.type == JsonValue::Type::Object ? document.member("program") : nullptr;
  if (program == nullptr || program->type != JsonValue::Type::String || program->text != "oxelcheck") {
    take.wrong("no \"program\": \"oxelcheck\"");
    return;
  }
  if (!take.count(document, "format", format, "no format")) return;
  // Settled before any module is looked at, so a report of another format is refused for its
  // format and not for a member it lacks.
  if (format != 1) {
    std::snprintf(end.reason, sizeof end.reason, "a report of format %llu, where this program reads format 1",
                  static_cast<unsigned long long>(format));
    return;
  }
  const JsonValue *modules = take.of(document, "modules", JsonValue::Type::Array, "no modules");
  if (modules == nullptr) return;
  if (modules->elements.empty()) {
    take.wrong("no module: nothing to compare a run with");
    return;
  }
  bool seen = false;
  std::uint64_t first = 0, last = 0;
  for (const JsonValue &module : modules->elements)
    if (!takeModule(take, module, reference, seen, first, last)) return;
  // Each of the 64 taken once, a 65th can be none.
  if (modules->cut) {
    take.wrong("more modules than a run has");
    return;
  }
  // Times from 50 to 900 give 850. Without any time, or with a last not above the first, the span
  // is 0, as the unsigned difference would wrap.
  reference.span = seen && last > first ? last - first : 0;
}

ReferenceReadEnd readReference(const char *path, ReferenceRun &reference) {
  ReferenceReadEnd end;
  // Nothing of an earlier read may stay: a module still marked present would be refused as a
  // duplicate.
  reference = ReferenceRun{};
  reference.path = path;
  try {
    readReport(path, reference, end);
  } catch (const std::bad_alloc &) {
    // Starts from a fresh result, so ENOMEM never stands beside a reason.
    end = ReferenceReadEnd{};
    end.readError = ENOMEM;
  }
  return end;
}
