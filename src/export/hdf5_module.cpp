// The HDF5 writer, a module of its own that the program loads only for
// --hdf5: the HDF5 library and the many it needs are then loaded with it,
// and the listing and the check start as lean as ever. It takes its
// interface in plain C types from hdf5_export.h; the file's layout is
// hdf5_layout's, the threads hdf5_pipeline's.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "export/hdf5_export.h"
#include "export/hdf5_layout.h"
#include "export/hdf5_pipeline.h"
#include "io/parallel.h"

namespace {

// The export's workers (the walk and the compression) at most, as asked
// (--threads' own cap is MaxThreads); and by default, one a core but for
// the three that read, plan and write, on 15 cores: the deflate is three
// quarters of the export's time, so that a 256 MiB run took 0.80 s with 12
// against 0.87 s with 8 (11 pairs), and 15 gained nothing over 12.
constexpr unsigned MaxWorkers = 16, DefaultWorkers = 12;

/// The file being written: one at a time, as the program writes it.
struct Export {
  Hdf5File file;
  std::unique_ptr<ExportPipeline> pipeline;
  Hdf5Source source{};
  bool goodTimeGiven = false;
  std::vector<double> goodTime;  // [from, to] pairs
};

// The C interface holds its file between calls; nothing below it does.
Export *Out = nullptr;

}  // namespace

extern "C" int oxelcheck_hdf5_start(const char *path, const Hdf5Source *given, const char **why) {
  const Hdf5Source &source = *given;
  const char *&reason = *why;
  // The library's clean-up at exit is not wanted: after a failed close (a
  // full disk) it closes the file again and crashes, and the caller removes
  // the file anyway. This must come before any other call into HDF5.
  H5dont_atexit();
  delete Out;
  Out = new Export();
  Out->source = source;
  const unsigned level = std::min(source.compression, 9u);
  reason = nullptr;
  // The library's own error stack is not for the user: the message is ours.
  // The setting is a thread's own: the writer makes it too.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  if (const int error = createLayout(Out->file, path, level, reason)) {
    delete Out;
    Out = nullptr;
    return error;
  }
  const unsigned threads =
      source.threads != 0 ? std::min(source.threads, MaxWorkers) : std::min(usableCores(), DefaultWorkers);
  Out->pipeline = std::make_unique<ExportPipeline>(Out->file, level, threads);
  return 0;
}

extern "C" bool oxelcheck_hdf5_block(const std::uint32_t *block, std::int64_t number) {
  return Out->pipeline->block(block, number);
}

extern "C" bool oxelcheck_hdf5_blocks(const Hdf5Reader *reader, std::int64_t first, std::int64_t count,
                                      Checksums *sums, int *readError) {
  return Out->pipeline->readBlocks(*reader, first, count, sums, *readError);
}

extern "C" int oxelcheck_hdf5_finish(std::int64_t blocks, std::uint64_t partialBytes, std::uint64_t sourceSize,
                                     const Hdf5Checksums *sums, const char **why) {
  const char *&reason = *why;
  std::unique_ptr<Export> out(Out);
  Out = nullptr;
  bool ok = out->pipeline->finish();
  int error = out->pipeline->error();
  reason = out->pipeline->reason();
  const Hdf5Source &s = out->source;
  if (ok) {
    const RootAttributes attributes = {s.path,         sourceSize,           s.firstBlock, blocks, partialBytes,
                                       s.programVersion, sums->adler32, sums->crc32c};
    errno = 0;
    if (!writeRootAttributes(out->file, attributes) ||
        (out->goodTimeGiven && !writeGoodTime(out->file, out->goodTime.data(), out->goodTime.size() / 2))) {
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

extern "C" void oxelcheck_hdf5_good_time(const double *spans, std::size_t count) {
  Out->goodTimeGiven = true;
  Out->goodTime.assign(spans, spans + 2 * count);
}

extern "C" void oxelcheck_hdf5_abandon() {
  if (Out == nullptr) return;
  Out->pipeline->abandon();
  delete Out;
  Out = nullptr;
}
