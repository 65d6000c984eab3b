#include "listing/listing_run.h"

#include "io/errors.h"
#include "io/exit_status.h"
#include "io/output_buffer.h"
#include "listing/item_decoder.h"
#include "listing/listing.h"

const char *FileName = DefaultFileName;
std::FILE *InStream = nullptr;
alignas(8) std::uint32_t DataBuffer[BlockWords];
const std::size_t count = BlockSize;

void printbufferL(const std::uint32_t *words, std::int32_t bytes) {
  listBufferLength(bytes);
  listDumpStart();
  // Shows 128 / 8 = 16 lines whatever `bytes` says, so `words` must hold DumpWords words.
  for (std::size_t i = 0; i < DumpWords; i += DumpWordsPerLine) listDumpLine(words + i);
}

namespace {

/// The listing of one whole block: head dump, length, items.
bool listBlock(void *, const std::uint32_t *block, std::int64_t) {
  printbufferL(block, static_cast<std::int32_t>(count));
  const std::int32_t DataLength = dataLength(block);
  listDataLength(DataLength);
  checkDATAbuffer(payload(block), DataLength);
  // False stops the loop, and listBlocks then returns ExitWriteFailed without a summary.
  return !outputFailed();
}

}  // namespace

int listBlocks(BlockSource &source, BlockRange range) {
  FileName = source.path();
  InStream = source.stream();
  // What is listed so far goes out before a followed file's wait.
  const BlockLoopEnd end = source.readInOrder({listBlock, nullptr, [](void *) { flushOutput(); }}, range, DataBuffer);
  if (end.stopped) return ExitWriteFailed;
  // A URL's failure has a reason a file's never gave: standard error names
  // it, and no summary counts the blocks as if they were the run's.
  if (end.readError != 0 && source.remote()) {
    flushOutput();
    reportReadFailure(FileName, end.readError);
    return readFailedStatus(end.readError, true);
  }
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
