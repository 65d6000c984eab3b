// The command line. The file option is "-f" or "/f" and the next argument;
// everything else the program does lives under long options ("--..."), so
// that every command line of the plain listing keeps its meaning.
#pragma once

#include <cstdint>

#include "check/check.h"
#include "check/run_window.h"
#include "format/block_format.h"
#include "format/number_parse.h"
#include "io/remote_run.h"
#include "listing/listing_run.h"

// The snapshots' interval, in seconds of wall-clock time: from a few a
// second to one an hour.
inline constexpr double MinEvery = 0.2, MaxEvery = 3600;

// A storage's requests are given up after at most an hour.
inline constexpr std::uint64_t MaxTimeout = 3600;

enum class ProgressChoice { Auto, On, Off };

struct Options {
  const char *path = DefaultFileName;             // -f PATH or /f PATH
  bool check = false;                             // --check: the report instead of the listing
  ProgressChoice progress = ProgressChoice::Auto; // --progress, --no-progress
  unsigned threads = 0;                           // --threads=N; 0: as many as help
  BlockRange blocks;                              // --blocks=N, N-M or N-
  bool blocksGiven = false;
  bool follow = false;                            // --follow: wait for a growing file
  bool checksums = true;                          // --no-checksums: the check and the export compute none
  bool json = false;                              // --json: the check's report as JSON
  bool modules = false;                           // --modules: the text report with every module's tables
  const char *html = nullptr;                     // --html=FILE: the check's page, written to FILE
  const char *hdf5 = nullptr;                     // --hdf5=FILE: every item as column tables in FILE
  unsigned compression = 1;                       // --hdf5-compression=LEVEL: deflate 0 (none) to 9
  bool compressionGiven = false;
  double every = 0;                               // --every=SECONDS: a snapshot this often; 0: none
  std::uint64_t tick = DefaultTick;               // --tick=NANOSECONDS: one SYNC100 time step
  bool tickGiven = false;
  const char *reference = nullptr;                // --reference=REF.json: a good run's --json report
  unsigned timeout = DefaultRemoteTimeout;        // --timeout=SECONDS: each request to a URL's storage
  bool help = false;                              // --help
  bool version = false;                           // --version
};

/// A decimal number of seconds from MinEvery to MaxEvery ("5", "0.25"), into
/// `seconds`; nullptr, or the reason it is malformed.
const char *parseEvery(const char *text, double &seconds);

// Why a long option was refused, for the line before the usage text.
struct OptionError {
  char text[256] = {};          // the option as given ("--blocks=0"), cut to fit; empty for a short one
  const char *reason = nullptr; // "blocks are numbered from 1"; nullptr: the usage text alone
};

/// Reads argv[1] on into `options`; false if the command line is malformed.
/// A malformed long option ("--...") also gets its reason in `error`; the
/// rest (an unknown "-x", a path with no -f) gets the usage text alone.
bool parseOptions(int argc, char **argv, Options &options, OptionError &error);
