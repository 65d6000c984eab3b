// --help and --version: what the program is and how to use it, on
// standard output.
#pragma once

/// Writes the help; returns the exit status.
int writeHelp();

/// Writes "oxelcheck X.Y.Z"; returns the exit status.
int writeVersion();
