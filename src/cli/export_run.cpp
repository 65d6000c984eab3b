#include "cli/export_run.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "check/check.h"
#include "cli/check_run.h"
#include "export/hdf5_export.h"
#include "io/checksums.h"
#include "io/errors.h"
#include "io/exit_status.h"
#include "io/output_file.h"
#include "io/progress.h"
#include "oxelcheck_version.h"

/// Says why `path` cannot be written and leaves nothing under its name.
static int failed(OutputFile &file, const char *path, const char *reason) {
  hdf5Abandon();
  abandonOutputFile(file);
  reportFailure(path, reason);
  return ExitWriteFailed;
}

namespace {

// The export's use of each block read in order; alone, it reads every byte
// too, and takes the run's checksums on the way.
struct ExportBlocks {
  Checksums *sums = nullptr;  // where they are wanted
  bool takeBlock(const std::uint32_t *block, std::int64_t number) {
    if (sums != nullptr) addChecksums(*sums, block, BlockSize);
    return hdf5Block(block, number);
  }
};

/// The writer's threads' reads of a regular file by position.
int readFromSource(void *source, std::int64_t first, std::int64_t count, std::uint32_t *into) {
  return static_cast<const BlockSource *>(source)->readBlocksAt(first, count, into);
}

/// Exports the blocks of `range` that the regular file `run` held when it
/// was opened, read by the writer's own threads each by position, as the
/// check's are; `sums`, where given, takes every byte from the range's
/// first to the end. What was read comes back as a pass in order would
/// have told it.
BlockLoopEnd exportByPosition(const BlockSource &run, BlockRange range, Checksums *sums) {
  BlockLoopEnd end;
  const RangeExtent extent = extentOf(run.input().size, range);
  const Hdf5Reader reader = {readFromSource, const_cast<BlockSource *>(&run)};
  int readError = 0;
  if (!hdf5Blocks(reader, range.first, extent.blocks, sums, readError)) {
    end.readError = readError;
    end.stopped = readError == 0;
    return end;
  }
  end.blocks = extent.blocks;
  end.lastRead = extent.partialBytes;
  // The range went past the last whole block: a pass in order would have read short there.
  end.shortRead = range.first + extent.blocks <= range.last;
  // The partial block is read too, as a pass in order reads it: for its
  // checksums, and to see that the file did not shrink into it.
  if (extent.partialBytes != 0) {
    alignas(64) static std::uint32_t partial[BlockWords];
    end.readError = run.readBytesAt(extent.end - extent.partialBytes, partial, extent.partialBytes);
    if (end.readError == 0 && sums != nullptr) addChecksums(*sums, partial, extent.partialBytes);
  }
  return end;
}

}  // namespace

int exportRun(const Options &options, BlockSource &run) {
  const char *runPath = run.path();
  OutputFile file;
  if (const int error = openOutputName(options.hdf5, file)) {
    reportFailure(options.hdf5, error == EINVAL ? "not a regular file: an HDF5 file is written to a file" : std::strerror(error));
    return ExitWriteFailed;
  }
  const char *reason = nullptr;
  const Hdf5Source source = {runPath, options.blocks.first, options.compression, options.threads, OxelcheckVersion};
  if (const int error = hdf5Start(file.temporary, source, reason))
    return failed(file, options.hdf5, reason != nullptr ? reason : std::strerror(error));

  // One pass: with --check, the check reads the blocks and hands each on.
  std::int64_t blocks = 0;
  std::uint64_t partial = 0, size = 0;
  int status = ExitOk;
  BlockLoopEnd end;
  Checksums sums;
  bool sumsKnown = false;
  ExportBlocks exporting;
  const BlockTaker also = BlockTaker::of(exporting);
  if (options.check) {
    RunCheck check;
    CheckEnd checked;
    status = checkRun(options, run, check, checked, &also);
    end.readError = checked.readError;
    end.stopped = checked.stopped;
    blocks = check.facts().blocks;
    partial = check.facts().partialBytes;
    size = check.facts().size;
    sums = check.facts().checksums;
    sumsKnown = check.facts().checksumsKnown;
  } else {
    // As the check does: every byte, the partial block's too, from the first block to the end.
    sumsKnown = options.checksums && options.blocks.first == 1 && options.blocks.last == BlockRange{}.last;
    // A regular file whose blocks are there is read by the writer's threads,
    // so that no one thread that reads it all holds the rest back on a busy
    // machine; a pipe, a followed file and a progress line take it in order.
    if (run.regular() && !run.followed() && !ProgressShown &&
        extentOf(run.input().size, options.blocks).blocks != 0) {
      end = exportByPosition(run, options.blocks, sumsKnown ? &sums : nullptr);
    } else {
      alignas(64) static std::uint32_t block[BlockWords];
      if (options.checksums) exporting.sums = &sums;
      end = run.readInOrder(also, options.blocks, block);
      if (sumsKnown) addChecksums(sums, block, end.lastRead);
    }
    blocks = end.blocks;
    partial = end.lastRead;
    size = run.sizeRead(end, options.blocks);
    // As the check does: a regular file read to its end gave what its size said.
    if (end.readError == 0 && !end.stopped && run.shrankWhileRead(end.blocks, end.lastRead, options.blocks))
      end.readError = ShrankWhileRead;
    if (end.readError != 0) reportReadFailure(runPath, end.readError);
  }
  // A failed read leaves nothing under the name: the file would hold a part
  // of the run as if it were all of it.
  if (end.readError != 0) {
    hdf5Abandon();
    abandonOutputFile(file);
    return readFailedStatus(end.readError, run.remote());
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
      reportFailure(runPath, failure);
      return ExitReadFailed;
    }
  }
  return status;
}
