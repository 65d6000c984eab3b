#include "cli/export_run.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "check/check.h"
#include "cli/check_run.h"
#include "cli/progress.h"
#include "export/hdf5_export.h"
#include "export/hdf5_run.h"
#include "io/errors.h"
#include "io/exit_status.h"
#include "io/output_file.h"
#include "oxelcheck_version.h"

/// Says why `path` cannot be written and leaves nothing under its name.
static int failed(Hdf5Export &writer, OutputFile &file, const char *path, const char *reason) {
  writer.abandon();
  abandonOutputFile(file);
  reportFailure(path, reason);
  return ExitWriteFailed;
}

int exportRun(const Options &options, BlockSource &run) {
  const char *runPath = run.path();
  OutputFile file;
  if (const int error = openOutputName(options.hdf5, file)) {
    reportFailure(options.hdf5, error == EINVAL ? "not a regular file: an HDF5 file is written to a file" : std::strerror(error));
    return ExitWriteFailed;
  }
  const char *reason = nullptr;
  const Hdf5Source source = {runPath, options.blocks.first, options.compression, options.threads, OxelcheckVersion};
  Hdf5Export writer;
  if (const int error = writer.open(file.temporary, source, reason))
    return failed(writer, file, options.hdf5, reason != nullptr ? reason : std::strerror(error));

  // One pass: with --check, the check reads the blocks and hands each on.
  int status = ExitOk;
  ExportRead read;
  if (options.check) {
    RunCheck check;
    CheckEnd checked;
    const BlockTaker passOn = BlockTaker::of(writer);
    status = checkRun(options, run, check, checked, &passOn);
    read.end.readError = checked.readError;
    read.end.stopped = checked.stopped;
    read.totals.blocks = check.facts().blocks;
    read.totals.partialBytes = check.facts().partialBytes;
    read.totals.size = check.facts().size;
    read.totals.sums = check.facts().checksums;
    read.totals.sumsKnown = check.facts().checksumsKnown;
    const TimelineDerived &t = check.facts().timeline;
    read.totals.goodTimeGiven = true;
    for (std::size_t i = 0; i < std::min<std::uint64_t>(t.goodSpans, KeptGoodSpans); ++i) {
      read.totals.goodTime.push_back(t.good[i].from);
      read.totals.goodTime.push_back(t.good[i].to);
    }
  } else {
    // A progress line is drawn by the reads in order.
    read = exportBlocks(writer, run, options.blocks, options.checksums, ProgressShown);
    if (read.end.readError != 0) reportReadFailure(runPath, read.end.readError);
  }
  // A failed read leaves nothing under the name: the file would hold a part
  // of the run as if it were all of it.
  if (read.end.readError != 0) {
    writer.abandon();
    abandonOutputFile(file);
    return readFailedStatus(read.end.readError, run.remote());
  }
  if (read.end.stopped) {
    finishExport(writer, read.totals, reason);
    return failed(writer, file, options.hdf5, reason != nullptr ? reason : "the HDF5 library could not write it");
  }
  if (const int error = finishExport(writer, read.totals, reason))
    return failed(writer, file, options.hdf5, reason != nullptr ? reason : std::strerror(error));
  if (const int error = commitOutputFile(file)) {
    reportErrno(options.hdf5, error);
    return ExitWriteFailed;
  }
  // A followed file truncated or replaced: what was read is in the file;
  // the check has said why the run ended there, the export says it here.
  if (!options.check) {
    if (const char *failure = followFailure(read.end.followEnd)) {
      reportFailure(runPath, failure);
      return ExitReadFailed;
    }
  }
  return status;
}
