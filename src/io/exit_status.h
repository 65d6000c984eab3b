// The exit statuses, one for each way a run can end.
#pragma once

inline constexpr int ExitOk = 0;            // listed, or checked and found without problem
inline constexpr int ExitUsage = 1;         // malformed command line, or a file it names is not what its option takes (--reference)
inline constexpr int ExitProblems = 2;      // the check found at least one problem
inline constexpr int ExitReadFailed = 16;   // the run file, or the reference, could not be opened or read, or the run changed under a follow
inline constexpr int ExitWriteFailed = 17;  // the listing, the report or the page could not be written
// A run read where it is stored (a URL): why it could not be read, where 16
// would not say.
inline constexpr int ExitStorageUnreachable = 18;  // the storage could not be reached (refused, no route, no such host)
inline constexpr int ExitStorageRefused = 19;      // the storage refused access to the run
inline constexpr int ExitStorageLost = 20;         // the storage was lost while the run was read
inline constexpr int ExitStorageTimedOut = 21;     // a request to the storage had no answer within --timeout

/// The status of a run that could not be opened or read with the errno
/// `error`: ExitReadFailed, or for a URL (`remote`) the storage's failure;
/// a build that reads no URL gives ExitUsage.
int readFailedStatus(int error, bool remote);
