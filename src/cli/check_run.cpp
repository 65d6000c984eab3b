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

// The progress of a check in parallel, from the blocks done so far.
static std::int64_t ProgressFirst = 1;
static void progressBlocks(std::uint64_t blocks) { progressUpdate(blockOffset(ProgressFirst) + blocks * BlockSize); }

/// Writes the page of `facts` to `path`, whole or not at all; 0 or the errno.
static int writePage(const CheckFacts &facts, const char *path) {
  OutputFile page;
  if (const int error = openOutputFile(path, page)) return error;
  static char buffer[1 << 16];
  std::setvbuf(page.stream, buffer, _IOFBF, sizeof buffer);
  FileSink out(page.stream);
  writeHtmlReport(facts, out);
  return commitOutputFile(page);
}

int checkRun(const Options &options, BlockSource &source, RunCheck &check, CheckEnd &checked,
             const BlockTaker *also) {
  checked = CheckEnd{};
  check.computeChecksums(options.checksums);
  if (source.regular() && !source.followed() && also == nullptr) {
    ProgressFirst = options.blocks.first;
    checked.readError = check.checkFile(source, options.blocks, options.blocksGiven, options.threads,
                                        ProgressShown ? progressBlocks : nullptr);
  } else {
    // A pipe, a FIFO, or a followed file, which grows as it is read: one pass, in order.
    checked = check.checkStream(source, options.blocks, options.blocksGiven, also, options.threads);
  }
  const CheckFacts &facts = check.facts();
  const char *runPath = source.path();
  // Read in order to its end, a regular file must have given what its size
  // said when it was opened; else a part of the run would pass for all of it.
  if (source.regular() && !source.followed() && checked.readError == 0 && !checked.stopped &&
      shrankWhileRead(facts.blocks, facts.partialBytes, options.blocks, source.input().size))
    checked.readError = ShrankWhileRead;
  if (checked.stopped) return ExitWriteFailed;
  if (checked.readError != 0) {
    reportReadFailure(runPath, checked.readError);
    return ExitReadFailed;
  }
  OutputBufferSink out;
  if (options.json)
    writeJsonReport(facts, out);
  else
    writeTextReport(facts, out);
  if (options.html != nullptr) {
    if (const int error = writePage(facts, options.html)) {
      reportErrno(options.html, error);
      return ExitWriteFailed;
    }
  }
  // A followed file that was truncated or replaced: the report of what was
  // read, then why the run ended there.
  if (const char *failure = followFailure(checked.followEnd)) {
    flushOutput();
    reportFailure(runPath, failure);
    return ExitReadFailed;
  }
  return problemCount(facts) != 0 ? ExitProblems : ExitOk;
}
