// The check as the fuzzers call it: the facts of a run's bytes checked as a
// regular file by some threads, or as a pipe. The fuzzers know the check
// only through these calls, so that a change to how a check is started and
// held changes this file and check_adapter.cpp alone.
#pragma once

#include <cstddef>
#include <string>

#include "check/check_facts.h"
#include "format/block_format.h"

// What a check is asked: the blocks (--blocks, if given) and the path the
// reports name.
struct CheckAsked {
  BlockRange range;
  bool blocksGiven = false;
  const char *path = "run.dat";
};

/// The facts of `run` as a regular file of its size, read with pread by
/// `threads` threads. Aborts if the check fails: these bytes always read.
void checkFileBytes(CheckFacts &facts, const std::string &run, const CheckAsked &asked, unsigned threads);

/// The facts of `run` read in order from a stream that cannot seek, as a
/// pipe, handing over at most `piece` bytes a read (0: all that is asked),
/// by one thread or with `threads` walkers beside the reader. Such facts
/// give the bytes read, not the file's size. Aborts if the check fails.
void checkPipeBytes(CheckFacts &facts, const std::string &run, const CheckAsked &asked, unsigned threads,
                    std::size_t piece = 0);
