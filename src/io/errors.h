// Messages for standard error, as any Unix tool words them.
#pragma once

#include <initializer_list>
#include <string_view>

#include "io/follow.h"

/// Writes `parts` to standard error, one after the other, each whole; stops
/// at the first that fails (nothing more can be done if standard error is
/// gone: the status says it).
void writeToStandardError(std::initializer_list<std::string_view> parts);

/// "oxelcheck: WHAT: REASON" on standard error; WHAT is the file, or what
/// failed ("write error"). In this and the messages below, a name with a
/// control character or a byte that is not UTF-8 is shown as the reports
/// show it ($'...\033...').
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
