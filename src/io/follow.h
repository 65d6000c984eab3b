// Following a run file that is still being written: waiting at its end for
// it to grow, until SIGINT, SIGTERM or SIGHUP, or until it is truncated or
// replaced. A signal ends the run in order: what was read is summed up. If
// the output is still blocked a second after it (a reader that stopped
// reading), or at a second signal, the output is given up (OutputAbandoned).
#pragma once

#include <cstdint>

enum class FollowWait { Grew, Interrupted, Truncated, Replaced };

/// Starts following `fd`, open as `path`: watches it for growth, and makes
/// SIGINT, SIGTERM and SIGHUP end the run in order rather than at once.
void followStart(int fd, const char *path);

/// True once SIGINT, SIGTERM or SIGHUP has come.
bool followInterrupted();

/// Waits until the file has more than `wanted` bytes (the offset of the next
/// byte the reader wants), or the run is to end. `readTo` is the end of what
/// was read so far; a file shorter than that, or than it was seen before,
/// was truncated. A reader that starts past the end waits for the file to
/// reach it.
FollowWait followWait(std::uint64_t wanted, std::uint64_t readTo);

/// Stops watching.
void followEnd();
