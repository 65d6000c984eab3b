// How to use the program: the usage text of a malformed command line, on
// standard error; --help and --version, on standard output.
#pragma once

/// Writes the usage text for `name`, the program's invocation name, to
/// standard error; returns ExitUsage.
int Usage(const char *name);

/// Writes the line after the usage text of a malformed long option, which
/// points to the help: "NAME --help lists the options.".
void usageHelpPointer(const char *name);

/// Writes the help; returns the exit status.
int writeHelp();

/// Writes "oxelcheck X.Y.Z"; returns the exit status.
int writeVersion();
