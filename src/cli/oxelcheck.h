// The whole program, as main runs it.
#pragma once

/// Parses the command line, opens the run file, lists it or checks it, and
/// returns the exit status.
int runOxelcheck(int argc, char **argv);
