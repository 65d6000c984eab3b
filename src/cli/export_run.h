// The HDF5 export of the open run: every walked item of the range as column
// tables in a file, written whole or not at all; with --check, the check's
// report from the same single pass.
#pragma once

#include "cli/options.h"
#include "io/block_source.h"

/// Exports `run` to options.hdf5, following it if it is followed; returns
/// the status (the check's, with --check).
int exportRun(const Options &options, BlockSource &run);
