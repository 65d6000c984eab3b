// The run as column tables in an HDF5 file (format 1, doc/hdf5-format.md):
// /adc, /info and /blocks, one dataset a field, chunked and compressed with
// HDF5's standard shuffle and deflate filters. The blocks are walked and
// the chunks shuffled and deflated by threads of the writer's own, and
// handed to HDF5 whole, in order, so that the file is the same bytes for
// any number of threads (hdf5_pipeline.h).
//
// The writer is a module, oxelcheck-hdf5.so, built where the HDF5 library
// is found and loaded only when an HDF5 file is written (hdf5_loader.cpp).
// Its one entry gives a table of functions over an opaque writer; a writer
// is one file being written, and several can be written at once, from any
// threads. Hdf5Export holds one and closes it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/checksums.h"

struct Hdf5Source {
  const char *path;            // the run file's path as given
  std::int64_t firstBlock;     // the first block written
  unsigned compression;        // deflate level 0 (none) to 9
  unsigned threads;            // for the walk and the compression, 16 at most; 0: one a core, 12 at most
  const char *programVersion;  // this program's
};

// Reads whole blocks of a regular file by their position, from any thread:
// read(state, first, count, into) puts the `count` blocks from block
// `first` at `into` and returns 0, the errno of a failed read, or
// ShrankWhileRead (block_source.h).
struct Hdf5Reader {
  int (*read)(void *state, std::int64_t first, std::int64_t count, std::uint32_t *into);
  void *state;
};

// What the file says of the run in its root attributes, once every block is
// in: `blocks` whole blocks were written, then `partialBytes` were left;
// `sourceSize` is the run's size (for a pipe, the bytes read); the whole
// run's checksums in the JSON report's eight hexadecimal digits, nullptr
// where the bytes written are not all of it.
struct Hdf5Ending {
  std::int64_t blocks = 0;
  std::uint64_t partialBytes = 0, sourceSize = 0;
  const char *adler32 = nullptr;
  const char *crc32c = nullptr;
  // The run's good time, `goodTimeSpans` pairs of [from, to] seconds at
  // `goodTime`, written as /good_time where `goodTimeGiven` (an export
  // without the check has no such dataset).
  bool goodTimeGiven = false;
  const double *goodTime = nullptr;
  std::size_t goodTimeSpans = 0;
};

/// One file being written; the module's own.
struct Hdf5Writer;

// The module's functions, which its entry oxelcheck_hdf5_writer_table()
// gives. Every reason they set is a constant text.
struct Hdf5WriterTable {
  /// Starts writing the file `path`: the writer, or nullptr with `error`
  /// (errno-like) and `reason` set.
  Hdf5Writer *(*open)(const char *path, const Hdf5Source *source, int *error, const char **reason);
  /// Adds the rows of whole block `number`, in order; false once the file cannot be written.
  bool (*block)(Hdf5Writer *writer, const std::uint32_t *block, std::int64_t number);
  /// Adds the rows of the `count` whole blocks from block `first`, which
  /// the writer's threads read themselves with `reader`, a few each;
  /// where `sums` is given, the blocks' checksums are appended to it in
  /// block order. False if a read failed (`readError` then says how) or
  /// the file cannot be written; returns once every block is in.
  bool (*blocks)(Hdf5Writer *writer, const Hdf5Reader *reader, std::int64_t first, std::int64_t count,
                 Checksums *sums, int *readError);
  /// Writes the last chunks and the root attributes, closes the file and
  /// frees the writer. Returns 0, or an errno-like code with `reason` set.
  int (*finish)(Hdf5Writer *writer, const Hdf5Ending *ending, const char **reason);
  /// Stops the threads, closes the file as it is (for the caller to
  /// remove) and frees the writer.
  void (*abandon)(Hdf5Writer *writer);
};

/// Loads the writer, once; nullptr if it is there, else why not.
const char *hdf5Unavailable();

/// One HDF5 file being written, through the module: closed, and the file
/// left for the caller to remove, if it is dropped before finish().
class Hdf5Export {
 public:
  Hdf5Export() = default;
  ~Hdf5Export() { abandon(); }
  Hdf5Export(const Hdf5Export &) = delete;
  Hdf5Export &operator=(const Hdf5Export &) = delete;

  /// Starts writing the file `path` (a temporary file, renamed by the
  /// caller when whole). Returns 0, or an errno-like code with `reason` set.
  int open(const char *path, const Hdf5Source &source, const char *&reason);

  /// As the table's block(); a BlockTaker's takeBlock.
  bool takeBlock(const std::uint32_t *block, std::int64_t number) { return table_->block(writer_, block, number); }

  /// As the table's blocks().
  bool blocks(const Hdf5Reader &reader, std::int64_t first, std::int64_t count, Checksums *sums, int &readError) {
    return table_->blocks(writer_, &reader, first, count, sums, &readError);
  }

  /// As the table's finish(): 0, or nonzero with `reason` set.
  int finish(const Hdf5Ending &ending, const char *&reason);

  /// Gives up the file, if one is open.
  void abandon();

 private:
  const Hdf5WriterTable *table_ = nullptr;
  Hdf5Writer *writer_ = nullptr;
};
