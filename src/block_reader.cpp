#include "block_reader.h"

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "block_loop.h"
#include "check_mode.h"
#include "errors.h"
#include "follow.h"
#include "help.h"
#include "item_decoder.h"
#include "listing.h"
#include "options.h"
#include "output_buffer.h"
#include "output_file.h"
#include "progress.h"

static const char DefaultFileName[] = "OXEL.dat";

const char *FileName = DefaultFileName;
std::FILE *InStream = nullptr;
alignas(8) std::uint32_t DataBuffer[BlockWords];
const std::size_t count = BlockSize;

int Usage(const char *name) {
  static const char Head[] = "Usage\n";
  static const char Tail[] = " -f [file path name]\n\tfile path name is file name used to read data\n";
  // Nothing more can be done if standard error is gone: the status says it.
  (void)(writeAll(STDERR_FILENO, Head, sizeof Head - 1) && writeAll(STDERR_FILENO, name, std::strlen(name)) &&
         writeAll(STDERR_FILENO, Tail, sizeof Tail - 1));
  return ExitUsage;
}

void printbufferL(const std::uint32_t *words, std::int32_t bytes) {
  listBufferLength(bytes);
  listDumpStart();
  for (std::size_t i = 0; i < DumpWords; i += DumpWordsPerLine) listDumpLine(words + i);
}

/// Reports a lost listing on standard error.
static int writeFailed() {
  reportOutputLost(outputError());
  return ExitWriteFailed;
}

/// The listing of one whole block: head dump, length, items.
static bool listBlock(const std::uint32_t *block, std::int64_t) {
  printbufferL(block, static_cast<std::int32_t>(count));
  const std::int32_t DataLength = dataLength(block);
  listDataLength(DataLength);
  checkDATAbuffer(payload(block), DataLength);
  return !outputFailed();
}

int listBlocks(BlockRange range, bool follow) {
  const BlockLoopEnd end = readBlocks(listBlock, range, follow);
  if (end.stopped) return ExitWriteFailed;
  listSummary(end.blocks, static_cast<std::int64_t>(end.lastRead));
  if (end.readError != 0) {
    listReadFailed(FileName);
    return ExitReadFailed;
  }
  if (const char *failure = followFailure(end.followEnd)) {
    flushOutput();
    reportFailure(FileName, failure);
    return ExitReadFailed;
  }
  return ExitOk;
}

bool isRegularFile(std::FILE *stream) {
  struct stat status;
  return fstat(fileno(stream), &status) == 0 && S_ISREG(status.st_mode);
}

std::uint64_t fileSize(std::FILE *stream) {
  struct stat status;
  if (fstat(fileno(stream), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
  return static_cast<std::uint64_t>(status.st_size);
}

/// Writes out the rest of the listing and gives the run's final status.
static int finish(int status) {
  flushOutput();
  return outputFailed() ? writeFailed() : status;
}

int runOxelcheck(int argc, char **argv) {
  const char *name = argc > 0 && argv[0] != nullptr ? argv[0] : "oxelcheck";
  Options options;
  OptionError error;
  if (!parseOptions(argc, argv, options, error)) {
    if (error.reason != nullptr) reportFailure(error.text, error.reason);
    return Usage(name);
  }
  prepareOutput();
  if (options.help) return finish(writeHelp());
  if (options.version) return finish(writeVersion());
  if (options.check) return runCheck(options);

  FileName = options.path;
  InStream = std::fopen(FileName, "r");
  if (InStream == nullptr) {
    listReadFailed(FileName);
    return finish(ExitReadFailed);
  }
  // Whole-block reads go straight into DataBuffer, with no stream buffer in between.
  std::setvbuf(InStream, nullptr, _IONBF, 0);
  struct stat input;
  if (fstat(fileno(InStream), &input) == 0 && isStandardOutput(input)) {
    refuseInputAsOutput("standard output", FileName);
    std::fclose(InStream);
    InStream = nullptr;
    return ExitWriteFailed;
  }
  listReadingFrom(FileName);
  // Only a regular file can be followed; a pipe waits for its writer anyway.
  const bool regular = isRegularFile(InStream);
  const bool follow = options.follow && regular;
  // The listing shows progress only when asked: by default its standard
  // error holds nothing but a failure. A range in a file is reached by a
  // seek, which reads nothing.
  if (options.progress == ProgressChoice::On)
    progressStart(fileSize(InStream), regular ? blockOffset(options.blocks.first) : 0, follow);
  if (follow) followStart(fileno(InStream), FileName);
  const int status = listBlocks(options.blocks, follow);
  if (follow) followEnd();
  progressEnd();
  std::fclose(InStream);
  InStream = nullptr;
  return finish(status);
}
