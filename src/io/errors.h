// Messages for standard error, as any Unix tool words them.
#pragma once

#include "io/follow.h"

/// "oxelcheck: WHAT: REASON" on standard error; WHAT is the file, or what
/// failed ("write error").
void reportFailure(const char *what, const char *reason);

/// reportFailure with the text of an errno.
void reportErrno(const char *what, int error);

/// reportFailure for a failed read of the run `path`: the text of the errno
/// `error`, or that the file shrank (ShrankWhileRead).
void reportReadFailure(const char *path, int error);

/// "oxelcheck: write error: REASON" for standard output lost with `error`.
void reportOutputLost(int error);

/// "oxelcheck: OUTPUT: is the input file INPUT: not written over".
void refuseInputAsOutput(const char *output, const char *input);

/// "oxelcheck: OUTPUT: is also OTHER: one would replace the other".
void refuseSharedOutput(const char *output, const char *other);

/// The reason for a FollowWait that ended a followed run early, or nullptr.
const char *followFailure(FollowWait wait);
