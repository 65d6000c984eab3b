#include "check_run.h"

#include <cstdio>

#include "check.h"
#include "errors.h"
#include "exit_status.h"
#include "follow.h"
#include "output_buffer.h"
#include "output_file.h"
#include "progress.h"
#include "report_html.h"
#include "report_json.h"
#include "report_text.h"

// Megabytes: static, so that the stack stays small, and constant-initialized,
// so that a listing never touches them.
constinit static CheckFacts Facts;

/// What a pass over the blocks ended with.
struct Checked {
  std::int64_t blocks = 0;
  std::uint64_t partial = 0;   // bytes of a partial final block in the range
  std::uint64_t read = 0;      // bytes read, where the size is not known
  std::uint64_t size = 0;      // a regular file's size, as the blocks were counted against it
  int readError = 0;
  FollowWait followEnd = FollowWait::Grew;
};

// The progress of a check in parallel, from the blocks done so far.
static std::int64_t ProgressFirst = 1;
static void progressBlocks(std::uint64_t blocks) { progressUpdate(blockOffset(ProgressFirst) + blocks * BlockSize); }

/// A regular file that stands still: its blocks in parallel, by pread.
static Checked checkFile(const Options &options, std::uint64_t size) {
  const RangeExtent extent = extentOf(size, options.blocks);
  Checked checked;
  checked.size = size;
  checked.blocks = extent.blocks;
  checked.partial = extent.partialBytes;
  startCheck(Facts, FileName, options.blocks.first, checked.blocks);
  ProgressFirst = options.blocks.first;
  const unsigned threads = options.threads != 0 ? options.threads : checkThreadsFor(checked.blocks);
  checked.readError = checkInParallel(fileno(InStream), options.blocks.first, checked.blocks, threads,
                                      ProgressShown ? progressBlocks : nullptr);
  return checked;
}

/// A pipe, a FIFO, or a file being followed: one pass, in order.
static Checked checkStream(const Options &options, bool follow) {
  startCheck(Facts, FileName, options.blocks.first, 0);
  const BlockLoopEnd end = readBlocks(checkBlock, options.blocks, follow);
  Checked checked;
  checked.blocks = end.blocks;
  checked.partial = end.lastRead;
  checked.read = end.skipped + static_cast<std::uint64_t>(end.blocks) * BlockSize + end.lastRead;
  checked.readError = end.readError;
  checked.followEnd = end.followEnd;
  // Where the reads came short, the file ended there; a range that ended
  // first leaves the file's size as it is now.
  const std::uint64_t reached = blockOffset(options.blocks.first + end.blocks) + end.lastRead;
  struct stat now;
  checked.size = end.shortRead || fstat(fileno(InStream), &now) != 0 ? reached : static_cast<std::uint64_t>(now.st_size);
  return checked;
}

/// Writes the page of Facts to `path`, whole or not at all; 0 or the errno.
static int writePage(const char *path) {
  OutputFile page;
  if (const int error = openOutputFile(path, page)) return error;
  static char buffer[1 << 16];
  std::setvbuf(page.stream, buffer, _IOFBF, sizeof buffer);
  writeHtmlReport(Facts, page.stream);
  return commitOutputFile(page);
}

int checkRun(const Options &options, const RunInput &input, bool follow) {
  // A followed file grows as it is read: one pass, in order.
  const Checked checked = input.regular && !follow ? checkFile(options, input.size) : checkStream(options, follow);
  if (checked.readError == ShrankWhileRead) {
    reportFailure(FileName, "the file shrank while it was read");
    return ExitReadFailed;
  }
  if (checked.readError != 0) {
    reportErrno(FileName, checked.readError);
    return ExitReadFailed;
  }
  Facts.rangeAsked = options.rangeGiven;
  finishCheck(Facts, checked.blocks, checked.partial, input.regular ? checked.size : checked.read, input.regular);
  if (options.json)
    writeJsonReport(Facts);
  else
    writeTextReport(Facts);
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
