// The check of the open run: every whole block of the range counted into the
// facts, then the report on standard output and, if asked, the page.
#pragma once

#include "check/check.h"
#include "check/reference.h"
#include "cli/options.h"
#include "io/block_source.h"

/// Checks `source` with `check` as `options` ask, following it if it is
/// followed (a signal ends it in order: cli/signals.h); writes the report and the page and
/// returns the status; `end` says how the pass ended. The report is left in
/// the output buffer, for the caller to flush. With `passOn`, the blocks are
/// read in one pass, in order, and each is handed to `passOn` too; a false
/// from it ends the pass, with ExitWriteFailed and no report.
int checkRun(const Options &options, BlockSource &source, RunCheck &check, CheckEnd &end,
             const BlockTaker *passOn = nullptr);

/// The reference the next checks are flagged against (kept, not copied);
/// nullptr: none.
void useReference(const ReferenceRun *reference);
