// The HDF5 file's layout, made from the table of columns: a group a kind of
// row, a chunked dataset a column, each with its doc; the chunks written
// whole, as our threads filtered them; the root attributes at the end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "export/hdf5_handle.h"
#include "format/column_table.h"

// Rows in a chunk: 512 KiB of the widest column, the size readers like.
inline constexpr std::size_t ChunkRows = 65536;

/// Bytes of one chunk of column `c`.
constexpr std::size_t chunkBytes(const ColumnSpec &c) { return ChunkRows * rowBytes(c); }

struct Hdf5Dataset {
  Hdf5Handle id;
  std::uint64_t extent = 0;  // rows the dataset has so far, a chunk at a time
};

/// The open file. Its members close in the reverse of their order: the
/// datasets, the groups, then the file.
struct Hdf5File {
  Hdf5Handle file;
  Hdf5Handle groups[Groups];
  Hdf5Dataset datasets[Groups][MaxColumns];

  /// Closes everything, the file last; false if its close failed.
  bool close();
};

/// What the root attributes say of the run and the program.
struct RootAttributes {
  const char *source;          // the run's path as given
  std::uint64_t sourceSize;    // its size; for a pipe, the bytes read
  std::int64_t firstBlock, blocks;
  std::uint64_t partialBytes;
  const char *programVersion;
  // The run's checksums, eight hexadecimal digits; nullptr where not every byte of it was read.
  const char *adler32, *crc32c;
};

/// Creates `path` with every group and dataset, filtered by shuffle and
/// deflate at `level` (none at 0). Returns 0, or an errno-like code and
/// `reason`; on failure nothing stays open.
int createLayout(Hdf5File &out, const char *path, unsigned level, const char *&reason);

/// Writes the chunk of column `column` of group `group` that begins at row
/// `firstRow` and holds `rows` rows (ChunkRows but in the last chunk),
/// `bytes` bytes as filtered; the dataset grows to hold its rows.
bool writeChunk(Hdf5File &out, std::size_t group, std::size_t column, std::uint64_t firstRow, std::size_t rows,
                const void *data, std::size_t bytes);

/// Sets each dataset of group `group` to `rows`: nothing to do where its
/// last chunk was written with its rows, as it always is.
bool cutToRows(Hdf5File &out, std::size_t group, std::uint64_t rows);

/// Writes the root attributes.
bool writeRootAttributes(Hdf5File &out, const RootAttributes &a);

/// Writes /good_time: `count` rows of [from, to] seconds of good time since
/// the run's first SYNC100, float64, from `spans` (2 * count values).
bool writeGoodTime(Hdf5File &out, const double *spans, std::size_t count);
