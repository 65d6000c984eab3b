#include "cli/export_run.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "cli/check_run.h"
#include "io/checksums.h"
#include "io/errors.h"
#include "io/exit_status.h"
#include "export/hdf5_export.h"
#include "io/output_file.h"
#include "oxelcheck_version.h"

/// Says why `path` cannot be written and leaves nothing under its name.
static int failed(OutputFile &file, const char *path, const char *reason) {
  hdf5Abandon();
  abandonOutputFile(file);
  reportFailure(path, reason);
  return ExitWriteFailed;
}

// The export alone reads every byte too: the run's checksums on the way.
static Checksums ExportSums;

/// Adds the block's bytes to ExportSums, then writes its rows; a BlockHandler.
static bool sumAndExport(const std::uint32_t *block, std::int64_t number) {
  addChecksums(ExportSums, block, BlockSize);
  return hdf5Block(block, number);
}

int exportRun(const Options &options, const RunInput &input, bool follow) {
  OutputFile file;
  if (const int error = openOutputName(options.hdf5, file)) {
    reportFailure(options.hdf5, error == EINVAL ? "not a regular file: an HDF5 file is written to a file" : std::strerror(error));
    return ExitWriteFailed;
  }
  const char *reason = nullptr;
  const Hdf5Source source = {FileName, options.blocks.first, options.compression, options.threads, OxelcheckVersion};
  if (const int error = hdf5Start(file.temporary, source, reason))
    return failed(file, options.hdf5, reason != nullptr ? reason : std::strerror(error));

  // One pass: with --check, the check reads the blocks and hands each on.
  std::int64_t blocks = 0;
  std::uint64_t partial = 0, size = 0;
  int status = ExitOk;
  BlockLoopEnd end;
  Checksums sums;
  bool sumsKnown = false;
  if (options.check) {
    status = checkRun(options, input, follow, hdf5Block);
    end.readError = checkedEnd().readError;
    end.stopped = checkedEnd().stopped;
    blocks = checkedFacts().blocks;
    partial = checkedFacts().partialBytes;
    size = checkedFacts().size;
    sums = checkedFacts().checksums;
    sumsKnown = checkedFacts().checksumsKnown;
  } else {
    ExportSums = Checksums{};
    end = readBlocks(options.checksums ? sumAndExport : hdf5Block, options.blocks, follow);
    // As the check does: every byte, the partial block's left where it was read, from the first block to the end.
    sumsKnown = options.checksums && options.blocks.first == 1 && options.blocks.last == BlockRange{}.last;
    if (sumsKnown) addChecksums(ExportSums, DataBuffer, end.lastRead);
    sums = ExportSums;
    blocks = end.blocks;
    partial = end.lastRead;
    size = sizeRead(end, options.blocks, input.regular);
    // As the check does: a regular file read to its end gave what its size said.
    if (input.regular && !follow && end.readError == 0 && !end.stopped &&
        shrankWhileRead(end.blocks, end.lastRead, options.blocks, input.size))
      end.readError = ShrankWhileRead;
    if (end.readError != 0) reportReadFailure(FileName, end.readError);
  }
  // A failed read leaves nothing under the name: the file would hold a part
  // of the run as if it were all of it.
  if (end.readError != 0) {
    hdf5Abandon();
    abandonOutputFile(file);
    return ExitReadFailed;
  }
  char adler[ChecksumDigits + 1], crc[ChecksumDigits + 1];
  Hdf5Checksums attributes;
  if (sumsKnown) attributes = {checksumText(adler, adler32Of(sums)), checksumText(crc, sums.crc32c)};
  if (end.stopped) {
    hdf5Finish(blocks, partial, size, attributes, reason);
    return failed(file, options.hdf5, reason != nullptr ? reason : "the HDF5 library could not write it");
  }
  if (const int error = hdf5Finish(blocks, partial, size, attributes, reason))
    return failed(file, options.hdf5, reason != nullptr ? reason : std::strerror(error));
  if (const int error = commitOutputFile(file)) {
    reportErrno(options.hdf5, error);
    return ExitWriteFailed;
  }
  // A followed file truncated or replaced: what was read is in the file;
  // the check has said why the run ended there, the export says it here.
  if (!options.check) {
    if (const char *failure = followFailure(end.followEnd)) {
      reportFailure(FileName, failure);
      return ExitReadFailed;
    }
  }
  return status;
}
