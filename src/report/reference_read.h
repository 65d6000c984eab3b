// Reading a reference run: the --json report (format 1) of an earlier, good
// run, read whole and checked before the run itself is opened.
#pragma once

#include "check/reference.h"

struct ReferenceReadEnd {
  int readError = 0;     // the errno of a failed open or read
  char reason[160] = {}; // else, where it is not such a report, why; empty when read
};

// A reference is a report, not a run: this many bytes at the most.
inline constexpr std::size_t MaxReferenceBytes = std::size_t{256} << 20;

/// Reads the report at `path` into `reference` (which keeps `path`).
ReferenceReadEnd readReference(const char *path, ReferenceRun &reference);
