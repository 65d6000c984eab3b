#include "check_mode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "block_loop.h"
#include "block_reader.h"
#include "check.h"
#include "output_buffer.h"
#include "progress.h"
#include "report_text.h"

// Megabytes: static, so that the stack stays small, and constant-initialized,
// so that a listing never touches them.
constinit static CheckFacts Facts;

/// "oxelcheck: PATH: REASON" on standard error.
static void reportError(const char *path, int error) {
  static const char Head[] = "oxelcheck: ";
  const char *reason = std::strerror(error);
  (void)(writeAll(STDERR_FILENO, Head, sizeof Head - 1) && writeAll(STDERR_FILENO, path, std::strlen(path)) &&
         writeAll(STDERR_FILENO, ": ", 2) && writeAll(STDERR_FILENO, reason, std::strlen(reason)) &&
         writeAll(STDERR_FILENO, "\n", 1));
}

/// Whether to draw the progress line: asked for, or by default when a person
/// watches standard error and the file's size says how far there is to go.
static bool wantProgress(ProgressChoice choice, bool sizeKnown) {
  if (choice != ProgressChoice::Auto) return choice == ProgressChoice::On;
  return sizeKnown && isatty(STDERR_FILENO);
}

static void progressBlocks(std::uint64_t blocks) { progressUpdate(blocks * BlockSize); }

int runCheck(const Options &options) {
  FileName = options.path;
  InStream = std::fopen(FileName, "r");
  if (InStream == nullptr) {
    reportError(FileName, errno);
    return ExitReadFailed;
  }
  std::setvbuf(InStream, nullptr, _IONBF, 0);
  struct stat status;
  const bool sizeKnown = fstat(fileno(InStream), &status) == 0 && S_ISREG(status.st_mode);
  const std::uint64_t size = fileSize(InStream);

  const bool parallel = sizeKnown;
  const std::int64_t blocks = static_cast<std::int64_t>(size / BlockSize);
  startCheck(Facts, FileName, 1, blocks);
  if (wantProgress(options.progress, sizeKnown)) progressStart(size, 0);
  int readError = 0;
  std::int64_t checked = 0;
  std::uint64_t partial = 0;
  if (parallel) {
    const unsigned threads = options.threads != 0 ? options.threads : checkThreadsFor(blocks);
    readError = checkInParallel(fileno(InStream), 1, blocks, threads,
                                ProgressShown ? progressBlocks : nullptr);
    checked = blocks;
    partial = size % BlockSize;
  } else {
    const BlockLoopEnd end = readBlocks(checkBlock);
    readError = end.readError;
    checked = end.blocks;
    partial = end.lastRead;
  }
  progressEnd();
  std::fclose(InStream);
  InStream = nullptr;
  if (readError != 0) {
    reportError(FileName, readError);
    return ExitReadFailed;
  }
  finishCheck(Facts, checked, partial, sizeKnown ? size : static_cast<std::uint64_t>(checked) * BlockSize + partial,
              sizeKnown);
  writeTextReport(Facts);
  flushOutput();
  if (outputFailed()) {
    errno = outputError();
    reportError("write error", outputError());
    return ExitWriteFailed;
  }
  return problemCount(Facts) != 0 ? ExitProblems : ExitOk;
}
