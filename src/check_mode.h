// oxelcheck --check: opens the file, runs the check over every whole block,
// writes the report, and gives the status.
#pragma once

#include "options.h"

// Exit status of a check that found at least one problem.
inline constexpr int ExitProblems = 2;

/// The check of options.path; returns the exit status.
int runCheck(const Options &options);
