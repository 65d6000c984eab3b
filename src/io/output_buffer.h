// The listing's way out: one static buffer, written to standard output in
// large pieces. A line is formatted straight into the buffer:
//   char *p = lineStart();
//   p = putText(p, "...");
//   lineEnd(p);
// After the first failed write nothing more is written; the block loop asks
// outputFailed() and ends the run.
#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>

// Every line of the listing, plus the bytes the number formatting may store
// past its end, fits in this many bytes. The widest line is an ADC line of
// 103 bytes; listing.cpp checks every line against this at compile time.
inline constexpr std::size_t MaxLineLength = 128;

// Into a pipe or a terminal, the buffer is written out once its free space
// falls below MaxLineLength, so each write is at most this long. Into a pipe
// of OutputPipeSize, 64 KiB writes carried the most.
inline constexpr std::size_t OutputChunk = 64 * 1024;

// Into a regular file, every write but the last is exactly this long, so
// that each starts at a page-aligned offset and fills whole pages: the page
// cache takes those fastest.
inline constexpr std::size_t FileChunk = 512 * 1024;

// A pipe's default 64 KiB makes the writer and the reader take turns for
// every write; this much lets both run. The largest a user may ask is 1 MiB.
inline constexpr int OutputPipeSize = 512 * 1024;

extern char *OutputPos;        // where the next line goes
extern char *OutputFlushMark;  // past this point a line may not fit

/// Writes out everything in the buffer.
void flushOutput();

/// Writes out what a full buffer holds: all of it, or into a regular file
/// exactly FileChunk bytes, keeping the rest.
void drainOutput();

/// Room for one line of at most MaxLineLength bytes.
inline char *lineStart() {
  if (OutputPos > OutputFlushMark) drainOutput();
  return OutputPos;
}

/// Ends the line begun by lineStart(): `end` is the position after it.
inline void lineEnd(char *end) { OutputPos = end; }

/// Text of any length, such as a path.
void outputBytes(const char *data, std::size_t length);

/// The text of a string literal, without its terminating NUL.
template <std::size_t N>
inline void outputText(const char (&text)[N]) { outputBytes(text, N - 1); }

/// True once a write to the listing's file descriptor has failed.
bool outputFailed();

/// The errno of the first failed write, 0 if none failed.
int outputError();

/// Sends the listing to `fd` (standard output by default), in OutputChunk
/// pieces, and forgets any earlier failure and unwritten text. For tests and
/// the fuzzer.
void setOutputFd(int fd);

/// Fits the writes to what standard output is: a regular file is written
/// in FileChunk pieces; a pipe is enlarged to OutputPipeSize (where that is
/// not allowed it stays as it is).
void prepareOutput();

/// From here on, into a pipe, each write of the buffer (whole lines) goes
/// out whole or not at all and never blocks for good (writeWithin): for a
/// run that a signal may end while its reader has stopped reading.
void wholeLinesOnly();

/// Set, from a signal handler, when output that is still blocked is to be
/// given up: writeAll then fails with EINTR instead of waiting on.
extern volatile sig_atomic_t OutputAbandoned;

/// Writes all `length` bytes to `fd`, retrying short writes and waiting
/// while a non-blocking `fd` is full; false on error, with errno set, or
/// once OutputAbandoned is set.
bool writeAll(int fd, const char *data, std::size_t length);

/// The descriptor the listing and the report go to.
int outputFd();

/// Notes that the output failed with `error` elsewhere (a live view's
/// writer): from here on outputFailed() is true. From the thread that writes.
void noteOutputFailure(int error);

/// Opens a descriptor of its own on the pipe or FIFO `fd` is, with
/// O_NONBLOCK, so that a write to it never blocks whatever else writes to
/// `fd`; -1 where `fd` is no pipe or FIFO (or has no reader: errno ENXIO).
int openNonBlockingTwin(int fd);

/// Set, from a signal handler, once the run is to end: from then on every
/// writeWithin goes out whole or not at all.
extern volatile sig_atomic_t OutputEnding;

/// Writes all `length` bytes to `fd` without ever blocking for good: it
/// waits in short slices until the output takes more. With `whole` (or
/// once OutputEnding is set), into a pipe it waits until the pipe has room
/// for all of it (or is empty, for more than it holds), so that what is
/// written is whole or nothing. False, with errno set, on error, or (EINTR)
/// once `*giveUp` or OutputAbandoned is set before the bytes are out. On a
/// descriptor of openNonBlockingTwin.
bool writeWithin(int fd, const char *data, std::size_t length, const std::atomic<bool> *giveUp, bool whole);
