#include "cli/check_run.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "check/check.h"
#include "cli/live_loop.h"
#include "cli/progress.h"
#include "cli/run_observer.h"
#include "io/errors.h"
#include "io/exit_status.h"
#include "io/follow.h"
#include "io/output_buffer.h"
#include "io/output_file.h"
#include "report/report_html.h"
#include "report/report_json.h"
#include "report/report_sink.h"
#include "report/report_text.h"

// The progress of a check in parallel, from the blocks done so far.
static std::int64_t ProgressFirst = 1;
static void progressBlocks(std::uint64_t blocks) { progressUpdate(blockOffset(ProgressFirst) + blocks * BlockSize); }

static const ReferenceRun *Reference = nullptr;

/// Writes `report` to standard output whole or not at all, after what the
/// output buffer holds; a failure is the output's.
static void writeReportWhole(const std::string &report) {
  flushOutput();
  if (outputFailed() || report.empty()) return;
  const int twin = openNonBlockingTwin(outputFd());
  const bool written = writeWithin(twin >= 0 ? twin : outputFd(), report.data(), report.size(), nullptr, true);
  const int error = errno;
  if (twin >= 0) close(twin);
  if (!written) noteOutputFailure(error);
}

void useReference(const ReferenceRun *reference) { Reference = reference; }

/// Writes the page of `facts` to `path`, whole or not at all, stamped if
/// `stamp`; 0 or the errno. A watched run's page (`watched`) is never
/// waited on for good: a FIFO is given up with the rest of the output.
static int writePage(const CheckFacts &facts, const char *path, const LiveStamp *stamp, bool watched) {
  if (watched) {
    StringSink page;
    writeHtmlReport(facts, page, stamp);
    return writePageBytes(path, page.text, true);
  }
  OutputFile page;
  if (const int error = openOutputFile(path, page)) return error;
  static char buffer[1 << 16];
  std::setvbuf(page.stream, buffer, _IOFBF, sizeof buffer);
  FileSink out(page.stream);
  writeHtmlReport(facts, out, stamp);
  return commitOutputFile(page);
}

/// How a check's pass ended, for the final page of a watched run.
static const char *endedBy(const CheckEnd &end, bool blocksGiven) {
  if (runObserver().outputGoneWith() != 0) return "standard output closed";
  switch (end.followEnd) {
    case FollowWait::Interrupted: return "a signal";
    case FollowWait::Truncated: return "the file truncated";
    case FollowWait::Replaced: return "the file replaced";
    case FollowWait::Deleted: return "the file deleted";
    case FollowWait::Grew: break;
  }
  return blocksGiven ? "the end of the blocks asked for" : "the end of the file";
}

int checkRun(const Options &options, BlockSource &source, RunCheck &check, CheckEnd &checked,
             const BlockTaker *passOn) {
  checked = CheckEnd{};
  check.computeChecksums(options.checksums);
  // Watched while it runs: snapshots of the blocks merged so far, until the pass ends.
  std::optional<LiveLoop> live;
  check.keepWindows(options.every > 0, options.tick);
  if (options.every > 0)
    live.emplace(options, [&check](CheckFacts &into) { check.snapshot(into); return true; }, source.followed(),
                 Reference, ProgressShown, [](int error) { runObserver().outputGone(error); });
  // Watched, a finished file is read in order too, so that a signal ends it
  // in order, with the report of what was read.
  if (source.regular() && !source.followed() && passOn == nullptr && !live) {
    ProgressFirst = options.blocks.first;
    checked.readError = check.checkFile(source, options.blocks, options.blocksGiven, options.threads,
                                        ProgressShown ? progressBlocks : nullptr);
  } else {
    // A pipe, a FIFO, or a followed file, which grows as it is read: one pass, in order.
    checked = check.checkStream(source, options.blocks, options.blocksGiven, passOn, options.threads);
  }
  if (live) live->stop();
  const char *runPath = source.path();
  // Every byte of a URL read: what its storage keeps is held against them.
  if (source.remote() && checked.readError == 0 && !checked.stopped && check.facts().checksumsKnown)
    check.noteStorage(source.storageChecksums());
  // Flagged against a reference, the facts are the check's own copy.
  std::unique_ptr<CheckFacts> flagged;
  if (Reference != nullptr) {
    flagged = std::make_unique<CheckFacts>();
    check.snapshot(*flagged);
    compareWithReference(*flagged, *Reference, options.tick);
  }
  const CheckFacts &facts = flagged ? *flagged : check.facts();
  // Read in order to its end, a regular file must have given what its size
  // said when it was opened; else a part of the run would pass for all of it.
  if (checked.readError == 0 && !checked.stopped && checked.followEnd != FollowWait::Interrupted &&
      source.shrankWhileRead(facts.blocks, facts.partialBytes, options.blocks))
    checked.readError = ShrankWhileRead;
  if (checked.stopped) return ExitWriteFailed;
  if (checked.readError != 0) {
    reportReadFailure(runPath, checked.readError);
    return readFailedStatus(checked.readError, source.remote());
  }
  std::optional<LiveStamp> stamp;
  if (live) {
    stamp = stampNow(options, false);
    stamp->ended = endedBy(checked, options.blocksGiven);
  }
  // A watched or followed run's report is written whole or not at all,
  // after the page: a reader never gets half a line, and a blocked reader
  // is given up (OutputAbandoned).
  const bool watched = live.has_value() || source.followed();
  OutputBufferSink buffered;
  StringSink whole;
  ReportSink &out = watched ? static_cast<ReportSink &>(whole) : buffered;
  if (options.json)
    writeJsonReport(facts, out, stamp ? &*stamp : nullptr);
  else if (options.modules)
    writeFullTextReport(facts, out);
  else
    writeTextReport(facts, out);
  if (options.html != nullptr) {
    if (const int error = writePage(facts, options.html, stamp ? &*stamp : nullptr, watched)) {
      if (error == EINTR)
        reportFailure(options.html, "still blocked after the signal: output given up");
      else
        reportErrno(options.html, error);
      return ExitWriteFailed;
    }
  }
  if (watched) writeReportWhole(whole.text);
  // A followed file that was truncated or replaced: the report of what was
  // read, then why the run ended there.
  if (const char *failure = followFailure(checked.followEnd)) {
    flushOutput();
    reportFailure(runPath, failure);
    return ExitReadFailed;
  }
  return problemCount(facts) != 0 ? ExitProblems : ExitOk;
}
