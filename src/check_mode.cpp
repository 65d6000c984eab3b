#include "check_mode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "block_loop.h"
#include "block_reader.h"
#include "check.h"
#include "errors.h"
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

/// Whether to draw the progress line: asked for, or by default when a person
/// watches standard error and the file's size says how far there is to go.
static bool wantProgress(ProgressChoice choice, bool sizeKnown) {
  if (choice != ProgressChoice::Auto) return choice == ProgressChoice::On;
  return sizeKnown && isatty(STDERR_FILENO);
}

static void progressBlocks(std::uint64_t blocks) { progressUpdate(blocks * BlockSize); }

/// What a pass over the blocks ended with.
struct Checked {
  std::int64_t blocks = 0;
  std::uint64_t partial = 0;   // bytes of a partial final block in the range
  std::uint64_t read = 0;      // bytes read, where the size is not known
  std::uint64_t size = 0;      // a regular file's size, as the blocks were counted against it
  int readError = 0;
  FollowWait followEnd = FollowWait::Grew;
};

/// A regular file that stands still: its blocks in parallel, by pread.
static Checked checkFile(const Options &options, std::uint64_t size) {
  const BlockRange range = options.blocks;
  const std::int64_t whole = static_cast<std::int64_t>(size / BlockSize);
  const std::int64_t last = std::min(range.last, whole);
  Checked checked;
  checked.size = size;
  checked.blocks = last >= range.first ? last - range.first + 1 : 0;
  // The partial block, if any, is block whole + 1.
  if (range.first <= whole + 1 && range.last >= whole + 1) checked.partial = size % BlockSize;
  startCheck(Facts, FileName, range.first, checked.blocks);
  if (wantProgress(options.progress, true)) progressStart(static_cast<std::uint64_t>(checked.blocks) * BlockSize, 0);
  const unsigned threads = options.threads != 0 ? options.threads : checkThreadsFor(checked.blocks);
  checked.readError = checkInParallel(fileno(InStream), range.first, checked.blocks, threads,
                                      ProgressShown ? progressBlocks : nullptr);
  return checked;
}

/// A pipe, a FIFO, or a file being followed: one pass, in order.
static Checked checkStream(const Options &options, bool follow) {
  startCheck(Facts, FileName, options.blocks.first, 0);
  // A followed file is watched as a file is; a pipe's progress only when asked.
  if (follow ? wantProgress(options.progress, true) : options.progress == ProgressChoice::On)
    progressStart(fileSize(InStream), follow ? blockOffset(options.blocks.first) : 0, follow);
  if (follow) followStart(fileno(InStream), FileName);
  const BlockLoopEnd end = readBlocks(checkBlock, options.blocks, follow);
  if (follow) followEnd();
  Checked checked;
  checked.blocks = end.blocks;
  checked.partial = end.lastRead;
  checked.read = end.skipped + static_cast<std::uint64_t>(end.blocks) * BlockSize + end.lastRead;
  checked.readError = end.readError;
  checked.followEnd = end.followEnd;
  // Where the reads came short, the file ended there; a range that ended
  // first leaves the file's size as it is now.
  const std::uint64_t reached =
      static_cast<std::uint64_t>(options.blocks.first - 1 + end.blocks) * BlockSize + end.lastRead;
  checked.size = end.shortRead ? reached : fileSize(InStream);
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

int runCheck(const Options &options) {
  FileName = options.path;
  InStream = std::fopen(FileName, "r");
  if (InStream == nullptr) {
    reportErrno(FileName, errno);
    return ExitReadFailed;
  }
  std::setvbuf(InStream, nullptr, _IONBF, 0);
  struct stat input;
  if (fstat(fileno(InStream), &input) != 0) {
    reportErrno(FileName, errno);
    return ExitReadFailed;
  }
  // The run is never written, whatever name the page or the report is given.
  if (isStandardOutput(input) || (options.html != nullptr && isSameFile(options.html, input))) {
    refuseInputAsOutput(isStandardOutput(input) ? "standard output" : options.html, FileName);
    std::fclose(InStream);
    InStream = nullptr;
    return ExitWriteFailed;
  }
  const bool regular = S_ISREG(input.st_mode);
  // A followed file grows as it is read: one pass, in order.
  const bool follow = options.follow && regular;
  const Checked checked = regular && !follow ? checkFile(options, fileSize(InStream)) : checkStream(options, follow);
  progressEnd();
  const std::uint64_t size = regular ? checked.size : checked.read;
  std::fclose(InStream);
  InStream = nullptr;
  if (checked.readError == ShrankWhileRead) {
    reportFailure(FileName, "the file shrank while it was read");
    return ExitReadFailed;
  }
  if (checked.readError != 0) {
    reportErrno(FileName, checked.readError);
    return ExitReadFailed;
  }
  Facts.rangeAsked = options.rangeGiven;
  finishCheck(Facts, checked.blocks, checked.partial, size, regular);
  if (options.json)
    writeJsonReport(Facts);
  else
    writeTextReport(Facts);
  flushOutput();
  if (outputFailed()) {
    reportOutputLost(outputError());
    return ExitWriteFailed;
  }
  if (options.html != nullptr) {
    if (const int error = writePage(options.html)) {
      reportErrno(options.html, error);
      return ExitWriteFailed;
    }
  }
  // A followed file that was truncated or replaced: the report of what was
  // read, then why the run ended there.
  if (const char *failure = followFailure(checked.followEnd)) {
    reportFailure(FileName, failure);
    return ExitReadFailed;
  }
  return problemCount(Facts) != 0 ? ExitProblems : ExitOk;
}
