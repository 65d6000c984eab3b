// Following a run file that is still being written: waiting at its end for
// it to grow, until SIGINT or SIGTERM, or until it is truncated or replaced.
#pragma once

#include <cstdint>

enum class FollowWait { Grew, Interrupted, Truncated, Replaced };

/// Starts following `fd`, open as `path`: watches it for growth, and makes
/// SIGINT and SIGTERM end the run in order rather than at once.
void followStart(int fd, const char *path);

/// True once SIGINT or SIGTERM has come.
bool followInterrupted();

/// Waits until the file has more than `position` bytes, or the run is to end.
FollowWait followWait(std::uint64_t position);

/// Stops watching.
void followEnd();
