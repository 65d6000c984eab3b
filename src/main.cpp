/*
 * Passes the command line to runOxelcheck, whose result becomes the exit status.
 */
#include "block_reader.h"

int main(int argc, char **argv) { return runOxelcheck(argc, argv); }
