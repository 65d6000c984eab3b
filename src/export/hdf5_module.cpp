// The HDF5 writer, a module of its own that the program loads only for
// --hdf5: the HDF5 library and the many it needs are then loaded with it,
// and the listing and the check start as lean as ever. Its one entry,
// oxelcheck_hdf5_writer_table(), gives the functions of hdf5_export.h over
// a writer of their own; the file's layout is hdf5_layout's, the threads
// hdf5_pipeline's. Writers share nothing: two files can be written at once.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "export/hdf5_export.h"
#include "export/hdf5_layout.h"
#include "export/hdf5_pipeline.h"
#include "io/parallel.h"

namespace {

// The export's workers (the walk and the compression) at most, as asked
// (--threads' own cap is MaxThreads); and by default, one a core but for
// the three that read, plan and write, up to 12 (doc/performance-history.md).
constexpr unsigned MaxWorkers = 16, DefaultWorkers = 12;

}  // namespace

/// One file being written.
struct Hdf5Writer {
  Hdf5File file;
  std::unique_ptr<ExportPipeline> pipeline;
  Hdf5Source source{};
};

namespace {

Hdf5Writer *openWriter(const char *path, const Hdf5Source *given, int *error, const char **reason) {
  // The library's clean-up at exit is not wanted: after a failed close (a
  // full disk) it closes the file again and crashes, and the caller removes
  // the file anyway. This must come before any other call into HDF5.
  static std::once_flag atExit;
  std::call_once(atExit, [] { H5dont_atexit(); });
  auto out = std::make_unique<Hdf5Writer>();
  out->source = *given;
  const unsigned level = std::min(given->compression, 9u);
  *reason = nullptr;
  // The library's own error stack is not for the user: the message is ours.
  // The setting is a thread's own: the writer makes it too.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  if ((*error = createLayout(out->file, path, level, *reason)) != 0) return nullptr;
  const unsigned threads =
      given->threads != 0 ? std::min(given->threads, MaxWorkers) : std::min(usableCores(), DefaultWorkers);
  out->pipeline = std::make_unique<ExportPipeline>(out->file, level, threads);
  return out.release();
}

bool writeBlock(Hdf5Writer *out, const std::uint32_t *block, std::int64_t number) {
  return out->pipeline->block(block, number);
}

bool writeBlocks(Hdf5Writer *out, const Hdf5Reader *reader, std::int64_t first, std::int64_t count, Checksums *sums,
                 int *readError) {
  return out->pipeline->readBlocks(*reader, first, count, sums, *readError);
}

int finishWriter(Hdf5Writer *writer, const Hdf5Ending *ending, const char **why) {
  const char *&reason = *why;
  const std::unique_ptr<Hdf5Writer> out(writer);
  bool ok = out->pipeline->finish();
  int error = out->pipeline->error();
  reason = out->pipeline->reason();
  const Hdf5Source &s = out->source;
  if (ok) {
    const RootAttributes attributes = {s.path,           ending->sourceSize, s.firstBlock,    ending->blocks,
                                       ending->partialBytes, s.programVersion, ending->adler32, ending->crc32c};
    errno = 0;
    if (!writeRootAttributes(out->file, attributes) ||
        (ending->goodTimeGiven && !writeGoodTime(out->file, ending->goodTime, ending->goodTimeSpans))) {
      ok = false;
      error = errno;
    }
  }
  out->pipeline.reset();
  // The close writes what the library still holds: a full disk shows here too.
  if (!out->file.close() && ok) {
    ok = false;
    error = errno;
  }
  if (ok) return 0;
  if (reason == nullptr) reason = error != 0 ? std::strerror(error) : "the HDF5 library could not write it";
  return error != 0 ? error : EIO;
}

void abandonWriter(Hdf5Writer *writer) {
  const std::unique_ptr<Hdf5Writer> out(writer);
  out->pipeline->abandon();
}

constexpr Hdf5WriterTable Table = {openWriter, writeBlock, writeBlocks, finishWriter, abandonWriter};

}  // namespace

extern "C" __attribute__((visibility("default"))) const Hdf5WriterTable *oxelcheck_hdf5_writer_table() {
  return &Table;
}
