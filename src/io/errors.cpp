/*
 * Turns failures into one-line messages on standard error and into exit statuses. Each message is
 * a list of text pieces that goes through writeToStandardError, with names passed through Shown
 * first. Read errors narrow step by step: reportReadFailure picks out a shrunken file, reportErrno
 * a build without remote reads, and strerror words the rest. Printing and choosing the status are
 * separate calls, so a caller that needs both makes both.
 */
#include "io/errors.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "io/block_source.h"
#include "io/exit_status.h"
#include "io/remote_run.h"
#include "io/follow.h"
#include "io/output_buffer.h"
#include "report/report_format.h"

namespace {

/// A name as a message shows it: as the reports show a path, its control
/// characters and bytes that are not UTF-8 escaped (shellWord), so that a
/// name can neither move the cursor nor split the message.
class Shown {
 public:
  explicit Shown(const char *name) : name_(name) {
    if (needsEscapes(name)) shellWord(name, word_);
  }
  // The view points into this object or at the caller's name, so it must not outlive either; a
  // temporary Shown in a call's argument list lasts until that call returns.
  operator std::string_view() const { return word_.empty() ? std::string_view(name_) : std::string_view(word_); }

 private:
  const char *name_;
  std::string word_;
};

}  // namespace

void writeToStandardError(std::initializer_list<std::string_view> parts) {
  for (const std::string_view part : parts)
    if (!writeAll(STDERR_FILENO, part.data(), part.size())) return;
}

void reportFailure(const char *what, const char *reason) {
  writeToStandardError({"oxelcheck: ", Shown(what), ": ", reason, "\n"});
}

void reportOutputLost(int error) {
  // EINTR is what a followed run gives up its blocked output with.
  reportFailure("write error", error == EINTR ? "still blocked after the signal: output given up" : std::strerror(error));
}

void refuseInputAsOutput(const char *output, const char *input) {
  writeToStandardError({"oxelcheck: ", Shown(output), ": is the input file ", Shown(input), ": not written over\n"});
}

void refuseSharedOutput(const char *output, const char *other) {
  writeToStandardError({"oxelcheck: ", Shown(output), ": is also ", Shown(other), ": one would replace the other\n"});
}

void reportErrno(const char *what, int error) {
  if (error == NoRemoteReads)
    reportFailure(what, "this build reads no remote runs");
  else
    reportFailure(what, std::strerror(error));
}

int readFailedStatus(int error, bool remote) {
  // Tested before `remote`, so it gives ExitUsage either way. After it, ECONNRESET gives 20 for a
  // remote run but 16 for a local one.
  if (error == NoRemoteReads) return ExitUsage;
  if (!remote) return ExitReadFailed;
  switch (error) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH: return ExitStorageUnreachable;
    case EACCES:
    case EPERM: return ExitStorageRefused;
    case ECONNRESET: return ExitStorageLost;
    case ETIMEDOUT: return ExitStorageTimedOut;
    default: return ExitReadFailed;
  }
}

void reportReadFailure(const char *path, int error) {
  if (error == ShrankWhileRead)
    reportFailure(path, "the file shrank while it was read");
  else
    reportErrno(path, error);
}

// Grew and Interrupted give nullptr, which must not be passed to reportFailure as a reason: a
// string_view cannot be made from a null pointer.
const char *followFailure(FollowWait wait) {
  switch (wait) {
    case FollowWait::Truncated: return "truncated while being followed";
    case FollowWait::Replaced: return "replaced while being followed";
    case FollowWait::Deleted: return "deleted while being followed";
    default: return nullptr;
  }
}
