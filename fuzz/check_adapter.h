// The check as the fuzzers call it: the facts of a run's bytes checked as a
// regular file by some threads, or as a pipe. The fuzzers know the check
// only through these calls, so that a change to how a check is started and
// held changes this file and check_adapter.cpp alone.
//
// Each way a fuzzer checks an input has a check of its own, kept from one
// input to the next (megabytes, made once), whose facts the fuzzer reads
// in place; one pool of threads is lent to them all, started once.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The kept checks, numbered from 0.
inline constexpr unsigned CheckWays = 3;

/// The facts of `run` as a regular file of its size, read with pread by
/// `threads` threads, by the kept check `way`: they stay as they are until
/// that check checks again. Aborts if the check fails: these bytes always read.
const CheckFacts &checkFileBytes(unsigned way, const std::string &run, const CheckAsked &asked, unsigned threads);

/// The same in two steps, so that the ways that check one run as a file
/// read it written once: `run` is made the file ...
void putRunFile(const std::string &run);
/// ... which the kept check `way` checks, as often as asked, until the next
/// putRunFile.
const CheckFacts &checkRunFile(unsigned way, const CheckAsked &asked, unsigned threads);

/// The facts of `run` read in order from a stream that cannot seek, as a
/// pipe, handing over at most `piece` bytes a read (0: all that is asked),
/// by one thread or with `threads` walkers beside the reader, by the kept
/// check `way`. Such facts give the bytes read, not the file's size. Aborts
/// if the check fails.
const CheckFacts &checkPipeBytes(unsigned way, const std::string &run, const CheckAsked &asked, unsigned threads,
                                 std::size_t piece = 0);

/// From now on the checks of a file by more than one thread run their
/// threads' shares on the calling thread, a chunk at a time, in the order
/// that the bytes of `order` (kept, not copied) name; `size` 0: on threads.
void interleaveFileThreads(const std::uint8_t *order, std::size_t size);

/// Drops the kept check `way`: its next input is checked by a new one,
/// which holds nothing that the inputs before left.
void renewCheck(unsigned way);
