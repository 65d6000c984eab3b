#include "cli/check_run.h"

#include <cstdio>

#include "check/check.h"
#include "io/errors.h"
#include "io/exit_status.h"
#include "io/follow.h"
#include "io/output_buffer.h"
#include "io/output_file.h"
#include "io/progress.h"
#include "report/report_html.h"
#include "report/report_json.h"
#include "report/report_text.h"

// Megabytes: static, so that the stack stays small, and constant-initialized,
// so that a listing never touches them.
constinit static CheckFacts Facts;

// The progress of a check in parallel, from the blocks done so far.
static std::int64_t ProgressFirst = 1;
static void progressBlocks(std::uint64_t blocks) { progressUpdate(blockOffset(ProgressFirst) + blocks * BlockSize); }

/// Writes the page of Facts to `path`, whole or not at all; 0 or the errno.
static int writePage(const char *path) {
  OutputFile page;
  if (const int error = openOutputFile(path, page)) return error;
  static char buffer[1 << 16];
  std::setvbuf(page.stream, buffer, _IOFBF, sizeof buffer);
  FileSink out(page.stream);
  writeHtmlReport(Facts, out);
  return commitOutputFile(page);
}

static CheckEnd LastEnd;

const CheckFacts &checkedFacts() { return Facts; }
const CheckEnd &checkedEnd() { return LastEnd; }

int checkRun(const Options &options, const RunInput &input, bool follow, BlockHandler also) {
  CheckEnd checked;
  Facts.noChecksums = !options.checksums;
  if (input.regular && !follow && also == nullptr) {
    ProgressFirst = options.blocks.first;
    checked.readError = checkFile(Facts, FileName, fileno(InStream), input.size, options.blocks, options.blocksGiven,
                                  options.threads, ProgressShown ? progressBlocks : nullptr);
  } else {
    // A pipe, a FIFO, or a followed file, which grows as it is read: one pass, in order.
    checked = checkStream(Facts, FileName, options.blocks, options.blocksGiven, input.regular, follow, also,
                          options.threads);
  }
  // Read in order to its end, a regular file must have given what its size
  // said when it was opened; else a part of the run would pass for all of it.
  if (input.regular && !follow && checked.readError == 0 && !checked.stopped &&
      shrankWhileRead(Facts.blocks, Facts.partialBytes, options.blocks, input.size))
    checked.readError = ShrankWhileRead;
  LastEnd = checked;
  if (checked.stopped) return ExitWriteFailed;
  if (checked.readError != 0) {
    reportReadFailure(FileName, checked.readError);
    return ExitReadFailed;
  }
  OutputBufferSink out;
  if (options.json)
    writeJsonReport(Facts, out);
  else
    writeTextReport(Facts, out);
  if (options.html != nullptr) {
    if (const int error = writePage(options.html)) {
      reportErrno(options.html, error);
      return ExitWriteFailed;
    }
  }
  // A followed file that was truncated or replaced: the report of what was
  // read, then why the run ended there.
  if (const char *failure = followFailure(checked.followEnd)) {
    flushOutput();
    reportFailure(FileName, failure);
    return ExitReadFailed;
  }
  return problemCount(Facts) != 0 ? ExitProblems : ExitOk;
}
