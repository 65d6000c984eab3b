// Descriptors 0, 1 and 2 as the program found them. A program started with
// one of them closed would otherwise give that number to the first file it
// opens: the run would become its standard output (and be refused as its
// own output), or a page being written its standard error.
#pragma once

/// Puts a stand-in on each of descriptors 0, 1 and 2 that is closed; to be
/// called before anything is opened. A stand-in behaves as the closed
/// descriptor did: writes to standard output or error fail with EBADF (it
/// is /dev/null opened only for reading), and standard input can neither
/// be read nor opened again as /dev/stdin (it is a socket never connected).
void holdStandardDescriptors();
