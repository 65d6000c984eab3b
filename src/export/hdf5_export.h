// The run as column tables in an HDF5 file (format 1, doc/hdf5-format.md):
// /adc, /info and /blocks, one dataset a field, chunked and compressed with
// HDF5's standard shuffle and deflate filters. The blocks are walked and
// the chunks shuffled and deflated by threads of our own, and handed to
// HDF5 whole, in order, so that the file is the same bytes for any number
// of threads (hdf5_pipeline.h).
//
// The writer is a module, oxelcheck-hdf5.so, built where the HDF5 library
// is found and loaded only when an HDF5 file is written (hdf5_loader.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/checksums.h"

struct Hdf5Source {
  const char *path;            // the run file's path as given
  std::int64_t firstBlock;     // the first block written
  unsigned compression;        // deflate level 0 (none) to 9
  unsigned threads;            // for the walk and the compression, 16 at most; 0: one a core, 8 at most
  const char *programVersion;  // this program's
};

/// Loads the writer, once; nullptr if it is there, else why not.
const char *hdf5Unavailable();

/// Starts writing the file `path` (a temporary file, renamed by the caller
/// when whole). Returns 0, or an errno-like code with `reason` set.
int hdf5Start(const char *path, const Hdf5Source &source, const char *&reason);

/// Adds the rows of whole block `number`, in order; a BlockHandler, so it
/// returns false once the file cannot be written.
bool hdf5Block(const std::uint32_t *block, std::int64_t number);

// Reads whole blocks of a regular file by their position, from any thread:
// read(state, first, count, into) puts the `count` blocks from block
// `first` at `into` and returns 0, the errno of a failed read, or
// ShrankWhileRead (block_source.h).
struct Hdf5Reader {
  int (*read)(void *state, std::int64_t first, std::int64_t count, std::uint32_t *into);
  void *state;
};

/// Adds the rows of the `count` whole blocks from block `first`, which the
/// writer's threads read themselves with `reader`, a chunk each, rather than
/// take them one by one from a thread that reads them all; where `sums` is
/// given, the blocks' checksums are appended to it in block order. Returns
/// false if a read failed (`readError` then says how) or the file cannot be
/// written; returns once every block is in.
bool hdf5Blocks(const Hdf5Reader &reader, std::int64_t first, std::int64_t count, Checksums *sums, int &readError);

/// The run's good time, `count` pairs of [from, to] seconds at `spans`,
/// written as /good_time when the file is finished; where it is not given
/// (an export without the check) the file has no such dataset.
void hdf5GoodTime(const double *spans, std::size_t count);

/// Gives up the file: the threads stop and it is closed as it is, for the
/// caller to remove.
void hdf5Abandon();

// The whole run's checksums for the root attributes, in the JSON report's
// eight hexadecimal digits; nullptr where the bytes written are not all of it.
struct Hdf5Checksums {
  const char *adler32 = nullptr;
  const char *crc32c = nullptr;
};

/// Writes the last chunks and the root attributes and closes the file:
/// `blocks` whole blocks were written, then `partialBytes` were left;
/// `sourceSize` is the run's size (for a pipe, the bytes read). Returns 0,
/// or nonzero with `reason` set; on failure the file is closed too.
int hdf5Finish(std::int64_t blocks, std::uint64_t partialBytes, std::uint64_t sourceSize, const Hdf5Checksums &sums,
               const char *&reason);
