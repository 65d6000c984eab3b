// A run's blocks into an HDF5 writer, with the rules every face shares: the
// blocks of a range, every byte's checksums where the range is the whole
// run, the run's size as the reads found it, and a file that shrank while
// it was read told as a failed read. The program's --hdf5 and Python's
// write_hdf5 both export through here.
#pragma once

#include <cstdint>
#include <vector>

#include "export/hdf5_export.h"
#include "io/block_source.h"
#include "io/checksums.h"

// What the file's root attributes say of the run read.
struct ExportTotals {
  std::int64_t blocks = 0;         // whole blocks written
  std::uint64_t partialBytes = 0;  // then left, of a partial block
  std::uint64_t size = 0;          // the run's size; for a pipe, the bytes read
  Checksums sums;                  // of every byte, where sumsKnown
  bool sumsKnown = false;
  bool goodTimeGiven = false;      // the check's good time, [from, to] pairs, for /good_time
  std::vector<double> goodTime;
};

// How the blocks were read: a pass in order's end, as a pass by position
// would have told it, and the totals.
struct ExportRead {
  BlockLoopEnd end;
  ExportTotals totals;
};

/// True if `range` with checksums `wanted` covers every byte of the run:
/// then the file carries the run's checksums.
bool checksumsCoverRun(BlockRange range, bool wanted);

/// Hands the blocks of `range` of `run` to `writer`. A regular file whose
/// blocks are there, neither followed nor `inOrder`, is read by the
/// writer's threads by position, so that no one thread that reads it all
/// holds the rest back on a busy machine; anything else in order. A file
/// that shrank while it was read ends with end.readError ShrankWhileRead.
ExportRead exportBlocks(Hdf5Export &writer, BlockSource &run, BlockRange range, bool checksums, bool inOrder);

/// Ends the file with `totals` in its root attributes and closes it: 0, or
/// nonzero with `reason` set.
int finishExport(Hdf5Export &writer, const ExportTotals &totals, const char *&reason);
