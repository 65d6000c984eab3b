// The export's threads. The calling thread hands over blocks in batches of
// a few, or, from a regular file, the workers read the batches themselves by
// their position; whichever worker is free walks a batch into its rows; one thread
// lays the rows into the file's chunks in block order and hands each on;
// whichever worker is free shuffles and deflates it; one thread writes the
// chunks in the order they were laid. Every queue between them is bounded,
// so that memory stays flat however long the run and however slow the
// disk; and what reaches the file, and in which order, does not depend on
// the threads: the same run gives the same bytes for any number of them.
// Where no thread can be had, the calling thread does it all.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "export/hdf5_export.h"
#include "export/hdf5_layout.h"

class ExportPipeline {
 public:
  /// Writes into `file` (laid out) at deflate level `level` (0: none),
  /// with `workers` threads for the walk and the compression (at least 1).
  ExportPipeline(Hdf5File &file, unsigned level, unsigned workers);
  /// Abandons what is left, unless finished.
  ~ExportPipeline();
  ExportPipeline(const ExportPipeline &) = delete;
  ExportPipeline &operator=(const ExportPipeline &) = delete;

  /// Adds the rows of whole block `number`, in order; false once the file
  /// cannot be written.
  bool block(const std::uint32_t *block, std::int64_t number);

  /// Adds the rows of the `count` whole blocks from block `first`, each
  /// batch of them read by the worker that walks it, with `reader`, and its
  /// checksums appended to `sums` in block order where that is given. Once
  /// every block is in, returns true; false once a read failed (`readError`
  /// says how) or the file cannot be written.
  bool readBlocks(const Hdf5Reader &reader, std::int64_t first, std::int64_t count, Checksums *sums, int &readError);

  /// Writes the rest, the last chunks cut to the rows, and stops the
  /// threads; false if a write failed.
  bool finish();

  /// Stops the threads at once, leaving the file as it is.
  void abandon();

  /// The first failure: the errno its call left (0 if none), and its reason if ours.
  int error() const;
  const char *reason() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};
