// The exit statuses, one for each way a run can end.
#pragma once

inline constexpr int ExitOk = 0;            // listed, or checked and found without problem
inline constexpr int ExitUsage = 1;         // malformed command line, or a file it names is not what its option takes (--reference)
inline constexpr int ExitProblems = 2;      // the check found at least one problem
inline constexpr int ExitReadFailed = 16;   // the run file, or the reference, could not be opened or read, or the run changed under a follow
inline constexpr int ExitWriteFailed = 17;  // the listing, the report or the page could not be written
