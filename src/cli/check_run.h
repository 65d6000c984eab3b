// The check of the open run: every whole block of the range counted into the
// facts, then the report on standard output and, if asked, the page.
#pragma once

#include "io/block_reader.h"
#include "check/check.h"
#include "check/reference.h"
#include "cli/options.h"

/// Checks InStream, open on `input`, as `options` ask, following it if
/// `follow` (followStart watches it); writes the report and the page and
/// returns the status. The report is left in the output buffer, for the
/// caller to flush. With `also`, the blocks are read in one pass, in order,
/// and each is handed to `also` too; a false from it ends the pass, with
/// ExitWriteFailed and no report.
int checkRun(const Options &options, const RunInput &input, bool follow, BlockHandler also = nullptr);

/// The reference the next checks are flagged against (kept, not copied);
/// nullptr: none.
void useReference(const ReferenceRun *reference);

/// The facts of the last check, and how its pass ended.
const CheckFacts &checkedFacts();
const CheckEnd &checkedEnd();
