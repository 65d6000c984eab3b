// The top, which decides: what the command line asks, whether the run can
// be read and may be written to where it is asked, whether it is followed
// and shows progress; then the listing or the check does the work, and one
// finish writes out what is left and tells a lost output.
#include "cli/oxelcheck.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "cli/check_run.h"
#include "cli/export_run.h"
#include "cli/help.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/run_observer.h"
#include "cli/signals.h"
#include "export/hdf5_export.h"
#include "io/block_source.h"
#include "io/errors.h"
#include "io/exit_status.h"
#include "io/follow.h"
#include "io/output_buffer.h"
#include "io/output_file.h"
#include "io/standard_descriptors.h"
#include "listing/listing.h"
#include "listing/listing_run.h"
#include "report/reference_read.h"

/// Writes out the rest of the output and gives the run's final status: a
/// failed write is ExitWriteFailed, with its message, whatever came before.
static int finish(int status) {
  flushOutput();
  if (!outputFailed()) return status;
  reportOutputLost(outputError());
  return ExitWriteFailed;
}

/// Whether to draw the progress line: asked for, or by default for the
/// check when a person watches standard error and the file's size says how
/// far there is to go. The listing's standard error holds nothing but a
/// failure unless asked.
static bool wantProgress(const Options &options, const RunInput &input) {
  if (options.progress != ProgressChoice::Auto) return options.progress == ProgressChoice::On;
  return (options.check || options.hdf5 != nullptr) && input.regular && isatty(STDERR_FILENO);
}

/// Refuses two outputs in one file, where one would lose the other: the page
/// and the HDF5 file, or either and standard output or error (a rename
/// replaces what the stream wrote). True if refused, with the message.
static bool refuseSharedOutputs(const Options &options) {
  const char *const written[] = {options.html, options.hdf5};
  for (const char *path : written) {
    if (path == nullptr) continue;
    const char *stream = isOpenOn(STDOUT_FILENO, path)   ? "standard output"
                         : isOpenOn(STDERR_FILENO, path) ? "standard error"
                                                         : nullptr;
    if (stream != nullptr) {
      refuseSharedOutput(path, stream);
      return true;
    }
  }
  if (options.html != nullptr && options.hdf5 != nullptr && isSameOutput(options.html, options.hdf5)) {
    refuseSharedOutput(options.hdf5, "the page");
    return true;
  }
  return false;
}

/// The listing of the open run; the status.
static int listRun(const Options &options, BlockSource &source) {
  listReadingFrom(source.path());
  return listBlocks(source, options.blocks);
}

/// The check of the open run; the status.
static int checkRunFile(const Options &options, BlockSource &source) {
  RunCheck check;
  CheckEnd end;
  return checkRun(options, source, check, end);
}

int runOxelcheck(int argc, char **argv) {
  holdStandardDescriptors();
  const char *name = argc > 0 && argv[0] != nullptr ? argv[0] : "oxelcheck";
  Options options;
  OptionError error;
  const bool wellFormed = parseOptions(argc, argv, options, error);
  // Standard error into the run (2>> run.dat) would append progress and
  // messages to it, this refusal too. Standard output is the listing's or
  // the report's, where a script would take a message for data; so nothing
  // is written anywhere, and the status alone says it.
  if (isOpenOn(STDERR_FILENO, options.path)) return ExitWriteFailed;
  if (!wellFormed) {
    if (error.reason != nullptr) reportFailure(error.text, error.reason);
    return Usage(name);
  }
  prepareOutput();
  if (options.help) return finish(writeHelp());
  if (options.version) return finish(writeVersion());
  if (options.hdf5 != nullptr) {
    if (const char *reason = hdf5Unavailable()) {
      reportFailure("--hdf5", reason);
      return ExitUsage;
    }
  }

  // A reference that cannot be used ends the run before the run is opened
  // or any output written.
  static ReferenceRun reference;
  if (options.reference != nullptr) {
    const ReferenceReadEnd read = readReference(options.reference, reference);
    if (read.readError != 0) {
      reportErrno(options.reference, read.readError);
      return ExitReadFailed;
    }
    if (read.reason[0] != '\0') {
      reportFailure(options.reference, read.reason);
      return ExitUsage;
    }
  }
  useReference(options.reference != nullptr ? &reference : nullptr);

  const char *const FileName = options.path;
  BlockSource source;
  source.setTimeout(options.timeout);
  if (const int failed = source.open(FileName)) {
    // The listing says so on standard output, as it always has; the check
    // and the export, whose standard output is a report or nothing, and
    // every face of a URL, on standard error, with the reason.
    if (options.check || options.hdf5 != nullptr || isRunUrl(FileName)) {
      reportErrno(FileName, failed);
      return readFailedStatus(failed, isRunUrl(FileName));
    }
    listReadFailed(FileName);
    return finish(ExitReadFailed);
  }
  const RunInput &input = source.input();
  // The run is never written, whatever name the page or the output is given.
  const char *intoRun = isStandardOutput(input.status)                                   ? "standard output"
                        : options.html != nullptr && isSameFile(options.html, input.status) ? options.html
                        : options.hdf5 != nullptr && isSameFile(options.hdf5, input.status) ? options.hdf5
                                                                                            : nullptr;
  if (intoRun != nullptr) {
    refuseInputAsOutput(intoRun, FileName);
    return ExitWriteFailed;
  }
  if (refuseSharedOutputs(options)) return ExitWriteFailed;
  // Only a regular file can be followed; a pipe waits for its writer anyway.
  const bool follow = options.follow && input.regular;
  if (wantProgress(options, input)) {
    // Over the bytes of the range: a range in a file is reached by a seek,
    // which reads nothing; a pipe's end is not known.
    const RangeExtent extent = extentOf(input.size, options.blocks);
    progressStart(input.regular ? extent.start : 0, input.regular && !follow ? extent.end : 0, follow);
  }
  // Followed, or watched while checked, a run ends in order at a signal.
  const bool endsInOrder = follow || (options.check && options.every > 0);
  if (endsInOrder) {
    endInOrderOnSignals();
    wholeLinesOnly();
  }
  if (follow) source.follow();
  source.observeWith(&runObserver());
  // A reader that stops early (| head) ends a filter through SIGPIPE, but a
  // page or an HDF5 file would then be lost half made: while one is asked
  // for, the broken pipe is a failed write of standard output (EPIPE), the
  // file is finished, and the status says what was lost.
  struct sigaction ignore = {}, previous = {};
  ignore.sa_handler = SIG_IGN;
  const bool keepFiles = options.html != nullptr || options.hdf5 != nullptr;
  if (keepFiles) sigaction(SIGPIPE, &ignore, &previous);
  const int status = options.hdf5 != nullptr ? exportRun(options, source)
                     : options.check         ? checkRunFile(options, source)
                                             : listRun(options, source);
  progressEnd();
  source.closeRun();
  // The rest of the report goes out before SIGPIPE is back, and before the
  // signals are: a second signal gives up what is blocked, and never ends
  // the program halfway through a line.
  const int ended = finish(status);
  if (endsInOrder) signalsAsBefore();
  if (keepFiles) sigaction(SIGPIPE, &previous, nullptr);
  return ended;
}
