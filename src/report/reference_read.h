// Reading a reference run: the --json report (format 1) of an earlier, good
// run, read whole and checked before the run itself is opened.
#pragma once

#include "check/reference.h"

struct ReferenceReadEnd {
  int readError = 0;     // the errno of a failed open or read (ENOMEM where memory ran out)
  char reason[160] = {}; // else, where it is not such a report, why; empty when read
};

// A reference is a report, not a run: this many bytes at the most. A report
// of 64 modules with every count at its widest (20 digits) and every
// finding's places kept is under 6 MiB; this leaves room for one indented
// anew by another tool.
inline constexpr std::size_t MaxReferenceBytes = std::size_t{16} << 20;

/// Reads the report at `path` into `reference` (which keeps `path`).
ReferenceReadEnd readReference(const char *path, ReferenceRun &reference);
