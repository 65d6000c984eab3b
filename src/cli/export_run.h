// The HDF5 export of the open run: every walked item of the range as column
// tables in a file, written whole or not at all; with --check, the check's
// report from the same single pass.
#pragma once

#include "io/block_reader.h"
#include "cli/options.h"

/// Exports InStream, open on `input`, to options.hdf5, following it if
/// `follow`; returns the status (the check's, with --check).
int exportRun(const Options &options, const RunInput &input, bool follow);
