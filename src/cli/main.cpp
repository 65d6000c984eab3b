/*
 * Passes the command line to runOxelcheck, whose result is the exit status.
 */
#include "cli/oxelcheck.h"

int main(int argc, char **argv) { return runOxelcheck(argc, argv); }
