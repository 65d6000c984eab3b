// Fuzzes the check's facts: a run that the input describes compactly (see
// compact_run.h) is checked as a file by 1 thread and by N threads, each
// reading its blocks with pread, and as a pipe read in order; the three
// must find the same facts, compared field by field. No report is written
// (report_fuzzer.cpp fuzzes those), so that an input costs little more than
// its checks.
//
// Flags bits 3-4 choose N, bits 5-6 the walkers beside the pipe's reader
// (1: the pipe is checked by its reading thread alone), bit 7 a pipe that
// hands over odd pieces. A thread costs more than the rest of an input's
// checks (its start under the sanitizers): N is mostly 2, and the pipe is
// mostly read alone.
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "check/same_facts.h"
#include "check_adapter.h"
#include "compact_run.h"

namespace {

constinit CheckFacts ByOne, ByMany, ByPipe;

/// Aborts, naming the two ways and the field, unless `a` and `b` are the same facts.
void expectSame(const CheckFacts &a, const CheckFacts &b, const char *ways) {
  std::string difference;
  if (sameFacts(a, b, &difference)) return;
  std::fprintf(stderr, "check_facts_fuzzer: %s differ at %s\n", ways, difference.c_str());
  std::abort();
}

/// The bytes a pass in order reads of `run` for `range`: up to the range's
/// end, or the run's.
std::uint64_t bytesRead(const std::string &run, BlockRange range) {
  const auto wholeBlocks = static_cast<std::int64_t>(run.size() / BlockSize);
  return range.last > wholeBlocks ? run.size() : blockOffset(range.last + 1);
}

}  // namespace

// The checks' threads need little stack: a small one is quicker to start
// under the sanitizers, which clear its shadow.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  pthread_attr_t small;
  if (pthread_attr_init(&small) != 0 || pthread_attr_setstacksize(&small, 256 * 1024) != 0 ||
      pthread_setattr_default_np(&small) != 0)
    std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static CompactRun run;
  readCompactRun(data, size, run);
  // The three facts are used again and again, and would keep alike what a
  // check failed to clear: one in 16 inputs is checked into new facts.
  static unsigned inputs = 0;
  if (inputs++ % 16 == 0) new (&ByOne) CheckFacts();
  const unsigned threads[] = {2, 2, 2, 3};
  const unsigned walkers[] = {1, 1, 1, 2};
  checkFileBytes(ByOne, run.bytes, run.asked, 1);
  checkFileBytes(ByMany, run.bytes, run.asked, threads[(run.flags >> 3) % 4]);
  checkPipeBytes(ByPipe, run.bytes, run.asked, walkers[(run.flags >> 5) % 4], run.flags & 128 ? 4093 : 0);
  expectSame(ByOne, ByMany, "1 thread and N threads");

  // A pipe's size is not known: its facts give the bytes read, which are
  // then the file's size for the comparison.
  if (ByPipe.sizeKnown || ByPipe.size != bytesRead(run.bytes, run.asked.range)) {
    std::fprintf(stderr, "check_facts_fuzzer: the pipe's facts give %llu bytes read, %s\n",
                 static_cast<unsigned long long>(ByPipe.size), ByPipe.sizeKnown ? "its size known" : "not known");
    std::abort();
  }
  ByPipe.sizeKnown = true;
  ByPipe.size = run.bytes.size();
  expectSame(ByOne, ByPipe, "a file and a pipe");
  return 0;
}

