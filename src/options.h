// The command line. The file option is "-f" or "/f" and the next argument;
// everything else the program does lives under long options ("--..."), so
// that every command line of the plain listing keeps its meaning.
#pragma once

// The most threads --threads takes.
inline constexpr unsigned MaxThreads = 1024;

enum class ProgressChoice { Auto, On, Off };

struct Options {
  const char *path = "OXEL.dat";
  bool check = false;                             // --check: the report instead of the listing
  ProgressChoice progress = ProgressChoice::Auto; // --progress, --no-progress
  unsigned threads = 0;                           // --threads=N; 0: as many as help
};

/// Reads argv[1] on into `options`; false if the command line is malformed.
bool parseOptions(int argc, char **argv, Options &options);
