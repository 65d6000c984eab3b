#include "export/hdf5_run.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace {

/// A block's buffer, aligned as the reads and the checksums like it.
struct BlockBuffer {
  std::unique_ptr<std::uint32_t, decltype(&std::free)> words{
      static_cast<std::uint32_t *>(std::aligned_alloc(64, BlockSize)), &std::free};
};

// The writer's use of each block read in order, and the run's checksums on the way.
struct InOrder {
  Hdf5Export &writer;
  Checksums *sums;  // where they are wanted
  bool takeBlock(const std::uint32_t *block, std::int64_t number) {
    if (sums != nullptr) addChecksums(*sums, block, BlockSize);
    return writer.takeBlock(block, number);
  }
};

/// The writer's threads' reads of a regular file by position.
int readFromSource(void *source, std::int64_t first, std::int64_t count, std::uint32_t *into) {
  return static_cast<const BlockSource *>(source)->readBlocksAt(first, count, into);
}

/// The blocks of `range` that the regular file `run` held when it was
/// opened, read by the writer's threads each by position; `sums`, where
/// given, takes every byte from the range's first to the end. What was read
/// comes back as a pass in order would have told it.
BlockLoopEnd byPosition(Hdf5Export &writer, const BlockSource &run, BlockRange range, Checksums *sums) {
  BlockLoopEnd end;
  const RangeExtent extent = extentOf(run.input().size, range);
  const Hdf5Reader reader = {readFromSource, const_cast<BlockSource *>(&run)};
  int readError = 0;
  if (!writer.blocks(reader, range.first, extent.blocks, sums, readError)) {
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
    BlockBuffer partial;
    if (!partial.words) {
      end.readError = ENOMEM;
      return end;
    }
    end.readError = run.readBytesAt(extent.end - extent.partialBytes, partial.words.get(), extent.partialBytes);
    if (end.readError == 0 && sums != nullptr) addChecksums(*sums, partial.words.get(), extent.partialBytes);
  }
  return end;
}

}  // namespace

bool checksumsCoverRun(BlockRange range, bool wanted) {
  return wanted && range.first == 1 && range.last == BlockRange{}.last;
}

ExportRead exportBlocks(Hdf5Export &writer, BlockSource &run, BlockRange range, bool checksums, bool inOrder) {
  ExportRead read;
  ExportTotals &totals = read.totals;
  BlockLoopEnd &end = read.end;
  totals.sumsKnown = checksumsCoverRun(range, checksums);
  Checksums *sums = totals.sumsKnown ? &totals.sums : nullptr;
  if (run.regular() && !run.followed() && !inOrder && extentOf(run.input().size, range).blocks != 0) {
    end = byPosition(writer, run, range, sums);
  } else {
    BlockBuffer block;
    if (!block.words) {
      end.readError = ENOMEM;
      return read;
    }
    InOrder taker{writer, sums};
    end = run.readInOrder(BlockTaker::of(taker), range, block.words.get());
    if (sums != nullptr) addChecksums(*sums, block.words.get(), end.lastRead);
  }
  totals.blocks = end.blocks;
  totals.partialBytes = end.lastRead;
  totals.size = run.sizeRead(end, range);
  // A regular file read to its end gave what its size said.
  if (end.readError == 0 && !end.stopped && run.shrankWhileRead(end.blocks, end.lastRead, range))
    end.readError = ShrankWhileRead;
  return read;
}

int finishExport(Hdf5Export &writer, const ExportTotals &totals, const char *&reason) {
  char adler[ChecksumDigits + 1], crc[ChecksumDigits + 1];
  Hdf5Ending ending;
  ending.blocks = totals.blocks;
  ending.partialBytes = totals.partialBytes;
  ending.sourceSize = totals.size;
  if (totals.sumsKnown) {
    ending.adler32 = checksumText(adler, adler32Of(totals.sums));
    ending.crc32c = checksumText(crc, totals.sums.crc32c);
  }
  ending.goodTimeGiven = totals.goodTimeGiven;
  ending.goodTime = totals.goodTime.data();
  ending.goodTimeSpans = totals.goodTime.size() / 2;
  return writer.finish(ending, reason);
}
