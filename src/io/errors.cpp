#include "io/errors.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "io/block_source.h"
#include "io/follow.h"
#include "io/output_buffer.h"

void reportFailure(const char *what, const char *reason) {
  static const char Head[] = "oxelcheck: ";
  // Nothing more can be done if standard error is gone: the status says it.
  (void)(writeAll(STDERR_FILENO, Head, sizeof Head - 1) && writeAll(STDERR_FILENO, what, std::strlen(what)) &&
         writeAll(STDERR_FILENO, ": ", 2) && writeAll(STDERR_FILENO, reason, std::strlen(reason)) &&
         writeAll(STDERR_FILENO, "\n", 1));
}

void reportOutputLost(int error) {
  // EINTR is what a followed run gives up its blocked output with.
  reportFailure("write error", error == EINTR ? "still blocked after the signal: output given up" : std::strerror(error));
}

void refuseInputAsOutput(const char *output, const char *input) {
  static const char Head[] = "oxelcheck: ";
  static const char Middle[] = ": is the input file ";
  static const char Tail[] = ": not written over\n";
  (void)(writeAll(STDERR_FILENO, Head, sizeof Head - 1) && writeAll(STDERR_FILENO, output, std::strlen(output)) &&
         writeAll(STDERR_FILENO, Middle, sizeof Middle - 1) && writeAll(STDERR_FILENO, input, std::strlen(input)) &&
         writeAll(STDERR_FILENO, Tail, sizeof Tail - 1));
}

void refuseSharedOutput(const char *output, const char *other) {
  static const char Middle[] = "is also ";
  static const char Tail[] = ": one would replace the other";
  char reason[256];
  std::snprintf(reason, sizeof reason, "%s%s%s", Middle, other, Tail);
  reportFailure(output, reason);
}

void reportErrno(const char *what, int error) { reportFailure(what, std::strerror(error)); }

void reportReadFailure(const char *path, int error) {
  if (error == ShrankWhileRead)
    reportFailure(path, "the file shrank while it was read");
  else
    reportErrno(path, error);
}

const char *followFailure(FollowWait wait) {
  switch (wait) {
    case FollowWait::Truncated: return "truncated while being followed";
    case FollowWait::Replaced: return "replaced while being followed";
    default: return nullptr;
  }
}
