// A second, plain implementation of the listing: the decoding written out
// again, and every line through snprintf with its format string. It is the
// oracle for the fast formatting, and the slow side of the benchmark.
#pragma once

#include <cstdint>
#include <cstdio>

/// The whole listing of the data file open as `in`, named `name`, written to `out`.
/// Returns the exit status the program gives for the same input (0, or 16
/// after a read error).
int writeReferenceListing(std::FILE *in, const char *name, std::FILE *out);

/// The decoder's lines for one block's payload.
void writeReferenceItems(const std::uint32_t *payload, std::int32_t dataLength, std::FILE *out);
